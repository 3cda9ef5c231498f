// Pool memory with tags, the tracked allocation, live-block accounting and
// fault injection for walking failure paths.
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

// Tracked allocation: a 64-octet header before the block records the caller's
// source line and function name, so a leak report names the allocating site.
constexpr ULONG kTrackedTag = PoolTag("TBVC");
constexpr SIZE_T kTrackedHeaderSize = 64;

PVOID CvnAllocTracked(POOL_TYPE pool_type, SIZE_T size, ULONG tag, ULONG line, const char* function);
void CvnFreeTracked(PVOID block, ULONG tag);

#define CVN_ALLOC_TRACKED(size, tag) CvnAllocTracked(NonPagedPoolNx, (size), (tag), __LINE__, __func__)
#define CVN_ALLOC(size) CVN_ALLOC_TRACKED((size), kTrackedTag)
#define CVN_FREE(block) CvnFreeTracked((block), kTrackedTag)

namespace platform::pool {

struct TrackedBlock {
  std::string function;
  ULONG line;
  SIZE_T size;
  ULONG tag;
};

// Live blocks with the given pool tag (tracked blocks count under their tag).
size_t live_blocks(ULONG tag);
size_t live_blocks_total();
std::vector<TrackedBlock> live_tracked();
// Human-readable list of live blocks, for a failing leak check.
std::string describe_live();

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

// Clears fault injection when it goes out of scope.
class FaultScope {
 public:
  FaultScope() = default;
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope() { clear_faults(); }
};

}  // namespace platform::pool
