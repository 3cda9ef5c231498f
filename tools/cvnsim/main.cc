// cvnsim: real sessions between the PC side and virtual remote devices.
#include <cstdio>
#include <cstring>

#include "tools/cvnsim/verbs.h"

namespace {

// Also printed after the message about an unknown verb, so a new verb needs a line here as well as
// a branch in main.
const char* const kUsage = R"(usage: cvnsim VERB [options]

  connect   one session between the PC and a virtual phone or headset, to streaming
  play      a session that streams audio (to the PC, or from it to a headset),
            writes what was received and compares it with what was sent
  script    a scripted remote whose bytes come from a file, checked against the PC
  install   the installer launcher on a virtual PC: its console, log, configuration
            and the setup engine's command line
  app       an application that uses RarOrodeDuror: timed calls of the library,
            what the outside AVRCP driver received and the callbacks that came back
  sweep     a script rerun once for every pool allocation it makes, that one
            failing: no crash, hang, sanitizer report or pool block left

cvnsim VERB --help tells a verb's options.
)";

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first because argv[1] is a null pointer when no verb is given.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    // Help that was asked for goes to stdout with code 0; a missing verb is an error, on stderr
    // with code 2.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  // Each verb gets the full argument list, itself included at argv[1], and its result becomes the
  // exit code of the process.
  if (!std::strcmp(argv[1], "connect")) return cvnsim::RunConnect(argc, argv);
  if (!std::strcmp(argv[1], "play")) return cvnsim::RunPlay(argc, argv);
  if (!std::strcmp(argv[1], "script")) return cvnsim::RunScript(argc, argv);
  if (!std::strcmp(argv[1], "install")) return cvnsim::RunInstall(argc, argv);
  if (!std::strcmp(argv[1], "app")) return cvnsim::RunApp(argc, argv);
  if (!std::strcmp(argv[1], "sweep")) return cvnsim::RunSweep(argc, argv);
  std::fprintf(stderr, "cvnsim: unknown verb %s\n%s", argv[1], kUsage);
  return 2;
}
