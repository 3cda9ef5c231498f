// cvnsim install: the installer launcher on a virtual PC of its own.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/win32/code_page.h"
#include "sim/setup/installer_world.h"
#include "tools/cvnsim/verbs.h"

namespace cvnsim {

// Goes to stdout for --help, and to stderr behind the message about an unknown option or a missing
// value.
const char* const kInstallHelp = R"(usage: cvnsim install [--args "ARGUMENTS"] [--os 7|10] [--arch x64|x86] [--no-iswow64process]
                      [--adapter ID]... [--no-adapter] [--package-folder PATH]
                      [--without BTIsConfigSP.ini|BTIsConfig.ini] [--setup program|missing|not-a-program]
                      [--setup-exit CODE] [--time YYYY-MM-DDTHH:MM:SS] [--root DIR]

Runs the installer launcher Install.exe from its package folder on a virtual
PC, with the setup engine setup.exe beside it, and prints what Install wrote
to its console, the log BTInstall.log, the configuration file it placed in
the install folder, and the command line the setup engine was started with
and the configuration files it found. Console and log are shown decoded from
code page 936, the runtime locale Install sets. Exits 0 when Install exited
0, 1 when it exited with another code, 2 on bad arguments.

  --args "ARGUMENTS"   Install's command line after the program, as typed, e.g. "/q /a"
  --os 7|10            Windows 7 (6.1) or Windows 10 (10.0); default 10
  --arch x64|x86       a 64-bit OS (Install, a 32-bit program, runs under WOW64)
                       or a 32-bit one; default x64
  --no-iswow64process  kernel32 without IsWow64Process, as on early OS versions
  --adapter ID         a USB Bluetooth radio by its hardware ID or VID_xxxx&PID_yyyy;
                       repeat for more. "qx6190" is a radio of the family Install
                       refuses the sink profile (VID_3A96&PID_6190). Default: one
                       ordinary radio, USB\VID_0A12&PID_0001&REV_8891
  --no-adapter         no Bluetooth radio at all
  --package-folder P   the folder of Install.exe, setup.exe and the configuration
                       (default C:\Users\alice\Downloads\CVN_BT)
  --without FILE       leave BTIsConfigSP.ini or BTIsConfig.ini out of the package
  --setup STATE        setup.exe is a program (default), missing, or a file that
                       is not a program
  --setup-exit CODE    the setup engine's exit code (default 0)
  --time T             the PC's local time at the start (default 2018-03-05T09:04:03)
  --root DIR           keep the PC's drives in DIR (default: a temporary folder,
                       removed at the end)
)";

namespace {

// Arguments and terminal text are taken as UTF-8, while the simulated PC works with wide strings;
// this function and Utf8 are the two crossings.
std::wstring Wide(const std::string& utf8) { return platform::win32::decode(platform::win32::kCodePageUtf8, utf8); }
std::string Utf8(const std::wstring& text) { return platform::win32::encode(platform::win32::kCodePageUtf8, text); }

// Octets of the code page as lines for the terminal, each indented.
void PrintText(const char* title, const std::string& octets, UINT code_page) {
  std::printf("%s\n", title);
  if (octets.empty()) {
    std::printf("  (nothing)\n");
    return;
  }
  // The octets are converted as a whole first, so the splitting below works on UTF-8 whatever code
  // page came in.
  std::string text = Utf8(platform::win32::decode(code_page, octets));
  size_t start = 0;
  // A newline ends a line rather than starting another: "a\r\nb\n" prints "a" and "b" with no
  // blank line after them. Text without a final newline still gets its last line, because end then
  // falls on the text's size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("  %s\n", line.c_str());
    start = end + 1;
  }
}

bool ParseTime(const std::string& text, SYSTEMTIME* t) {
  int y, mo, d, h, mi, s;
  char tail;
  // The extra %c catches trailing characters. A complete time converts exactly six fields,
  // "2018-03-05T09:04:03Z" converts seven and is refused, and a time without seconds converts
  // fewer than six.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
  // 1601 to 30827 is the range of years a SYSTEMTIME can hold. *t is written only after these
  // checks, so a refused time leaves the caller's value alone; weekday and milliseconds are set to
  // 0.
  if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0) {
    return false;
  }
  *t = SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
                  static_cast<WORD>(mi), static_cast<WORD>(s), 0};
  return true;
}

}  // namespace

