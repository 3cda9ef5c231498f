// Fixture base: every test starts at virtual time 0 and must end with no
// platform thread alive.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/clock.h"

class VirtualTimeTest : public testing::Test {
 protected:
  void SetUp() override { platform::reset_clock(platform::ClockMode::Virtual); }
  void TearDown() override {
    platform::run_until_idle();
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
  }
};

// Relative due time in 100-ns units, as the driver writes them.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10'000;
  return due;
}
