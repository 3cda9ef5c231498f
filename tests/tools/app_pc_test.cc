// An application's sink session on the whole PC of cvnsim app --pc: the
// library's sink commands reach the driver through the audio service, the
// phone's stream is set up and taken down, and the status comes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/win32/wmi.h"
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"
#include "tests/support/virtual_time.h"
#include "tools/cvnsim/app_pc.h"

namespace {

using platform::seconds;

class AppPcTest : public VirtualTimeTest {
 protected:
  void TearDown() override {
    app_.reset();
    avrcp_.reset();
    pc_.reset();
    platform::win32::wmi::reset();
    VirtualTimeTest::TearDown();
  }

  bool Heard(const std::string& text) {
    return platform::run_until(
        [&] {
          for (const auto& c : app_->callbacks()) {
            if (c.text == text) return true;
          }
          return false;
        },
        seconds(5));
  }

  std::unique_ptr<cvnsim::AppPc> pc_;
  std::unique_ptr<sim::avrcp::AvrcpDriver> avrcp_;
  std::unique_ptr<sim::apps::PlayerApp> app_;
};

TEST_F(AppPcTest, TheApplicationConnectsThePcsSinkToThePhoneAndHearsItComeAndGo) {
  pc_ = std::make_unique<cvnsim::AppPc>();
  ASSERT_TRUE(pc_->ok()) << pc_->error();
  platform::win32::wmi::reset();
  avrcp_ = std::make_unique<sim::avrcp::AvrcpDriver>();
  app_ = std::make_unique<sim::apps::PlayerApp>();
  const uint64_t phone = pc_->phone_address();
  ASSERT_EQ(1, app_->call("RegisterA2dpSinkStatus"));
  EXPECT_EQ("idle", pc_->phone_state());
  EXPECT_EQ(1, app_->call("A2dpCmdSinkConnect", {phone}));
  ASSERT_TRUE(Heard("sink-status 5C:51:81:A1:B2:C3 connected"));
  EXPECT_NE("idle", pc_->phone_state());  // the PC set up the phone's stream
  EXPECT_EQ(0, app_->call("RarOrodeDurorSetBtAddr", {phone}));
  EXPECT_EQ(0, app_->call("RarOrodeDurorPause"));
  ASSERT_EQ(1u, avrcp_->received().size());
  EXPECT_EQ(1, app_->call("A2dpCmdSinkDisconnect", {phone}));
  ASSERT_TRUE(Heard("sink-status 5C:51:81:A1:B2:C3 disconnected"));
  EXPECT_TRUE(platform::run_until([&] { return pc_->phone_state() == "idle"; }, seconds(1)));
  EXPECT_EQ(2u, app_->callback_count());
}

}  // namespace
