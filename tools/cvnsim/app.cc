// cvnsim app: an application of the virtual PC that uses RarOrodeDuror,
// with the outside AVRCP driver and a phone's media player behind WMI.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/win32/process.h"
#include "platform/win32/services.h"
#include "platform/win32/wmi.h"
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"
#include "tools/cvnsim/app_actions.h"
#include "tools/cvnsim/app_pc.h"
#include "tools/cvnsim/verbs.h"

namespace cvnsim {

// Goes to stdout together with the action list for --help, and alone to stderr after an unknown
// option. The defaults quoted in it repeat the initial values in RunApp, so change both together.
const char* const kAppHelp = R"(usage: cvnsim app [--pc] [--instance NAME|none|absent] [--address ADDRESS] [--user NAME]
                  [--seconds N] [--script FILE] [ACTION]...

Starts an application process of a logged-on user that loads RarOrodeDuror,
runs the actions in time order, and prints each export it calls with its
result, every command the outside AVRCP driver received, and every callback
that came back, each with its virtual time. The driver's phone answers
commands as a media player does (play status, track changes with title,
artist and album, setting changes). Exits 0 when the actions ran, 1 when the
PC kept pool blocks at the end (they are listed), 2 on bad arguments.

  --pc              the whole PC behind the library: the driver as the OS
                    loads it, the audio service installed and running, and a
                    virtual phone (5C:51:81:A1:B2:C3, the default address
                    then) paired and in range, waiting for the PC to connect:
                    sink-connect and sink-disconnect reach it through the
                    service, and sink-status callbacks come back
  --instance NAME   the AVRCP driver's instance (default RarOrodeDuror0);
                    none: the driver has no instance (no device connected);
                    absent: no AVRCP driver installed
  --address A       the phone's address for "listen" (default 00:1A:7D:DA:71:13)
  --user NAME       the application's user (default alice)
  --seconds N       run until N s of virtual time (default: 1 s past the last action)
  --script FILE     actions from FILE, one a line; # starts a comment

)";

