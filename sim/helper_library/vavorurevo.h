// VavOrureVo, the outside library the service imports by ordinal: ordinals 7
// and 8, each taking one 64-bit remote address. This model records every call
// with the virtual time; it can be left off the PC's disk or lack an ordinal.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::vavorurevo {

struct Call {
  int ordinal;
  uint64_t address;
  int64_t time_ns;
};

// Puts the library on the PC's disk (replacing what was there).
void install(bool ordinal7 = true, bool ordinal8 = true);
void uninstall();
std::vector<Call> calls();
void clear_calls();

}  // namespace sim::vavorurevo
