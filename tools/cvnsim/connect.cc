/*
 * Runs one simulated connection between the PC and a virtual remote and turns its outcome into an
 * exit code. RunConnect reads the arguments, fills in the defaults that depend on the remote and
 * refuses combinations that cannot work, all before any world exists. Session then builds the
 * world, its optional audio service and the remote, and its attempt lambda takes them from pairing
 * to a streaming role device, once or, with --again, a second time after the nodes are lost or
 * stopped. The pool is checked only after Session has returned, since its locals hold the
 * simulated PC until then.
 */
#include "tools/cvnsim/verbs.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/a2dp/a2dp_context.h"
#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/radio/virtual_radio.h"
#include "sim/world/user_client.h"
#include "tools/cvnsim/pc_view.h"
#include "tools/cvnsim/remotes.h"
#include "tools/cvnsim/service_world.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

// Goes to stdout with the fault options after it for --help, and to stderr after an unexpected
// argument. RunConnect itself matches only --remote, --role, --who-connects and --again; the other
// options have to be taken by ParseCommonOptions, or they end as unexpected arguments.
const char* const kConnectHelp = R"(usage: cvnsim connect [--remote phone|headset|both] [--role sink|source]
                      [--who-connects pc|remote] [--again surprise-remove|remove|stop]
                      [--setting NAME=VALUE]... [--capture FILE] [--trace MODULES:LEVEL]
                      [--no-service] [--radio-filters LIST] [--no-helper-library]
                      [--crash-service FUNCTION[:MODULE]]
                      [FAULT OPTIONS]

One session between the PC and a virtual remote: the phone is an audio source
(the PC is its sink), the headset an audio sink (the PC streams to it). The
remote pairs with the PC, the Bluetooth enumerator makes its device nodes and
the PnP manager loads and starts the driver on them, as on the OS. Then:
  the phone connects to the PC (default for --remote phone);
  the driver connects to the headset by its own auto-connect at start
    (default for --remote headset: class of device Audio/Video, AutoConnect
    absent);
  --who-connects pc: a user-mode thread sends IOCTL_A2DP_CONNECT to
    \\.\CvnA2dpSn and the held request's reply is printed when it completes
    (AutoConnect is 0 for the run unless --setting gives it, as it is for
    --who-connects remote).
--remote both is a phone that is also a speaker: it offers both services
(a source SEP 1 and a sink SEP 2), so the PC has a sink-role and a
source-role device for it on one signalling context. --role says which one
connects and streams (required with both; the PC is the sink for a phone and
the source for a headset): --who-connects pc (the default for both) sends
IOCTL_A2DP_CONNECT for that role device; --who-connects remote lets the
device choose, and it pairs its sink SEP with the PC's source SEP, the first
the PC lists, so only --role source is possible then.
--again: once streaming, the PC loses the remote and gets it back: it goes
out of range (surprise-remove) or its nodes are removed in order (remove),
and a second later it pairs again and the same connection is made again;
or its nodes are stopped and, a second later, started again (stop). The run
exits 0 only when the stream is streaming after that too.
Prints each signalling step as the remote saw it, with its virtual time, the
negotiated SBC configuration and the final stream state. A source stream is
started as when Windows plays into the render endpoint. Exits 0 when the
stream reached streaming, 1 when it did not or the PC kept pool blocks at the
end (they are listed), 2 on bad arguments.

  --setting NAME=VALUE   a driver setting (registry DWORD), e.g. Prefer48kHz=1;
                         names and values as the script's setting line takes them
  --capture FILE         write the HCI capture (btsnoop, H4) to FILE
  --trace MODULES:LEVEL  the driver's and the service's traces to stderr,
                         decoded; driver modules a2dp, avdtp, bth, core,
                         topology, workitem, wavert; service areas entry,
                         sdp, devices, playback, threads (service: all its
                         areas; all: everything); level error, warning,
                         info, verbose or 1..255, e.g. avdtp,devices:verbose
  --no-service           the PC without its audio service; by default the
                         package's service is installed and running, the
                         remote finds the PC by SDP before it connects, and
                         the last line says what the service did
  --radio-filters LIST   LowerFilters of the PC's USB radio, comma-separated
                         (default CvnBtFilter; none leaves the value out; a
                         radio without CvnBtFilter first makes the service
                         stop and remove itself)
  --no-helper-library    VavOrureVo left off the disk: the service cannot start
  --crash-service FUNCTION[:MODULE]
                         the service takes an access violation the next time
                         it enters FUNCTION (of MODULE, by default its own
                         CvnBtAudioServ.exe: a thread's routine, ServiceMain,
                         ControlHandler, DeviceNotify, WaveCallback); its
                         filter writes a dump under C:\Windows\TEMP, the
                         summary names it, and the service manager restarts
                         the service 60 s of virtual time later
)";

