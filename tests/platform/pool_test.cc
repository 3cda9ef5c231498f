/*
 * Allocates and frees pool blocks under two tags and checks the live count per tag, the zeroing,
 * the injected failures and the stop on a wrong tag. Counts and faults are state shared by the
 * whole process, so each test frees what it got, and the next one starts its count from zero.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr ULONG kTagA = PoolTag("Tst1");
constexpr ULONG kTagB = PoolTag("Tst2");

TEST(Pool, TagIsFourBytesInMemoryOrder) {
  // On a little-endian machine the first character is the lowest byte, so "TBVC" is 0x43564254.
  const ULONG tag = PoolTag("TBVC");
  EXPECT_EQ(0, std::memcmp(&tag, "TBVC", 4));
}

TEST(Pool, CountsLiveBlocksPerTag) {
  void* a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 10, kTagA);
  void* a2 = ExAllocatePoolZero(NonPagedPoolNx, 20, kTagA);
  // A request for zero bytes still yields a block that is counted and must be freed.
  void* b = ExAllocatePoolWithTag(PagedPool, 0, kTagB);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(2u, platform::pool::live_blocks(kTagA));
  EXPECT_EQ(1u, platform::pool::live_blocks(kTagB));
  // Index 19 is the last of the 20 bytes asked for.
  EXPECT_EQ(0, static_cast<unsigned char*>(a2)[19]);
  ExFreePoolWithTag(a1, kTagA);
  ExFreePoolWithTag(a2, kTagA);
  ExFreePool(b);
  EXPECT_EQ(0u, platform::pool::live_blocks(kTagA));
  EXPECT_EQ(0u, platform::pool::live_blocks(kTagB));
}

TEST(Pool, FailsTheNthAllocationOnce) {
  platform::pool::FaultScope faults;
  // Counting starts here: the second allocation fails and the third works again.
  platform::pool::fail_nth(2);
  void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  void* third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, second);
  EXPECT_NE(nullptr, third);
  ExFreePoolWithTag(first, kTagA);
  ExFreePoolWithTag(third, kTagA);
}

TEST(Pool, FailsEveryAllocationOfATag) {
  platform::pool::FaultScope faults;
  platform::pool::fail_tag(kTagB);
  EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB));
  void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  EXPECT_NE(nullptr, other);
  ExFreePoolWithTag(other, kTagA);
  platform::pool::clear_faults();
  void* again = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
  EXPECT_NE(nullptr, again);
  ExFreePoolWithTag(again, kTagB);
}

// The block runs in a child process, so the stop does not end the test run.
TEST(PoolDeathTest, FreeWithTheWrongTagStops) {
  EXPECT_DEATH(
      {
        void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
        ExFreePoolWithTag(block, kTagB);
      },
      "wrong tag");
}

}  // namespace
