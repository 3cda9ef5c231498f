// The version the PC's OS reports, to the kernel (PsGetVersion, the routines
// MmGetSystemRoutineAddress finds) and to user mode (GetVersionExW, whose
// PC system sets it). Plain C++ types: both sides include it.
#pragma once

#include <cstdint>

namespace platform::kernel {

struct OsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
};
void set_os_version(const OsVersion& version);
OsVersion os_version();

}  // namespace platform::kernel