namespace {
constexpr int64_t kAirDelayNs = 1'000'000;  // one way; a slot and a half of a busy piconet
// Declared ahead so that RunConnect can stand first; the unnamed namespace further down is the
// same one, so the signatures must stay equal.
int Session(const CommonOptions& options, const std::string& kind, const std::string& who, bool auto_connect,
            UCHAR role, const std::string& again);
}  // namespace

int RunConnect(int argc, char** argv) {
  CommonOptions options;
  std::vector<std::string> rest;
  std::string error;
  // What the common parser does not take comes back in rest, and the loop below must account for
  // each word of it.
  if (!ParseCommonOptions(argc, argv, 2, &options, &rest, &error)) {
    std::fprintf(stderr, "cvnsim connect: %s\n", error.c_str());
    return 2;
  }
  std::string kind = "phone", who, role_name, again;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--help" || rest[i] == "-h") {
      std::printf("%s\nFault options\n%s", kConnectHelp, kFaultOptionsHelp);
      return 0;
    }
    // An option that is the last word has no value, so it fails this test and is reported as
    // unexpected. The chain of conditionals picks the string to assign, with --who-connects as the
    // final case, so a new option needs a branch here as well as in the test. A repeated option
    // keeps its last value.
    if ((rest[i] == "--remote" || rest[i] == "--who-connects" || rest[i] == "--role" || rest[i] == "--again") &&
        i + 1 < rest.size()) {
      (rest[i] == "--remote" ? kind : rest[i] == "--role" ? role_name : rest[i] == "--again" ? again : who) = rest[i + 1];
      ++i;
      continue;
    }
    std::fprintf(stderr, "cvnsim connect: unexpected argument %s\n%s", rest[i].c_str(), kConnectHelp);
    return 2;
  }
  // The default depends on the remote: a phone connects by itself, both needs a request from the
  // PC, and a headset gives pc-auto, where neither side is told to connect and the driver's
  // auto-connect does it.
  if (who.empty()) who = kind == "phone" ? "remote" : kind == "both" ? "pc" : "pc-auto";
  if ((kind != "phone" && kind != "headset" && kind != "both") || (who != "pc" && who != "remote" && who != "pc-auto")) {
    std::fprintf(stderr, "cvnsim connect: --remote phone|headset|both, --who-connects pc|remote\n");
    return 2;
  }
  // Which role device of the PC connects and streams.
  const std::string fixed_role = kind == "phone" ? "sink" : kind == "headset" ? "source" : "";
  // For a single remote the role follows from its kind, so --role may be left out. For both,
  // fixed_role is empty, the name stays empty and the next check rejects it.
  if (role_name.empty()) role_name = fixed_role;
  // Three ways to fail: no valid role, a role that contradicts the remote (--remote phone --role
  // source, where fixed_role is sink), or a connecting dual remote with any role but source.
  if ((role_name != "sink" && role_name != "source") || (!fixed_role.empty() && role_name != fixed_role) ||
      (kind == "both" && who == "remote" && role_name != "source")) {
    std::fprintf(stderr, "cvnsim connect: --role sink|source: %s\n",
                 kind == "both" ? (who == "remote" ? "a device that connects itself takes the PC's source SEP"
                                                   : "required with --remote both")
                                : ("the PC is the " + fixed_role + " for a " + kind).c_str());
    return 2;
  }
  const UCHAR role = role_name == "sink" ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
  if (!again.empty() && again != "surprise-remove" && again != "remove" && again != "stop") {
    std::fprintf(stderr, "cvnsim connect: --again surprise-remove|remove|stop\n");
    return 2;
  }
  const bool auto_connect = who == "pc-auto";
  // An AutoConnect the user gave is kept whatever its value; 0 is added only when there is none.
  // Without it the driver could connect first and the run would not show the connection that was
  // asked for.
  if (!auto_connect) {
    bool given = false;
    for (const auto& s : options.settings) given = given || s.first == "AutoConnect";
    if (!given) options.settings.emplace_back("AutoConnect", 0);  // the connection is the request's or the remote's
  }

  // Session is a separate function so that its world is destroyed before the pool is counted.
  // Blocks left over turn any result into 1, even a 2 from Session.
  int exit_code = Session(options, kind, who, auto_connect, role, again);
  // The world is gone: everything it took must be back.
  if (!PoolEmptyAtEnd("connect")) exit_code = 1;
  return exit_code;
}

