// The driver's tracked allocation: zero-filled blocks of the pool that name
// their allocating site while they live.
#include "driver/transport/cvn_alloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "tests/support/tracked_blocks.h"

namespace {

struct Site {
  std::string function;
  ULONG line;
  SIZE_T size;
  ULONG tag;
};

// The callback has no captures, so the vector travels through the walk as the opaque context
// pointer and is cast back inside.
std::vector<Site> LiveSites() {
  std::vector<Site> sites;
  CvnTrackedWalk(
      [](PVOID context, const char* function, ULONG line, SIZE_T size, ULONG tag) {
        static_cast<std::vector<Site>*>(context)->push_back({function, line, size, tag});
      },
      &sites);
  return sites;
}

TEST(TrackedAlloc, BlockRecordsItsCallerAndIsZeroFilled) {
  // Taken before the allocation, so the live-count checks are relative and tolerate blocks that
  // are already there; the per-tag checks below expect exactly one block, then none.
  const ULONG before = CvnTrackedLiveCount();
  auto* block = static_cast<unsigned char*>(CVN_ALLOC(32));
  // Must stay directly under the allocation: the minus one names the line of CVN_ALLOC, and a line
  // inserted between them breaks both line checks below.
  const ULONG line = __LINE__ - 1;
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(0, block[i]);
  EXPECT_EQ(before + 1, CvnTrackedLiveCount());
  const auto sites = LiveSites();
  ASSERT_FALSE(sites.empty());
  // The newest block is expected last in the walk. GoogleTest puts a test's body in a method
  // called TestBody, which is the function name recorded.
  EXPECT_EQ("TestBody", sites.back().function);
  EXPECT_EQ(line, sites.back().line);
  EXPECT_EQ(32u, sites.back().size);
  EXPECT_EQ(kTrackedTag, sites.back().tag);
  EXPECT_EQ(1u, platform::pool::live_blocks(kTrackedTag));
  EXPECT_NE(std::string::npos, DescribeTrackedBlocks().find("32 bytes from TestBody line " + std::to_string(line)));
  CVN_FREE(block);
  EXPECT_EQ(before, CvnTrackedLiveCount());
  EXPECT_EQ(0u, platform::pool::live_blocks(kTrackedTag));
}

TEST(TrackedAlloc, OtherTagsCountUnderTheirTagAndFailWithIt) {
  constexpr ULONG kTag = PoolTag("Tst3");
  void* block = CVN_ALLOC_TRACKED(8, kTag);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(1u, platform::pool::live_blocks(kTag));
  CvnFreeTracked(block, kTag);
  platform::pool::FaultScope faults;
  platform::pool::fail_tag(kTag);
  EXPECT_EQ(nullptr, CVN_ALLOC_TRACKED(8, kTag));
  EXPECT_EQ(0u, platform::pool::live_blocks(kTag));
}

TEST(TrackedAllocDeathTest, FreeWithAnotherTagStops) {
  // The statement runs in a child process, so the bug check ends that process and this one goes on
  // to match its error output.
  EXPECT_DEATH(
      {
        void* block = CVN_ALLOC(8);
        CvnFreeTracked(block, PoolTag("Tst4"));
      },
      "bug check 0x000000C2");
}

}  // namespace
