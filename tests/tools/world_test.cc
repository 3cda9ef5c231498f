// The end of every cvnsim run: a run that leaves a pool block fails, and the
// block is named.
#include "tools/cvnsim/world.h"

#include <gtest/gtest.h>

#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"

namespace {

TEST(PoolEmptyAtEnd, FailsARunThatLeavesAPoolBlock) {
  EXPECT_TRUE(cvnsim::PoolEmptyAtEnd("test"));
  void* block = CVN_ALLOC(24);
  ASSERT_NE(nullptr, block);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cvnsim::PoolEmptyAtEnd("test"));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, report.find("cvnsim test: 1 pool block(s) left")) << report;
  EXPECT_NE(std::string::npos, report.find("24 bytes from TestBody")) << report;  // the allocating site
  CVN_FREE(block);
  EXPECT_TRUE(cvnsim::PoolEmptyAtEnd("test"));
}

}  // namespace
