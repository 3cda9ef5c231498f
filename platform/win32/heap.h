// The process heap as the service allocates from it, with the fault
// injection the kernel's pool has: the N-th allocation, or every allocation
// of one size, fails until the faults are cleared.
#pragma once

#include <cstddef>

#include "platform/win32/win_types.h"

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

HANDLE WINAPI GetProcessHeap();
LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

namespace platform::win32::heap {

// Counted from the call: n = 1 fails the next allocation.
void fail_nth(unsigned n);
// Every allocation of exactly this many octets fails.
void fail_size(size_t bytes);
void clear_faults();
// Blocks allocated and not freed in processes that still run (an ended
// process's heap goes with it).
size_t live_blocks();

class FaultScope {
 public:
  FaultScope() = default;
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope() { clear_faults(); }
};

}  // namespace platform::win32::heap
