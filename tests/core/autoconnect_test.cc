// Auto-connect of source-role devices: at start by setting and class of
// device, the close before a sleep and the reconnect after the resume.
#include "driver/core/trace.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/remotes/avdtp_remote.h"
#include "tests/core/core_fixture.h"
#include "tools/cvnsim/pc_view.h"

namespace core_test {
namespace {

// Checks when the PC opens a connection without being asked. One fixture pairs a scripted headset
// under a given setting and class of device and counts the channels the PC opens. SleepTest brings
// a simulated headset to streaming, then moves the clock to points just before and after the
// expected reconnect. It watches the role's state, the radio's channel count and the trace
// messages of the reconnect. StartHeadset comes first in its tests, since a reconnect needs a link
// that was up and then closed.
struct StartCase {
  const char* name;
  std::optional<uint32_t> auto_connect;
  uint32_t cod;
  bool connects;
};

class AutoConnectAtStartTest : public CoreTest, public testing::WithParamInterface<StartCase> {
 protected:
  sim::world::Options WorldOptions() override {
    sim::world::Options o;
    // The base SetUp calls this while it builds the world, so the setting is in place before a
    // device starts. With nullopt no value is given, which is a different case from a stored 0.
    if (GetParam().auto_connect) o.settings = {{"AutoConnect", *GetParam().auto_connect}};
    return o;
  }
};

// PairedHeadset runs until idle, so a connect at start already shows in pc_opens. The major class
// is bits 8 to 12: 0x240404 gives 4 (audio/video) and 0x000540 gives 5 (peripheral).
TEST_P(AutoConnectAtStartTest, FollowsTheSettingAndTheMajorClassOfDevice) {
  sim::ScriptedRemote& remote = PairedHeadset(kHeadset, GetParam().cod);
  EXPECT_EQ(GetParam().connects ? 1u : 0u, remote.pc_opens());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoConnectAtStartTest,
    testing::Values(StartCase{"AbsentAudioVideo", std::nullopt, 0x240404, true},
                    StartCase{"AbsentPeripheral", std::nullopt, 0x000540, true},
                    StartCase{"AbsentImaging", std::nullopt, 0x000680, false},
                    StartCase{"AbsentUncategorized", std::nullopt, 0x001F00, false},
                    StartCase{"AbsentPhone", std::nullopt, 0x5A020C, false},
                    StartCase{"ZeroAudioVideo", 0, 0x240404, false},
                    StartCase{"ZeroPeripheral", 0, 0x000540, false},
                    StartCase{"OneAudioVideo", 1, 0x240404, true},
                    StartCase{"OtherValueAudioVideo", 7, 0x240404, true},
                    StartCase{"OtherValueImaging", 7, 0x000680, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A headset the driver connects at start, streaming from the PC.
class SleepTest : public CoreTest {
 protected:
  // Empty options leave out the base's AutoConnect of 0, which would keep the PC from connecting
  // by itself.
  sim::world::Options WorldOptions() override { return {}; }

  void SetUp() override {
    CoreTest::SetUp();
    trace_ = std::make_unique<platform::trace::Capture>(TRACE_CORE, TRACE_LEVEL_INFORMATION);
  }
  void TearDown() override {
    // The headset is not in the base's remotes_, so it must leave the world here, before it is
    // freed and before the base destroys the world.
    if (headset_) world_->remove_remote(headset_.get());
    headset_.reset();
    trace_.reset();
    CoreTest::TearDown();
  }

  void StartHeadset(bool both_roles = false) {
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Headset";
    id.class_of_device = kCodHeadset;
    id.offers_audio_sink = true;
    id.offers_audio_source = both_roles;
    headset_ = std::make_unique<sim::AvdtpRemote>(id, sim::avdtp::HeadsetProfile());
    world_->add_remote(headset_.get());
    world_->pair(kHeadset);
    // No connect request is made, so reaching the streaming state proves the automatic connect at
    // start.
    ASSERT_TRUE(platform::run_until([&] { return State() == A2DP_STATE_STREAMING; }, platform::seconds(5)));
  }

  ULONG State() { return cvnsim::RoleState(*world_, kHeadset, A2DP_ROLE_SOURCE); }
  size_t Channels() { return world_->radio().channel_count(kHeadset); }
  size_t Reconnects() { return trace_->count("reconnect after resume"); }

  std::unique_ptr<sim::AvdtpRemote> headset_;
  std::unique_ptr<platform::trace::Capture> trace_;
};

TEST_F(SleepTest, SleepClosesTheStreamAndTheResumeReconnectsFourSecondsAfterTheSetPower) {
  StartHeadset();
  ASSERT_TRUE(world_->sleep());
  platform::run_until_idle();
  EXPECT_EQ(A2DP_STATE_IDLE, State());
  EXPECT_EQ(0u, Channels());
  platform::advance(platform::seconds(60));
  world_->resume();
  // The delay counts from the resume and not from the sleep 60 s earlier: nothing may happen at
  // 3999 ms, and the next millisecond completes the 4000.
  platform::advance(platform::ms(3999));
  EXPECT_EQ(0u, Channels());
  EXPECT_EQ(0u, Reconnects());
  platform::advance(platform::ms(1));
  EXPECT_EQ(1u, Reconnects());
  EXPECT_GE(Channels(), 1u);  // the PC opened the signalling channel
  EXPECT_TRUE(platform::run_until([&] { return State() == A2DP_STATE_STREAMING; }, platform::seconds(5)));
  platform::advance(platform::seconds(10));
  EXPECT_EQ(1u, Reconnects());  // once, no retry
}

TEST_F(SleepTest, NoReconnectWithS3NotAutoConnect) {
  StartHeadset();
  // Set once the stream is up, so the connect at start is unaffected, and before the sleep that
  // the setting is about.
  platform::registry::set_setting(u"S3NotAutoConnect", 1);
  ASSERT_TRUE(world_->sleep());
  world_->resume();
  platform::advance(platform::seconds(10));
  EXPECT_EQ(0u, Reconnects());
  EXPECT_EQ(0u, Channels());
}

TEST_F(SleepTest, ALinkClosedByControlRequestIsReconnectedAtTheNextResume) {
  StartHeadset();
  // A close by request leaves the same reconnect pending as a sleep does, so the resume alone is
  // enough to start the four seconds.
  const auto reply = sim::user::Control(IOCTL_A2DP_CLOSE_LINK, Link(A2DP_ROLE_SOURCE, kHeadset), 16);
  EXPECT_EQ(1, ResultOf(reply));
  platform::run_until_idle();
  EXPECT_EQ(0u, Channels());
  world_->resume();  // without a sleep before it
  platform::advance(platform::seconds(4));
  EXPECT_EQ(1u, Reconnects());
}

TEST_F(SleepTest, OnlyTheRoleDeviceThatClosedReconnects) {
  StartHeadset(true);
  ASSERT_NE(nullptr, Device(kHeadset, Role::kSink));
  ASSERT_TRUE(world_->sleep());
  world_->resume();
  platform::advance(platform::seconds(6));
  // The address has a source and a sink device, but the stream was on the source one. A count of 2
  // would mean that both reconnected.
  EXPECT_EQ(1u, Reconnects());
}

TEST_F(SleepTest, RemovalDuringTheDelayEndsTheReconnectThread) {
  StartHeadset();
  ASSERT_TRUE(world_->sleep());
  world_->resume();
  // Half of the four-second delay has passed when the device goes. The 5 s after it run past the
  // point where the reconnect was due.
  platform::advance(platform::seconds(2));
  world_->unpair(kHeadset);
  EXPECT_FALSE(world_->driver_loaded());
  platform::advance(platform::seconds(5));
  EXPECT_EQ(0u, Reconnects());
  EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
}

}  // namespace
}  // namespace core_test
