// One virtual world for a cvnsim run: the radio with its capture, the PC
// side, a remote, driver settings and traces.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/radio/virtual_radio.h"
#include "tools/cvnsim/pc_harness.h"

namespace cvnsim {

struct CommonOptions {
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::string capture;
  std::string trace;  // MODULES:LEVEL as given
  uint32_t trace_flags = 0;
  uint8_t trace_level = 0;
  bool verbose = false;
};

// Takes --setting, --capture, --trace, --verbose from argv; false with a
// message for a malformed one. Unknown arguments are left in `rest`.
bool ParseCommonOptions(int argc, char** argv, int first, CommonOptions* options, std::vector<std::string>* rest,
                        std::string* error);

// Applies settings and trace enables and opens the capture; false with a message.
bool PrepareWorld(const CommonOptions& options, sim::VirtualRadio& radio, std::string* error);
// Ends the run's traces and checks that the run gave back every pool block
// (LeakSanitizer cannot see tracked blocks: the pool's own map keeps them
// reachable); false, with the blocks named on stderr, when some are left.
bool FinishWorld(const char* verb);

std::string FormatTime(int64_t ns);

}  // namespace cvnsim