// Reads the options, checks those that depend on each other, then runs the installer once in a
// world of its own and prints the results. Bad arguments return 2 before a world exists.
int RunInstall(int argc, char** argv) {
  sim::InstallerWorldOptions options;
  std::string arguments;
  bool adapters_given = false, wow64_export = true;
  std::string os = "10", arch = "x64";
  // Returns the exit code for bad arguments, so a caller can report and leave in one return
  // statement.
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "cvnsim install: %s\n", why.c_str());
    return 2;
  };
  // argv[0] is the program and argv[1] the verb, so the options begin at 2.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kInstallHelp, stdout);
      return 0;
    }
    if (a == "--no-iswow64process") {
      wow64_export = false;
      continue;
    }
    if (a == "--no-adapter") {
      // Empties the list, including radios named earlier on the line. Setting adapters_given keeps
      // a later --adapter from clearing again, so that one is simply appended.
      options.adapters.clear();
      adapters_given = true;
      continue;
    }
    // Options without a value were handled above. An unknown word at the end of the line also
    // lands here, hence the wording; elsewhere it takes the next word as its value and is refused
    // by the last branch.
    if (i + 1 >= argc) return bad(a + " needs a value (or is unknown)\n" + kInstallHelp);
    const std::string v = argv[++i];
    if (a == "--args") {
      arguments = v;
    } else if (a == "--os") {
      os = v;
    } else if (a == "--arch") {
      arch = v;
    } else if (a == "--adapter") {
      // The options start out with a default radio, which the first --adapter replaces. Further
      // ones are added, so two options give two radios.
      if (!adapters_given) options.adapters.clear();
      adapters_given = true;
      options.adapters.push_back(v == "qx6190" ? std::wstring(sim::kQX6190Adapter) : Wide(v));
    } else if (a == "--package-folder") {
      options.package_folder = Wide(v);
    } else if (a == "--without") {
      if (v == "BTIsConfigSP.ini") {
        options.package_config_sp = false;
      } else if (v == "BTIsConfig.ini") {
        options.package_config = false;
      } else {
        return bad("--without takes BTIsConfigSP.ini or BTIsConfig.ini");
      }
    } else if (a == "--setup") {
      if (v == "program") {
        options.setup = sim::SetupEngine::Presence::Program;
      } else if (v == "missing") {
        options.setup = sim::SetupEngine::Presence::Missing;
      } else if (v == "not-a-program") {
        options.setup = sim::SetupEngine::Presence::NotAProgram;
      } else {
        return bad("--setup takes program, missing or not-a-program");
      }
    } else if (a == "--setup-exit") {
      char* end = nullptr;
      const unsigned long code = std::strtoul(v.c_str(), &end, 0);
      // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" is 8. The
      // empty string needs its own test because strtoul then stops on the terminator, just as
      // after a good number. The upper limit matters where unsigned long has 64 bits.
      if (v.empty() || *end != 0 || code > 0xFFFFFFFFul) return bad("--setup-exit takes a 32-bit number");
      options.setup_exit_code = static_cast<DWORD>(code);
    } else if (a == "--time") {
      if (!ParseTime(v, &options.start_time)) return bad("--time takes YYYY-MM-DDTHH:MM:SS");
    } else if (a == "--root") {
      options.host_root = v;
    } else {
      return bad("unexpected argument " + a + "\n" + kInstallHelp);
    }
  }
  // Checked after the loop because the system is built from both values, and they may come in
  // either order.
  if (os != "7" && os != "10") return bad("--os takes 7 or 10");
  if (arch != "x64" && arch != "x86") return bad("--arch takes x64 or x86");
  options.system = os == "7" ? platform::win32::PcSystem::Windows7(arch == "x64")
                             : platform::win32::PcSystem::Windows10(arch == "x64");
  // Has to follow the assignment of the whole system, which would overwrite the flag.
  options.system.exports_is_wow64_process = wow64_export;
  const std::wstring package = options.package_folder;
  // The size test comes first so that the indexes are valid. The shortest path accepted has the
  // form C:\X; a bare drive root or a trailing backslash is refused.
  if (package.size() < 4 || package[1] != L':' || package[2] != L'\\' || package.back() == L'\\') {
    return bad("--package-folder takes a full path such as C:\\Packages\\BT");
  }

  // The virtual clock is reset before the world is built, so that the run does not carry on from
  // time already spent.
  platform::reset_clock(platform::ClockMode::Virtual);
  int exit_code = 1;
  {
    // The world lives in a block of its own so that it is destroyed before the pool is checked for
    // leftover blocks below.
    sim::InstallerWorld world(options);
    if (world.host_root().empty()) return bad("cannot make a folder for the PC's drives");
    const sim::InstallRun r = world.run(Wide(arguments));

    std::printf("Install.exe %s on Windows %s (%s), package folder %s\n",
                arguments.empty() ? "(no arguments)" : arguments.c_str(), os.c_str(),
                arch == "x64" ? "64-bit, Install under WOW64" : "32-bit", Utf8(package).c_str());
    constexpr UINT kChs = 936;
    PrintText("console:", r.console, kChs);
    PrintText("log C:\\ProgramData\\Corvane\\BTInstall.log:", r.log, kChs);
    if (r.installed_config) {
      // The configuration is decoded with the simulated PC's ANSI code page, unlike console and
      // log. The temporary title string lives until the call returns, so its c_str() stays valid.
      PrintText(("installed configuration " + Utf8(r.installed_config_path) + ":").c_str(), *r.installed_config,
                options.system.ansi_code_page);
    } else {
      std::printf("installed configuration: none\n");
    }
    if (r.setup_runs.empty()) std::printf("setup engine: not started\n");
    for (const auto& run : r.setup_runs) {
      std::printf("setup engine command line: %s\n", Utf8(run.command_line).c_str());
      for (const auto& ini : run.ini_files) std::printf("  found %s\n", Utf8(ini.path).c_str());
    }
    const double ended = static_cast<double>(r.ended_at_ns) / platform::kNsPerSecond;
    // Shown signed and in hexadecimal, so 0xFFFFFFFF appears as -1 (0xFFFFFFFF).
    std::printf("exit code: %d (0x%08X), Install ended at %.3f s\n", static_cast<int>(r.exit_code),
                static_cast<unsigned>(r.exit_code), ended);
    if (!options.host_root.empty()) std::printf("the PC's drives are in %s\n", options.host_root.c_str());
    // Any nonzero code of the installer becomes 1, which keeps 2 for bad arguments; the pool check
    // can still turn a 0 into 1.
    exit_code = r.exit_code == 0 ? 0 : 1;
  }
  // The installer's PC gives back its pool blocks, as every run's PC does.
  if (!PoolEmptyAtEnd("install")) exit_code = 1;
  return exit_code;
}

}  // namespace cvnsim
