#include "tools/cvnsim/verbs.h"

#include <cstdio>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "tools/cvnsim/remotes.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

const char* const kConnectHelp = R"(usage: cvnsim connect [--remote phone|headset] [--who-connects pc|remote]
                      [--setting NAME=VALUE]... [--capture FILE] [--trace MODULES:LEVEL]

One session between the PC and a virtual remote: the phone is an audio source
(the PC is its sink), the headset an audio sink (the PC streams to it). By
default the phone connects to the PC and the PC connects to the headset.
Prints each signalling step as the remote saw it, with its virtual time, the
negotiated SBC configuration and the final stream state. A source stream is
started as when Windows plays into the render endpoint. Exits 0 when the
stream reached streaming, 1 when it did not or the PC kept pool blocks at the
end (they are listed), 2 on bad arguments.

  --setting NAME=VALUE   a driver setting (registry DWORD), e.g. Prefer48kHz=1;
                         names and values as the script's setting line takes them
  --capture FILE         write the HCI capture (btsnoop, H4) to FILE
  --trace MODULES:LEVEL  driver traces to stderr, e.g. avdtp,bth:verbose
)";

namespace {
constexpr int64_t kAirDelayNs = 1'000'000;  // one way; a slot and a half of a busy piconet
}  // namespace

int RunConnect(int argc, char** argv) {
  CommonOptions options;
  std::vector<std::string> rest;
  std::string error;
  if (!ParseCommonOptions(argc, argv, 2, &options, &rest, &error)) {
    std::fprintf(stderr, "cvnsim connect: %s\n", error.c_str());
    return 2;
  }
  std::string kind = "phone", who;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--help" || rest[i] == "-h") {
      std::fputs(kConnectHelp, stdout);
      return 0;
    }
    if ((rest[i] == "--remote" || rest[i] == "--who-connects") && i + 1 < rest.size()) {
      (rest[i] == "--remote" ? kind : who) = rest[i + 1];
      ++i;
      continue;
    }
    std::fprintf(stderr, "cvnsim connect: unexpected argument %s\n%s", rest[i].c_str(), kConnectHelp);
    return 2;
  }
  if (who.empty()) who = kind == "phone" ? "remote" : "pc";
  if ((kind != "phone" && kind != "headset") || (who != "pc" && who != "remote")) {
    std::fprintf(stderr, "cvnsim connect: --remote phone|headset, --who-connects pc|remote\n");
    return 2;
  }

  sim::VirtualRadio radio;
  if (!PrepareWorld(options, radio, &error)) {
    std::fprintf(stderr, "cvnsim connect: %s\n", error.c_str());
    return 2;
  }
  radio.set_air_delay(kAirDelayNs);
  auto remote = MakeRemote(kind);
  remote->peer().on_event = [](const sim::avdtp::PeerEvent& e) {
    std::printf("%s\n", sim::avdtp::FormatEvent(e).c_str());
  };
  const BTH_ADDR address = remote->identity().address;
  const UCHAR role = kind == "phone" ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
  radio.add(remote.get());
  int exit_code = 1;
  {
    PcHarness pc(radio);
    if (!NT_SUCCESS(pc.start(address))) {
      std::fprintf(stderr, "cvnsim connect: the PC's role device did not start\n");
    } else {
      std::printf("%s  %s connects\n", FormatTime(platform::now_ns()).c_str(),
                  who == "pc" ? "the PC" : ("the " + kind).c_str());
      if (who == "pc") {
        pc.connect(address, role);
      } else {
        remote->start();
      }
      // A source stream starts when the render endpoint runs, as when Windows
      // starts playing into it.
      bool rendering = false;
      const bool streaming = platform::run_until(
          [&] {
            if (role == A2DP_ROLE_SOURCE && !rendering && pc.state(address, role) == A2DP_STATE_OPEN) {
              rendering = true;
              std::printf("%s  the PC's render endpoint runs\n", FormatTime(platform::now_ns()).c_str());
              platform::call_on_platform_thread([&] { AvdtpRenderRun(pc.signalling(address)); }, "render");
            }
            return pc.state(address, role) == A2DP_STATE_STREAMING;
          },
          platform::seconds(30));
      const auto config = remote->peer().configuration();
      std::printf("configuration: %s%s\n", config ? config->Describe().c_str() : "none",
                  remote->peer().content_protection() ? ", SCMS-T" : "");
      std::printf("stream state: %s (A2dpState %u) at %s\n", streaming ? "streaming" : "not streaming",
                  pc.state(address, role), FormatTime(platform::now_ns()).c_str());
      exit_code = streaming ? 0 : 1;
    }
    pc.remove_all();
  }
  platform::run_until_idle();
  radio.remove(remote.get());
  radio.close_capture();
  if (!FinishWorld("connect")) exit_code = 1;
  return exit_code;
}

}  // namespace cvnsim