// Works in stages: options, then actions, then the simulated world, the run, the teardown and the
// pool check. Parsing is finished before the clock or a process is touched, so bad arguments
// return 2 with nothing to undo. A PC that fails to come up returns 1.
int RunApp(int argc, char** argv) {
  std::string instance = "RarOrodeDuror0";
  uint64_t address = 0x001A7DDA7113ull;
  std::wstring user = L"alice";
  // Negative means not given; the end of the run is then worked out from the last action.
  double seconds = -1;
  bool pc = false;
  bool address_given = false;
  std::vector<std::string> texts;
  std::vector<std::string> scripts;
  // Starts at 2 because the first two entries are the program and its subcommand.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kAppHelp, stdout);
      std::fputs(kAppActionsHelp, stdout);
      return 0;
    }
    // Checked once here, so the branches below can take argv[++i] without testing the bound: a
    // trailing "--user" ends with 2.
    const bool takes_value = a == "--instance" || a == "--address" || a == "--user" || a == "--seconds" ||
                             a == "--script";
    if (takes_value && i + 1 >= argc) {
      std::fprintf(stderr, "cvnsim app: %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "--pc") {
      pc = true;
    } else if (a == "--instance") {
      instance = argv[++i];
    } else if (a == "--address") {
      address_given = true;
      if (!ParseAddress(argv[++i], &address)) {
        std::fprintf(stderr, "cvnsim app: not an address: %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--user") {
      const std::string u = argv[++i];
      user.assign(u.begin(), u.end());
    } else if (a == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      // Text left after the number is refused, so "5s" fails here although actions accept it. The
      // upper limit is one day.
      if (*end != 0 || seconds < 0 || seconds > 86400) {
        std::fprintf(stderr, "cvnsim app: --seconds takes 0 to 86400\n");
        return 2;
      }
    } else if (a == "--script") {
      // Only collected now: parsing a script needs the final address, and --address may still
      // follow.
      scripts.push_back(argv[++i]);
    } else if (a.rfind("--", 0) == 0) {
      // Reached only after the known options failed to match. Whatever lacks the two dashes is
      // kept as an action and judged by ParseAppAction.
      std::fprintf(stderr, "cvnsim app: unknown option %s\n%s", a.c_str(), kAppHelp);
      return 2;
    } else {
      texts.push_back(a);
    }
  }
  std::unique_ptr<AppPc> machine;
  if (pc) {
    // An explicit --address wins over the paired phone's, even if it equals the default; that is
    // why a flag is kept and the value isn't compared.
    if (!address_given) address = 0x5C5181A1B2C3ull;  // the phone's
  }
  std::vector<AppAction> actions;
  std::string error;
  // Script actions go into the list ahead of those from the command line, wherever --script stood.
  // This matters for untimed actions, which take the time of the one before them in the list.
  for (const auto& s : scripts) {
    if (!ReadAppScript(s, address, &actions, &error)) {
      std::fprintf(stderr, "cvnsim app: %s\n", error.c_str());
      return 2;
    }
  }
  for (const auto& t : texts) {
    AppAction a;
    if (!ParseAppAction(t, address, &a, &error)) {
      std::fprintf(stderr, "cvnsim app: %s\n", error.c_str());
      return 2;
    }
    actions.push_back(a);
  }

  // Comes before processes and devices are built, so that the whole run is timed by the virtual
  // clock.
  platform::reset_clock(platform::ClockMode::Virtual);
  if (pc) {
    machine = std::make_unique<AppPc>();
    if (!machine->ok()) {
      std::fprintf(stderr, "cvnsim app: %s\n", machine->error().c_str());
      return 1;
    }
    std::printf("the PC: the driver, CvnBtAudioServ running; the phone %s paired and waiting\n",
                FormatAddress(machine->phone_address()).c_str());
  } else {
    platform::win32::reset_processes();
    platform::win32::scm::reset();
  }
  platform::win32::wmi::reset();
  sim::rarorodeduror::install();
  std::unique_ptr<sim::avrcp::AvrcpDriver> driver;
  // Three cases: "absent" leaves driver null, "none" makes a driver with an empty instance list,
  // and another name becomes its single instance. The list is cleared first so that no default
  // instance remains.
  if (instance != "absent") {
    sim::avrcp::AvrcpDriver::Options options;
    options.instances.clear();
    if (instance != "none") options.instances.push_back(std::wstring(instance.begin(), instance.end()));
    driver = std::make_unique<sim::avrcp::AvrcpDriver>(options);
  }
  std::printf("application of %ls with RarOrodeDuror; AVRCP driver: %s; phone %s\n", user.c_str(),
              instance == "absent" ? "not installed" : instance == "none" ? "no instance" : instance.c_str(),
              FormatAddress(address).c_str());
  AppRunSummary summary;
  {
    // The inner scope ends the application before the driver and the PC are taken down below.
    sim::apps::PlayerApp app(platform::win32::Token::User(user));
    int64_t last = 0;
    // Untimed actions carry a negative time and don't count, since they inherit one that does.
    // With actions at 1 s and 3 s and no --seconds, the run goes on until 4 s.
    for (const auto& a : actions) last = std::max(last, a.at_ns);
    const int64_t until = seconds >= 0 ? static_cast<int64_t>(seconds * 1e9) : last + platform::seconds(1);
    summary = RunAppActions(actions, app, driver.get(), until);
    std::string out = app.standard_output();
    if (!out.empty()) std::printf("the application's standard output:\n%s", out.c_str());
  }
  // Has to be read before machine is released.
  if (machine) std::printf("the phone's stream: %s\n", machine->phone_state().c_str());
  driver.reset();
  machine.reset();
  // Waits up to 600 s of virtual time for the remaining processes to end, so that the pool check
  // below doesn't count what they still hold.
  platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(600));
  platform::win32::wmi::reset();
  std::printf("summary: %zu calls, %zu commands received by the AVRCP driver, %zu callbacks, %.3f s\n", summary.calls,
              summary.received, summary.callbacks, static_cast<double>(platform::now_ns()) / 1e9);
  // The PC gives back its pool blocks, as in every run.
  return PoolEmptyAtEnd("app") ? 0 : 1;
}

}  // namespace cvnsim
