// The driver's tracked allocation: every block has a 64-octet header in
// front that names the allocating function and line, and the driver keeps
// its live blocks in a list, so a leak names the site that made it.
// Built on the pool: a tracked block is one pool block of its tag.
#pragma once

#include "platform/kernel/pool.h"

constexpr ULONG kTrackedTag = PoolTag("TBVC");
constexpr SIZE_T kTrackedHeaderSize = 64;

// Zero-filled; null when the pool refuses.
PVOID CvnAllocTracked(POOL_TYPE pool_type, SIZE_T size, ULONG tag, ULONG line, const char* function);
// Null is ignored; a block the driver did not allocate tracked is a bug check.
void CvnFreeTracked(PVOID block, ULONG tag);

#define CVN_ALLOC_TRACKED(size, tag) CvnAllocTracked(NonPagedPoolNx, (size), (tag), __LINE__, __func__)
#define CVN_ALLOC(size) CVN_ALLOC_TRACKED((size), kTrackedTag)
#define CVN_FREE(block) CvnFreeTracked((block), kTrackedTag)

// The live tracked blocks, oldest first: the allocating function (cut to
// the header's room), line, size and tag of each. The walk holds the list's
// lock: fn must not allocate or free tracked blocks.
using PCVN_TRACKED_VISIT = void (*)(PVOID context, const char* function, ULONG line, SIZE_T size, ULONG tag);
void CvnTrackedWalk(PCVN_TRACKED_VISIT visit, PVOID context);
ULONG CvnTrackedLiveCount();
