// Sessions through the real host stack and the virtual radio: the PC's role
// devices, started as the OS starts them, against an AVDTP remote.
#include <gtest/gtest.h>

#include <memory>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/a2dp_device.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"
#include "tests/support/report_log.h"
#include "tests/support/virtual_time.h"
#include "tools/cvnsim/pc_view.h"

namespace {

constexpr BTH_ADDR kHeadset = 0x00025B0A0B0Cull;
constexpr int64_t kAirDelayNs = 1'000'000;

class SessionTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    world_ = std::make_unique<sim::world::World>(sim::world::Options{false, {}, "", kAirDelayNs});
  }

  // The world was given a raw pointer to the remote, so the remote is taken out of the world first
  // and destroyed only after it. A test that never calls StartHeadset leaves remote_ null, which
  // the check allows for.
  void TearDown() override {
    if (remote_) world_->remove_remote(remote_.get());
    world_.reset();
    remote_.reset();
    VirtualTimeTest::TearDown();
  }

  // A headset the PC streams to; the driver connects it at start.
  void StartHeadset(uint64_t features, BTH_LINK_MODE mode = AclModeActive,
                    std::optional<sim::avdtp::MediaDrop> drop = std::nullopt) {
    // The identity describes the device as the radio shows it, and the profile describes how it
    // behaves over AVDTP. Both must be complete before the remote is built and added, because
    // pairing starts the driver's connection.
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Headset";
    id.class_of_device = sim::kCodHeadset;
    id.offers_audio_sink = true;
    id.lmp_features = features;
    id.acl_mode = mode;
    auto profile = sim::avdtp::HeadsetProfile();
    // This is above the 672 that the slower links get, so the Edr3 case can tell the two apart: it
    // expects the full 1021.
    profile.mtu = 1021;
    profile.drop_media = drop;
    remote_ = std::make_unique<sim::AvdtpRemote>(id, profile);
    world_->add_remote(remote_.get());
    // Comparing whole vectors demands exactly one status, and that it is a success. A failed
    // ASSERT here leaves only this helper, so the calling test goes on to its own state check.
    ASSERT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, world_->pair(kHeadset));
  }

  // Drives virtual time until the source role reaches the state, and gives up after 30 virtual
  // seconds. Callers assert on the result, because what they inspect next exists only in that
  // state.
  bool RunUntilState(ULONG state) {
    return platform::run_until([&] { return cvnsim::RoleState(*world_, kHeadset, A2DP_ROLE_SOURCE) == state; },
                               platform::seconds(30));
  }

  AvdtpContext* context() const { return cvnsim::Signalling(*world_, kHeadset); }
  PDEVICE_OBJECT source() const { return sim::world::NodeDevice(*world_, kHeadset, sim::world::Role::kSource); }

  ReportLog reports_;
  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<sim::AvdtpRemote> remote_;
};

// One link capability and what the session must make of it. The MTU and the EDR flag are separate
// expectations because they do not change together: Edr2 sets the flag but keeps 672.
struct EdrCase {
  const char* name;
  uint64_t features;
  USHORT media_mtu;  // what the PC may send on the media channel
  BOOLEAN edr;
};

class EdrSessionTest : public SessionTest, public testing::WithParamInterface<EdrCase> {};

TEST_P(EdrSessionTest, MediaChannelOffersTheMtuOfTheRemotesRate) {
  StartHeadset(GetParam().features);
  ASSERT_TRUE(RunUntilState(A2DP_STATE_STREAMING));
  // The channels are looked at only once the stream runs, since the media channel belongs to an
  // established stream.
  AvdtpContext* x = context();
  EXPECT_EQ(GetParam().media_mtu, x->Media->OutMtu);
  EXPECT_EQ(672, x->Signalling->OutMtu);  // opened before the link features were known
  EXPECT_EQ(GetParam().edr, A2dpGetDeviceContext(source())->Edr);
}

// The lambda turns each case's name into the test suffix, so names must be unique and made of
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Cases, EdrSessionTest,
                         testing::Values(EdrCase{"NoEdr", 0, 672, FALSE}, EdrCase{"Edr2", LMP_EDR_ACL_2M, 672, TRUE},
                                         EdrCase{"Edr3", LMP_EDR_ACL_2M | LMP_EDR_ACL_3M, 1021, TRUE}),
                         [](const testing::TestParamInfo<EdrCase>& info) { return std::string(info.param.name); });

TEST_F(SessionTest, LinkInSniffModeIsBroughtIntoActiveMode) {
  StartHeadset(0, AclModeSniff);
  ASSERT_TRUE(RunUntilState(A2DP_STATE_STREAMING));
  // The mode is read back from the remote itself, which was created in sniff mode, so the change
  // has to have crossed the link.
  EXPECT_EQ(AclModeActive, remote_->identity().acl_mode);
}

TEST_F(SessionTest, HeadsetDroppingTheMediaChannelEndsTheSourceStream) {
  // The headset lets the stream start and drops the media channel 100 ms later, so the test first
  // sees streaming and then the loss.
  StartHeadset(
      0, AclModeActive,
      sim::avdtp::MediaDrop{sim::avdtp::MediaDrop::Moment::kOnStreaming, 0, static_cast<uint64_t>(platform::ms(100))});
  ASSERT_TRUE(RunUntilState(A2DP_STATE_STREAMING));
  // Discards the reports of connecting and starting, so that reports[0] below is the first one
  // caused by the drop.
  reports_.take();
  ASSERT_TRUE(RunUntilState(A2DP_STATE_IDLE));
  // Reaching the idle state need not be the last step of the teardown, so work already due is
  // finished before the channel and the reports are checked.
  platform::run_until_idle();
  AvdtpContext* x = context();
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  // The endpoint stays selected after the loss, and only its stream state goes back to idle.
  ASSERT_NE(nullptr, x->CurrentSep);
  EXPECT_EQ(AVDTP_STATE_IDLE, x->CurrentSep.load()->StreamState);
  PDEVICE_OBJECT source = this->source();
  const auto reports = reports_.take();
  // Guards the two index reads below. More reports may follow, but the endpoint must be reported
  // closed before the stream is reported idle.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ((A2dpReport{A2dpReportKind::EndpointClosed, source, 0}), reports[0]);
  EXPECT_EQ((A2dpReport{A2dpReportKind::StreamIdle, source, 0}), reports[1]);
  EXPECT_EQ(1u, world_->radio().channel_count(kHeadset));  // signalling stays up
}

}  // namespace