namespace {

// One session in a world of its own; the exit code.
int Session(const CommonOptions& options, const std::string& kind, const std::string& who, bool auto_connect,
            UCHAR role, const std::string& again) {
  const std::string name = kind == "both" ? "phone speaker" : kind;  // what the lines call the remote
  // Declared before the world, so it is destroyed after it and still exists while the world is
  // torn down.
  RunTraces traces(options);
  const auto service = ServiceFor(options);
  sim::world::World world(WorldOptions(options, kAirDelayNs), service);
  if (!world.ok()) {
    std::fprintf(stderr, "cvnsim connect: %s\n", world.error().c_str());
    return 2;
  }
  std::unique_ptr<ServiceRun> service_run;
  if (service.present) service_run = std::make_unique<ServiceRun>(world);
  std::string crash_error;
  // Without a service, service_run is null and the test ends before arm_crash, so crash_error
  // stays empty and the message below must pick its text by service_run.
  if (!options.crash_service.empty() && (!service_run || !service_run->arm_crash(options.crash_service, &crash_error))) {
    std::fprintf(stderr, "cvnsim connect: --crash-service: %s\n",
                 service_run ? crash_error.c_str() : "the PC has no audio service");
    return 2;
  }
  auto remote = MakeRemote(kind, service.present);
  // Set before the remote joins the world, so that no signalling step can come before there is
  // something to print it.
  remote->peer().on_event = [](const sim::avdtp::PeerEvent& e) {
    std::printf("%s\n", sim::avdtp::FormatEvent(e).c_str());
  };
  const BTH_ADDR address = remote->identity().address;
  world.add_remote(remote.get());
  traces.faults().OnRemote(world, address);
  std::printf("%s  the %s pairs with the PC%s\n", FormatTime(platform::now_ns()).c_str(), name.c_str(),
              auto_connect ? "; the driver connects at start" : "");
  // Kept outside attempt because the request may still be held when the lambda returns, and the
  // stop case has to drop it between the two attempts.
  std::unique_ptr<sim::user::PendingRequest> request;
  // One connection from pairing to streaming; the exit code.
  auto attempt = [&](bool pair) {
    bool started = true;
    if (pair) {
      // One failed status is enough to fail the attempt, also when the remote has two role
      // devices.
      for (int32_t status : world.pair(address)) started = started && NT_SUCCESS(status);
    }
    if (!started) {
      std::fprintf(stderr, "cvnsim connect: the PC's role device did not start\n");
      return 1;
    }
    if (pair && !auto_connect) {
      std::printf("%s  %s connects\n", FormatTime(platform::now_ns()).c_str(),
                  who == "pc" ? "the PC (IOCTL_A2DP_CONNECT)" : ("the " + name).c_str());
    }
    // The structure is zeroed first, so fields not set here go to the driver as zeros. The role in
    // it tells which device is to connect when the remote has two.
    if (pair && who == "pc") {
      A2dpLinkRequest link{};
      link.Role = role;
      link.Address = address;
      std::vector<uint8_t> input(sizeof(link));
      std::memcpy(input.data(), &link, sizeof(link));
      request = std::make_unique<sim::user::PendingRequest>(IOCTL_A2DP_CONNECT, input, 16);
    } else if (pair && who == "remote") {
      remote->start();
    }
    // A source stream starts when the render endpoint runs, as when Windows
    // starts playing into it.
    bool rendering = false, replied = false;
    // Called at each poll and once more after the wait; replied keeps the line to one per attempt.
    // Result stays 0 when the output has fewer than 4 octets, so read it together with the octet
    // count.
    auto report_reply = [&] {
      if (!request || replied || !request->done()) return;
      replied = true;
      const sim::user::Completion c = request->result();
      int32_t result = 0;
      if (c.output.size() >= 4) std::memcpy(&result, c.output.data(), 4);
      std::printf("%s  IOCTL_A2DP_CONNECT completed: %s, Result %d, %u octets\n",
                  FormatTime(platform::now_ns()).c_str(), c.succeeded ? "success" : "failed", result, c.information);
    };
    // The condition also does work: it prints the reply as soon as it is there and starts
    // rendering. The wait ends at streaming or after 30 s of virtual time, which counts as
    // failure.
    const bool streaming = platform::run_until(
        [&] {
          report_reply();
          // A source device stays open until something plays into it, so the endpoint is started
          // from here. The rendering flag is needed because the state can still be open at the
          // next polls.
          if (role == A2DP_ROLE_SOURCE && !rendering && RoleState(world, address, role) == A2DP_STATE_OPEN) {
            rendering = true;
            std::printf("%s  the PC's render endpoint runs\n", FormatTime(platform::now_ns()).c_str());
            RenderRun(world, address);
          }
          return RoleState(world, address, role) == A2DP_STATE_STREAMING;
        },
        platform::seconds(30));
    report_reply();
    if (remote->identity().looks_up_pc) {
      const auto& found = remote->pc_service();
      if (found) {
        // The version holds major and minor in one octet each: 0x0103 prints as 1.3.
        std::printf("SDP: the %s read the PC's %s record: PSM 0x%04X, AVDTP %u.%u\n", kind.c_str(),
                    found->name.c_str(), found->psm, found->avdtp_version >> 8, found->avdtp_version & 0xFF);
      } else {
        std::printf("SDP: the %s found no record of the PC\n", kind.c_str());
      }
    }
    // Printed for a failed attempt too, where "none" shows that the signalling never got as far as
    // a configuration.
    const auto config = remote->peer().configuration();
    std::printf("configuration: %s%s\n", config ? config->Describe().c_str() : "none",
                remote->peer().content_protection() ? ", SCMS-T" : "");
    std::printf("stream state: %s (A2dpState %u) at %s\n", streaming ? "streaming" : "not streaming",
                RoleState(world, address, role), FormatTime(platform::now_ns()).c_str());
    return streaming ? 0 : 1;
  };
  int exit_code = attempt(true);
  if (exit_code == 0 && !again.empty()) {
    // The PC loses the remote mid-session and gets it back.
    const sim::world::Role roles[] = {sim::world::Role::kSink, sim::world::Role::kSource};
    std::printf("%s  the PC loses the %s: %s\n", FormatTime(platform::now_ns()).c_str(), name.c_str(),
                again == "surprise-remove" ? "out of range (surprise removal)"
                : again == "remove"        ? "its nodes removed in order"
                                           : "its nodes stopped and started again");
    // After a stop no new request is made, and replied starts as false again in the second
    // attempt, so an old completed request would have its reply printed twice.
    request.reset();
    for (auto r : roles) {
      // Both roles are tried for every kind of remote; a role for which it has no node is skipped.
      if (!world.has_node(address, r)) continue;
      if (again == "surprise-remove") world.surprise_remove(address, r);
      if (again == "remove") world.remove(address, r);
      if (again == "stop") world.stop(address, r);
    }
    platform::advance(platform::seconds(1));
    // Stopped nodes still exist and are only restarted. Removed ones come back through the pairing
    // in attempt.
    if (again == "stop") {
      for (auto r : roles) {
        if (world.has_node(address, r)) world.restart(address, r);
      }
    } else {
      std::printf("%s  the %s pairs with the PC again\n", FormatTime(platform::now_ns()).c_str(), name.c_str());
    }
    // After a stop, attempt(false) neither pairs, sends a request nor starts the remote; it only
    // waits for the stream to come back.
    exit_code = attempt(again != "stop");
  }
  request.reset();
  // The remote is destroyed before the world, being declared after it, so the world must let go of
  // it first. The early returns above need no such step, as they come before add_remote.
  world.remove_remote(remote.get());
  if (service_run) std::printf("%s\n", service_run->summary().c_str());
  return exit_code;
}

}  // namespace

}  // namespace cvnsim
