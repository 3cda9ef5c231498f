// Pool memory with tags, live-block accounting and fault injection for
// walking failure paths.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel/ntdef.h"

enum POOL_TYPE : ULONG {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag);
// Zero-filled variant.
PVOID ExAllocatePoolZero(POOL_TYPE pool_type, SIZE_T size, ULONG tag);
// The tag must be the one the block was allocated with.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

namespace platform::pool {

// Live blocks with the given pool tag.
size_t live_blocks(ULONG tag);
size_t live_blocks_total();
// Human-readable list of live blocks by tag, for a failing leak check; a
// describer added by the program (the driver's own record of its blocks)
// follows.
std::string describe_live();
using LiveDescriber = std::string (*)();
void set_live_describer(LiveDescriber describer);

// A zero-filled block the OS takes from its own reserves: never failed by
// fault injection (the PnP manager's requests).
PVOID allocate_reserved(POOL_TYPE pool_type, SIZE_T size, ULONG tag);

// Fault injection: the n-th allocation from now fails (1 = the next one).
void fail_nth(unsigned n);
// Every allocation with this tag fails until clear_faults().
void fail_tag(ULONG tag);
void clear_faults();
// Allocations attempted since start (successful or failed).
unsigned long long allocation_count();
// The allocations fault injection has failed so far; the attempt number,
// tag and size of the last one.
struct InjectedFailures {
  unsigned long long count = 0;
  unsigned long long last_attempt = 0;
  ULONG last_tag = 0;
  SIZE_T last_size = 0;
};
InjectedFailures injected_failures();

// Clears fault injection when it goes out of scope.
class FaultScope {
 public:
  FaultScope() = default;
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope() { clear_faults(); }
};

}  // namespace platform::pool
