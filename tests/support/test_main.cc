// Test entry: every test must give back every pool block it took.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "tests/support/tracked_blocks.h"

namespace {

// Compares the live block count before and after each test. OnTestEnd runs once the fixture is
// destroyed, so blocks its members held are already returned.
class PoolLeakCheck : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { before_ = platform::pool::live_blocks_total(); }
  void OnTestEnd(const testing::TestInfo&) override {
    // Faults set by one test must not reach the next.
    platform::pool::clear_faults();
    const size_t after = platform::pool::live_blocks_total();
    EXPECT_EQ(after, before_) << "pool blocks leaked:\n" << platform::pool::describe_live();
  }
  size_t before_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  platform::pool::set_live_describer(DescribeTrackedBlocks);
  // The listener list owns and deletes the object. End events run in reverse order, so a leak
  // fails the test before the default printer reports its result.
  testing::UnitTest::GetInstance()->listeners().Append(new PoolLeakCheck);
  return RUN_ALL_TESTS();
}
