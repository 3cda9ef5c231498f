/*
 * Drives the AVDTP layer from both ends, with a simulated remote that connects, sends and drops
 * channels and a simulated clock that fires the timers. Most cases pair the remote, let its first
 * connection become signalling, configure an endpoint and let the second connection become media.
 * They then compare the stream state, the role state, the channel handles and the reports. Taking
 * the reports empties the log, so a test takes them before a step to see only what that step
 * posts. Calls into the driver go through OnPlatform, and run_until_idle lets queued work finish
 * before the results are read.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/kernel/pool.h"
#include "tests/support/report_log.h"
#include "tests/transport/stream_fixture.h"

namespace {

using K = A2dpReportKind;

// Looks for one report wherever it stands, for steps where the test fixes neither the order nor
// the full list of reports.
bool Contains(const std::vector<A2dpReport>& reports, const A2dpReport& r) {
  return std::find(reports.begin(), reports.end(), r) != reports.end();
}

TEST_F(StreamTest, RemoteOpensSignallingThenMediaAndAThirdChannelIsRefused) {
  Pair(false, true);  // a phone: the sink-role node
  AvdtpContext* x = context();
  PDEVICE_OBJECT sink = Device(Role::kSink);
  EXPECT_EQ(sink, x->BrbDevice);
  EXPECT_EQ(AVDTP_LOCAL_SEP_COUNT, x->LocalSepCount);

  RemoteConnect();
  EXPECT_TRUE(remote().is_open(Kind::kSignalling));
  const L2CAP_CHANNEL_HANDLE signalling = x->Signalling->ChannelHandle;
  EXPECT_NE(nullptr, signalling);
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  // The PC does not speak first: acceptance only arms the timer, which leaves the remote time to
  // send its own command.
  EXPECT_EQ(1, x->DiscoverTimer.Armed.load());
  EXPECT_EQ(std::vector<BTH_ADDR>{kRemote}, pc_->RadioInfoAsked());  // link features read on acceptance

  // The endpoint has to be configured before the second connection, because that connection moves
  // it on to OPEN. Taking the reports here leaves only the media channel's for the comparison
  // below.
  AvdtpLocalSep* sep = Configure(AVDTP_SEID_SINK);
  reports_.take();
  RemoteConnect();
  EXPECT_TRUE(remote().is_open(Kind::kMedia));
  const L2CAP_CHANNEL_HANDLE media = x->Media->ChannelHandle;
  EXPECT_NE(nullptr, media);
  EXPECT_EQ(AVDTP_STATE_OPEN, sep->StreamState);
  EXPECT_EQ(A2DP_STATE_OPEN, RoleOf(Role::kSink)->State.load());
  // The sink role posts the connect result alone; a source endpoint that opens posts
  // EndpointOpened as well.
  EXPECT_EQ(std::vector<A2dpReport>{Report(K::ConnectResult, sink, 1)}, reports_.take());
  EXPECT_EQ(10u, stack().queued_receives(media));

  RemoteConnect();  // a third channel
  ASSERT_EQ(1u, remote().notes().size());
  EXPECT_EQ("the PC refused a channel with result 4", remote().notes()[0]);  // no resources
  // The refusal must not disturb the two channels in use, so both handles are compared with the
  // values read before it.
  EXPECT_EQ(media, x->Media->ChannelHandle.load());
  EXPECT_EQ(signalling, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(2u, stack().open_channel_count());

  OnPlatform([&] { AvdtpCloseChannels(sink, x); });
  platform::run_until_idle();
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  EXPECT_EQ(nullptr, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(0u, stack().open_channel_count());
  EXPECT_FALSE(remote().is_open(Kind::kSignalling));
  // The whole list is compared, so the order counts too: the connect result 0 comes before the
  // idle report, and nothing else is posted.
  EXPECT_EQ((std::vector<A2dpReport>{Report(K::ConnectResult, sink, 0), Report(K::StreamIdle, sink)}),
            reports_.take());
}

TEST_F(StreamTest, SilentRemoteGetsDiscoverAfterSixSecondsAndTeardownNineSecondsLater) {
  Pair(false, true);
  RemoteConnect();
  const L2CAP_CHANNEL_HANDLE signalling = context()->Signalling->ChannelHandle;
  // One millisecond short of the limit nothing may have been sent. At 6000 ms the DISCOVER goes
  // out, and the nine seconds for the answer count from there, so the teardown falls at 15000 ms.
  platform::advance(platform::ms(5999));
  EXPECT_EQ(0u, remote().pending(Kind::kSignalling));
  platform::advance(platform::ms(1));
  // An absent packet becomes an empty one, so the size check below fails instead of an empty
  // optional being read.
  const Bytes sent = remote().take(Kind::kSignalling).value_or(Bytes{});
  ASSERT_EQ(2u, sent.size());
  // The high four bits carry the transaction label, which this test leaves open, so only the
  // packet and message type are compared.
  EXPECT_EQ(0x00, sent[0] & 0x0F);  // single packet, command
  EXPECT_EQ(AVDTP_DISCOVER, sent[1]);
  EXPECT_EQ(0u, remote().pending(Kind::kSignalling));
  // The two timers hand over: sending the DISCOVER ends the wait for the remote's command and
  // starts the wait for its response.
  EXPECT_EQ(0, context()->DiscoverTimer.Armed.load());
  EXPECT_EQ(1, context()->ResponseTimer.Armed.load());
  reports_.take();

  platform::advance(platform::ms(8999));
  EXPECT_TRUE(reports_.take().empty());
  EXPECT_EQ(signalling, context()->Signalling->ChannelHandle.load());
  platform::advance(platform::ms(1));
  const auto reports = reports_.take();
  ASSERT_FALSE(reports.empty());
  // Only the first report is fixed: the reason has to be posted ahead of whatever the closing
  // channels report.
  EXPECT_EQ(Report(K::PostStatus, Device(Role::kSink), A2DP_STATUS_NO_RESPONSE), reports[0]);
  EXPECT_EQ(A2DP_STATUS_NO_RESPONSE, context()->TeardownReason.load());
  EXPECT_EQ(nullptr, context()->Signalling->ChannelHandle.load());  // nothing to abort: the channels close
  EXPECT_EQ(0u, stack().open_channel_count());
  EXPECT_FALSE(remote().is_open(Kind::kSignalling));
}

// Links a remote's feature mask to the outgoing MTU the media channel should prefer and to the Edr
// flag both role devices should hold.
struct FeatureCase {
  const char* name;
  ULONGLONG features;
  USHORT media_mtu;
  BOOLEAN edr;
};

class LinkFeaturesTest : public StreamTest, public testing::WithParamInterface<FeatureCase> {};

TEST_P(LinkFeaturesTest, ChannelsOpenedAfterTheUpdateOfferItsMtu) {
  Pair(true, true);  // both roles: one context for two nodes
  AvdtpContext* x = context();
  remote().identity().lmp_features = GetParam().features;
  // Forgets the requests recorded while pairing, so the two opens found below are the ones made
  // here.
  pc_->Clear();
  OnPlatform([&] {
    // The order of these calls is the point of the test. Signalling opens before the update and so
    // offers the 672 the context starts with; the media channel opens after it and offers the MTU
    // that the features allow.
    EXPECT_EQ(STATUS_SUCCESS, BthOpenChannel(x->BrbDevice, AVDTP_PSM, FALSE, x->Signalling));
    AvdtpUpdateLinkFeatures(x);
    // The media open works on the current endpoint, which is put into CONFIGURED by hand because
    // no remote configures it here. The open then takes it to OPEN, as checked below.
    x->CurrentSep = AvdtpFindLocalSep(x, AVDTP_SEID_SOURCE);
    AvdtpSetStreamState(x, x->CurrentSep, AVDTP_STATE_CONFIGURED);
    EXPECT_EQ(STATUS_SUCCESS, AvdtpOpenMediaChannel(x));
  });
  const auto opens = pc_->BrbsOf(BRB_L2CA_OPEN_CHANNEL);
  ASSERT_EQ(2u, opens.size());
  EXPECT_EQ(672, opens[0].Copy.BrbL2caOpenChannel.ConfigOut.Mtu.Preferred);  // before the update
  EXPECT_EQ(CFG_MTU, opens[0].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  EXPECT_EQ(GetParam().media_mtu, opens[1].Copy.BrbL2caOpenChannel.ConfigOut.Mtu.Preferred);
  // Only the media channel asks for a flush timeout; the signalling open above carries the MTU
  // flag alone.
  EXPECT_EQ(CFG_MTU | CFG_FLUSHTO, opens[1].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  EXPECT_EQ(GetParam().media_mtu, x->Media->OutMtu);
  // The update was made once on the shared context, yet the flag has to reach the device of each
  // role.
  EXPECT_EQ(GetParam().edr, A2dpGetDeviceContext(Device(Role::kSource))->Edr);
  EXPECT_EQ(GetParam().edr, A2dpGetDeviceContext(Device(Role::kSink))->Edr);
  EXPECT_EQ(AVDTP_STATE_OPEN, x->CurrentSep.load()->StreamState);
  EXPECT_TRUE(AvdtpIsMediaChannelOpen(x));
  EXPECT_TRUE(remote().is_open(Kind::kMedia));
}

// The 2 Mbit/s bit alone sets Edr but keeps 672; the larger MTU of 1021 needs the 3 Mbit/s bit.
INSTANTIATE_TEST_SUITE_P(Cases, LinkFeaturesTest,
                         testing::Values(FeatureCase{"NoEdr", 0, 672, FALSE},
                                         FeatureCase{"Edr2Only", LMP_EDR_ACL_2M, 672, TRUE},
                                         FeatureCase{"Edr3", LMP_EDR_ACL_2M | LMP_EDR_ACL_3M, 1021, TRUE}),
                         [](const testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, RadioInformationFailureMeansNoEdr) {
  Pair(true, false);  // a headset: the source-role node
  // The remote does offer EDR, so the 672 and the cleared flag below can only come from the failed
  // query.
  remote().identity().lmp_features = LMP_EDR_ACL_3M;
  stack().fail_radio_info(STATUS_DEVICE_NOT_CONNECTED);
  OnPlatform([&] { AvdtpUpdateLinkFeatures(context()); });
  stack().fail_radio_info(STATUS_SUCCESS);
  EXPECT_EQ(672, context()->L2cap->PreferredMtu.load());
  EXPECT_FALSE(A2dpGetDeviceContext(Device(Role::kSource))->Edr);
}

// The OS starts one node at a time: the sink role's first, which registers
// the server; the source role's node joins its context.
TEST_F(StreamTest, TwoRoleDevicesShareOneContextAndTheFirstCarriesTheServer) {
  Pair(true, true);
  A2dpContext* sink = RoleOf(Role::kSink);
  A2dpContext* source = RoleOf(Role::kSource);
  // Without this check two null pointers would pass the comparison that follows.
  ASSERT_NE(nullptr, sink->Signalling);
  EXPECT_EQ(sink->Signalling, source->Signalling);
  EXPECT_EQ(1, AvdtpQueueCount());
  AvdtpContext* x = context();
  EXPECT_EQ(Device(Role::kSink), x->BrbDevice);
  EXPECT_EQ(sink, x->SinkA2dp);
  EXPECT_EQ(source, x->SourceA2dp);
  EXPECT_EQ(1u, stack().server_count());
  // The channel record itself is registered as the server's context.
  EXPECT_EQ(x->Signalling, stack().server_context(kRemote, AVDTP_PSM));
}

TEST_F(StreamTest, WhenTheBrbDeviceLeavesTheServerAndRecordsMoveToTheOther) {
  Pair(true, true);
  AvdtpContext* x = context();
  PDEVICE_OBJECT sink = Device(Role::kSink), source = Device(Role::kSource);
  RemoteConnect();
  ASSERT_NE(nullptr, x->Signalling->ChannelHandle.load());
  reports_.take();

  // Takes away the node that carries the server and the requests while the other role still uses
  // the context. The context must outlive it under the same address, with its device and both
  // channel owners changed to the source node.
  pc_->world().remove(kRemote, Role::kSink);
  platform::run_until_idle();
  EXPECT_FALSE(pc_->world().has_node(kRemote, Role::kSink));
  EXPECT_EQ(x, RoleOf(Role::kSource)->Signalling);
  EXPECT_EQ(source, x->BrbDevice);
  EXPECT_EQ(source, x->Signalling->Owner.load());
  EXPECT_EQ(source, x->Media->Owner.load());
  EXPECT_EQ(nullptr, x->SinkA2dp);
  // Exactly one server, neither none nor two: the old registration is gone and a new one has been
  // made for the remaining device.
  EXPECT_EQ(1u, stack().server_count());
  EXPECT_EQ(x->Signalling, stack().server_context(kRemote, AVDTP_PSM));
  // The open channel is not carried over to the other device; it closes, and the remote has to
  // connect again.
  EXPECT_EQ(nullptr, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(0u, stack().open_channel_count());
  EXPECT_FALSE(remote().is_open(Kind::kSignalling));
  const auto reports = reports_.take();
  // The connect result still names the device that left, while the closed endpoint is reported for
  // the one that stays.
  EXPECT_TRUE(Contains(reports, Report(K::ConnectResult, sink, 0)));
  EXPECT_TRUE(Contains(reports, Report(K::EndpointClosed, source)));

  // The remaining device takes the remote's next connection.
  RemoteConnect();
  EXPECT_TRUE(remote().is_open(Kind::kSignalling));
  EXPECT_NE(nullptr, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(1, AvdtpQueueCount());

  // With its last device gone the context leaves the list and takes the server with it.
  pc_->world().remove(kRemote, Role::kSource);
  platform::run_until_idle();
  EXPECT_EQ(0, AvdtpQueueCount());
  EXPECT_EQ(0u, stack().server_count());
}

// A context whose device went (surprise removal marks it) is not joined
// by a node of the remote that starts afterwards.
TEST_F(StreamTest, RemovedContextIsNotFoundAgain) {
  Pair(false, true);
  // Marks the context as removed while its node still exists, so it is still listed when the next
  // node looks for one to join.
  OnPlatform([&] { AvdtpMarkRemoved(Device(Role::kSink)); });
  remote().identity().offers_audio_sink = true;  // its other service becomes known
  for (int32_t status : pc_->Pair()) ASSERT_EQ(STATUS_SUCCESS, status);
  ASSERT_NE(nullptr, RoleOf(Role::kSource));
  EXPECT_NE(RoleOf(Role::kSink)->Signalling, RoleOf(Role::kSource)->Signalling);
  // The removed context stays listed next to the new one until its own node goes.
  EXPECT_EQ(2, AvdtpQueueCount());
}

TEST_F(StreamTest, RemoteDroppingTheMediaChannelWhileStreamingClosesTheSourceStream) {
  Pair(true, false);
  AvdtpContext* x = context();
  PDEVICE_OBJECT source = Device(Role::kSource);
  RemoteConnect();
  // Configuring between the two connections makes the second one the media channel of this
  // endpoint.
  AvdtpLocalSep* sep = Configure(AVDTP_SEID_SOURCE);
  RemoteConnect();
  // Streaming is set directly, with no START command from the remote, and RenderActive by hand,
  // since nothing renders audio in this test.
  OnPlatform([&] { AvdtpSetStreamState(x, sep, AVDTP_STATE_STREAMING); });
  x->RenderActive = 1;
  EXPECT_TRUE(AvdtpIsSourceStreaming(source));
  EXPECT_EQ(source, AvdtpGetCurrentStreamDevice(x));
  reports_.take();

  platform::trace::Capture trace;
  remote().close(Kind::kMedia);
  platform::run_until_idle();
  EXPECT_EQ(AVDTP_STATE_IDLE, sep->StreamState);
  EXPECT_EQ(A2DP_STATE_IDLE, RoleOf(Role::kSource)->State.load());
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  EXPECT_EQ(0, x->Media->OutMtu);
  EXPECT_FALSE(AvdtpIsSourceStreaming(source));
  EXPECT_FALSE(trace.contains("close failed"));  // the stack's "not connected" is expected here
  // Only the stream ends here. Signalling stays up, and the exact list shows that no connect
  // result 0 is posted.
  EXPECT_EQ((std::vector<A2dpReport>{Report(K::EndpointClosed, source), Report(K::StreamIdle, source)}),
            reports_.take());
  EXPECT_NE(nullptr, x->Signalling->ChannelHandle.load());  // signalling stays
  EXPECT_TRUE(remote().is_open(Kind::kSignalling));
}

TEST_F(StreamTest, StreamStatesDriveTheRoleState) {
  Pair(true, false);
  AvdtpContext* x = context();
  AvdtpLocalSep* sep = AvdtpFindLocalSep(x, AVDTP_SEID_SOURCE);
  A2dpContext* role = RoleOf(Role::kSource);
  // Set by hand so that the last check can show that the way to idle clears it.
  role->ContentProtectionActive = true;
  struct Step {
    ULONG state;
    ULONG a2dp;
    std::vector<A2dpReport> reports;
  };
  PDEVICE_OBJECT d = Device(Role::kSource);
  // The steps run in order on one endpoint, each starting from the state the last one left.
  // CLOSING already takes the role to idle and posts StreamIdle, so the IDLE step that follows has
  // nothing left to report. Opening a source endpoint posts two reports, the connect result first.
  const Step steps[] = {
      {AVDTP_STATE_CONFIGURED, A2DP_STATE_CONFIGURED, {}},
      {AVDTP_STATE_OPEN, A2DP_STATE_OPEN, {Report(K::ConnectResult, d, 1), Report(K::EndpointOpened, d)}},
      {AVDTP_STATE_STREAMING, A2DP_STATE_STREAMING, {}},
      {AVDTP_STATE_STREAMING, A2DP_STATE_STREAMING, {}},  // no change, no effect
      {AVDTP_STATE_CLOSING, A2DP_STATE_IDLE, {Report(K::StreamIdle, d)}},
      {AVDTP_STATE_IDLE, A2DP_STATE_IDLE, {}},  // the role is idle already
  };
  reports_.take();
  for (const Step& step : steps) {
    // Taking the reports after every step keeps a late or doubled report from being counted for a
    // later state.
    OnPlatform([&] { AvdtpSetStreamState(x, sep, step.state); });
    EXPECT_EQ(step.state, sep->StreamState);
    EXPECT_EQ(step.a2dp, role->State.load()) << "state " << step.state;
    EXPECT_EQ(step.reports, reports_.take()) << "state " << step.state;
  }
  EXPECT_FALSE(role->ContentProtectionActive);
}

// The number of requests is how often active mode should be asked for from the given mode, none or
// once.
struct ModeCase {
  const char* name;
  BTH_LINK_MODE mode;
  size_t requests;
};

class LinkModeTest : public StreamTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(LinkModeTest, AsksForActiveModeOnlyWhenTheLinkIsNotActive) {
  Pair(true, false);
  RemoteConnect();  // the link is up
  remote().identity().acl_mode = GetParam().mode;
  // Drops the requests made while pairing and connecting, so that the counts below cover the one
  // check.
  pc_->Clear();
  OnPlatform([&] { AvdtpCheckLinkMode(Device(Role::kSource)); });
  // The mode is asked for in every case, even when nothing follows from the answer.
  EXPECT_EQ(1u, pc_->Count(BRB_ACL_GET_MODE));
  EXPECT_EQ(GetParam().requests, pc_->Count(BRB_ACL_ENTER_ACTIVE_MODE));
  if (GetParam().requests) {
    EXPECT_EQ(AclModeActive, remote().identity().acl_mode);
  }
}

// A link already on its way to active counts as active, and a disconnected one is left alone, so
// neither gets a request.
INSTANTIATE_TEST_SUITE_P(Cases, LinkModeTest,
                         testing::Values(ModeCase{"Sniff", AclModeSniff, 1}, ModeCase{"Hold", AclModeHold, 1},
                                         ModeCase{"Park", AclModeEnterPark, 1}, ModeCase{"Active", AclModeActive, 0},
                                         ModeCase{"EnteringActive", AclModeEnterActive, 0},
                                         ModeCase{"Disconnected", AclModeDisconnected, 0}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, ReceivedPacketsReachTheSignallingEngineOrTheSinkPath) {
  Pair(false, true);
  RemoteConnect();
  Configure(AVDTP_SEID_SINK);
  RemoteConnect();
  platform::trace::Capture trace;
  // The high four bits of 0x10 are the label 1 and the low four say single packet, command. The
  // answer repeats the label with message type 2, accept, which gives 0x12.
  ASSERT_TRUE(remote().send_on(Kind::kSignalling, {0x10, 0x01}));  // DISCOVER command, label 1
  ASSERT_TRUE(remote().send_on(Kind::kMedia, Bytes(20, 0x80)));
  platform::run_until_idle();
  const Bytes answer = remote().take(Kind::kSignalling).value_or(Bytes{});
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(0x12, answer[0]);  // label 1, single packet, accept
  EXPECT_EQ(AVDTP_DISCOVER, answer[1]);
  EXPECT_EQ(0u, remote().pending(Kind::kSignalling));
  EXPECT_TRUE(trace.contains("media packet of 20 octets"));  // the sink path had it (and dropped it: no codec yet)
  // Each channel has used up one receive, so ten again means that the chain queued a new one in
  // its place.
  EXPECT_EQ(10u, stack().queued_receives(context()->Signalling->ChannelHandle.load()));
  EXPECT_EQ(10u, stack().queued_receives(context()->Media->ChannelHandle.load()));
}

// Every allocation of the node's start, failed one at a time: the start
// fails, and once the node goes nothing is left, no context is listed and
// the stack holds no server of the PC's.
TEST_F(StreamTest, AllocationFailuresOfTheStartLeaveNothing) {
  // A fresh world that has not paired yet, so the first Pair in the loop performs the start under
  // test.
  pc_ = std::make_unique<stack_world::StackWorld>(false, true);
  // Counted before any node exists; each failed start has to come back to exactly this number.
  const size_t baseline = platform::pool::live_blocks_total();
  bool started = false;
  unsigned n = 1;
  // Run n fails the nth allocation. The first start that succeeds made fewer than n allocations
  // and ends the loop; 300 only bounds it should no start ever succeed.
  for (; n < 300 && !started; ++n) {
    {
      // The scope ends before the unpairing below, so the fault is aimed at the start alone and
      // not at the cleanup.
      platform::pool::FaultScope faults;
      platform::pool::fail_nth(n);
      const auto statuses = pc_->Pair();
      started = statuses.size() == 1 && NT_SUCCESS(statuses[0]);
    }
    // Leaves before n is counted up. With n at 11, ten starts have failed, which is the least the
    // check after the loop accepts.
    if (started) break;
    EXPECT_EQ(0, AvdtpQueueCount()) << "failing allocation " << n;
    EXPECT_EQ(0u, stack().server_count()) << "failing allocation " << n;
    pc_->world().unpair(kRemote);
    platform::run_until_idle();
    EXPECT_EQ(baseline, platform::pool::live_blocks_total()) << "failing allocation " << n << "\n"
                                                             << platform::pool::describe_live();
  }
  EXPECT_TRUE(started);
  EXPECT_GT(n, 10u);  // the records, SEPs, timers and transport each failed once
  EXPECT_EQ(1, AvdtpQueueCount());
}

TEST_F(StreamTest, FailedInitialisationIsReportedAndTheEntryUnlinked) {
  pc_ = std::make_unique<stack_world::StackWorld>(false, true);
  // The server's registration is refused after the context has been made, so the failure has to
  // undo work already done.
  stack().fail_requests(BRB_L2CA_REGISTER_SERVER, STATUS_INSUFFICIENT_RESOURCES);
  const auto failed = pc_->Pair();
  ASSERT_EQ(1u, failed.size());
  EXPECT_FALSE(NT_SUCCESS(failed[0]));
  EXPECT_EQ(nullptr, RoleOf(Role::kSink));  // the node has no driver
  EXPECT_EQ(0, AvdtpQueueCount());
  stack().fail_requests(BRB_L2CA_REGISTER_SERVER, STATUS_SUCCESS);
  // The failed node has to go first, so that the second Pair makes a new one and starts the driver
  // on it again.
  pc_->world().unpair(kRemote);
  const auto again = pc_->Pair();  // a later start builds a fresh context
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(STATUS_SUCCESS, again[0]);
  EXPECT_EQ(1, AvdtpQueueCount());
}

}  // namespace
