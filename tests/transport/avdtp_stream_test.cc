#include <gtest/gtest.h>

#include "tests/support/report_log.h"
#include "tests/transport/stream_fixture.h"

namespace {

using K = A2dpReportKind;

TEST_F(StreamTest, RemoteOpensSignallingThenMediaAndASecondMediaIsRefused) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  AvdtpContext* x = context();
  EXPECT_EQ(sink_->fdo(), x->BrbDevice);
  EXPECT_EQ(AVDTP_LOCAL_SEP_COUNT, x->LocalSepCount);

  L2CAP_CHANNEL_HANDLE signalling = RemoteConnect(*sink_stack_);
  EXPECT_EQ(0, sink_stack_->channel(signalling).Response);
  EXPECT_EQ(signalling, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  EXPECT_EQ(1, x->DiscoverTimer.Armed.load());
  EXPECT_EQ(kRemote, sink_stack_->radio_info_address());  // link features read on acceptance

  AvdtpLocalSep* sep = Configure(AVDTP_SEID_SINK);
  reports_.take();
  L2CAP_CHANNEL_HANDLE media = RemoteConnect(*sink_stack_);
  EXPECT_EQ(0, sink_stack_->channel(media).Response);
  EXPECT_EQ(media, x->Media->ChannelHandle.load());
  EXPECT_EQ(AVDTP_STATE_OPEN, sep->StreamState);
  EXPECT_EQ(A2DP_STATE_OPEN, sink_->a2dp()->State.load());
  EXPECT_EQ(std::vector<A2dpReport>{Report(K::ConnectResult, sink_->fdo(), 1)}, reports_.take());
  EXPECT_EQ(10u, sink_stack_->waiting_receives(media));

  L2CAP_CHANNEL_HANDLE third = RemoteConnect(*sink_stack_);
  EXPECT_EQ(CONNECT_RSP_RESULT_NO_RESOURCES, sink_stack_->channel(third).Response);
  EXPECT_FALSE(sink_stack_->channel(third).Open);
  EXPECT_EQ(media, x->Media->ChannelHandle.load());
  EXPECT_EQ(signalling, x->Signalling->ChannelHandle.load());

  OnPlatform([&] { AvdtpCloseChannels(sink_->fdo(), x); });
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  EXPECT_EQ(nullptr, x->Signalling->ChannelHandle.load());
  EXPECT_TRUE(sink_stack_->open_channels().empty());
  EXPECT_EQ((std::vector<A2dpReport>{Report(K::ConnectResult, sink_->fdo(), 0), Report(K::StreamIdle, sink_->fdo())}),
            reports_.take());
}

TEST_F(StreamTest, SilentRemoteGetsDiscoverAfterSixSecondsAndTeardownNineSecondsLater) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  L2CAP_CHANNEL_HANDLE signalling = RemoteConnect(*sink_stack_);
  platform::advance(platform::ms(5999));
  EXPECT_TRUE(sink_stack_->channel(signalling).Sent.empty());
  platform::advance(platform::ms(1));
  const auto sent = sink_stack_->channel(signalling).Sent;
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(2u, sent[0].size());
  EXPECT_EQ(0x00, sent[0][0] & 0x0F);  // single packet, command
  EXPECT_EQ(AVDTP_DISCOVER, sent[0][1]);
  EXPECT_EQ(0, context()->DiscoverTimer.Armed.load());
  EXPECT_EQ(1, context()->ResponseTimer.Armed.load());
  reports_.take();

  platform::advance(platform::ms(8999));
  EXPECT_TRUE(reports_.take().empty());
  EXPECT_EQ(signalling, context()->Signalling->ChannelHandle.load());
  platform::advance(platform::ms(1));
  const auto reports = reports_.take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(Report(K::PostStatus, sink_->fdo(), A2DP_STATUS_NO_RESPONSE), reports[0]);
  EXPECT_EQ(A2DP_STATUS_NO_RESPONSE, context()->TeardownReason.load());
  EXPECT_EQ(nullptr, context()->Signalling->ChannelHandle.load());  // nothing to abort: the channels close
  EXPECT_TRUE(sink_stack_->open_channels().empty());
}

struct FeatureCase {
  const char* name;
  ULONGLONG features;
  USHORT media_mtu;
  BOOLEAN edr;
};

class LinkFeaturesTest : public StreamTest, public testing::WithParamInterface<FeatureCase> {};

TEST_P(LinkFeaturesTest, ChannelsOpenedAfterTheUpdateOfferItsMtu) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  AvdtpContext* x = context();
  source_stack_->lmp_features = GetParam().features;
  OnPlatform([&] {
    EXPECT_EQ(STATUS_SUCCESS, BthOpenChannel(x->BrbDevice, AVDTP_PSM, FALSE, x->Signalling));
    AvdtpUpdateLinkFeatures(x);
    x->CurrentSep = AvdtpFindLocalSep(x, AVDTP_SEID_SOURCE);
    AvdtpSetStreamState(x, x->CurrentSep, AVDTP_STATE_CONFIGURED);
    EXPECT_EQ(STATUS_SUCCESS, AvdtpOpenMediaChannel(x));
  });
  const auto opens = source_stack_->brbs_of(BRB_L2CA_OPEN_CHANNEL);
  ASSERT_EQ(2u, opens.size());
  EXPECT_EQ(672, opens[0].Copy.BrbL2caOpenChannel.ConfigOut.Mtu.Preferred);  // before the update
  EXPECT_EQ(CFG_MTU, opens[0].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  EXPECT_EQ(GetParam().media_mtu, opens[1].Copy.BrbL2caOpenChannel.ConfigOut.Mtu.Preferred);
  EXPECT_EQ(CFG_MTU | CFG_FLUSHTO, opens[1].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  EXPECT_EQ(GetParam().media_mtu, x->Media->OutMtu);
  EXPECT_EQ(GetParam().edr, source_->context()->Edr);
  EXPECT_EQ(GetParam().edr, sink_->context()->Edr);
  EXPECT_EQ(AVDTP_STATE_OPEN, x->CurrentSep.load()->StreamState);
  EXPECT_TRUE(AvdtpIsMediaChannelOpen(x));
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkFeaturesTest,
                         testing::Values(FeatureCase{"NoEdr", 0, 672, FALSE},
                                         FeatureCase{"Edr2Only", LMP_EDR_ACL_2M, 672, TRUE},
                                         FeatureCase{"Edr3", LMP_EDR_ACL_2M | LMP_EDR_ACL_3M, 1021, TRUE}),
                         [](const testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, RadioInformationFailureMeansNoEdr) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  source_stack_->lmp_features = LMP_EDR_ACL_3M;
  source_stack_->radio_info_status = STATUS_DEVICE_NOT_CONNECTED;
  OnPlatform([&] { AvdtpUpdateLinkFeatures(context()); });
  EXPECT_EQ(672, context()->L2cap->PreferredMtu.load());
  EXPECT_FALSE(source_->context()->Edr);
}

struct ThreadResult {
  RoleDevice* device;
  NTSTATUS status;
  int64_t returned_at;
  StreamTest* test;
};

void AttachLater(PVOID data) {
  auto* r = static_cast<ThreadResult*>(data);
  LARGE_INTEGER delay = RelativeMs(10);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  r->status =
      AvdtpInitEx(r->device->fdo(), kRemote, r->device->a2dp(), r->device->sink_role(), &r->device->a2dp()->Signalling);
  r->returned_at = platform::now_ns();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(StreamTest, TwoRoleDevicesShareOneContextAndTheSecondWaitsForTheFirstsInit) {
  sink_stack_->delay_brb(BRB_L2CA_REGISTER_SERVER, platform::ms(50));
  ThreadResult second{source_.get(), STATUS_UNSUCCESSFUL, -1, this};
  NTSTATUS first = STATUS_UNSUCCESSFUL;
  OnPlatform([&] {
    HANDLE thread = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, AttachLater, &second));
    first = AvdtpInitEx(sink_->fdo(), kRemote, sink_->a2dp(), TRUE, &sink_->a2dp()->Signalling);
    ZwWaitForSingleObject(thread, FALSE, nullptr);
    ZwClose(thread);
  });
  EXPECT_EQ(STATUS_SUCCESS, first);
  EXPECT_EQ(STATUS_SUCCESS, second.status);
  EXPECT_EQ(platform::ms(50), second.returned_at);  // not at 10 ms, when it found the context
  ASSERT_NE(nullptr, sink_->a2dp()->Signalling);
  EXPECT_EQ(sink_->a2dp()->Signalling, source_->a2dp()->Signalling);
  EXPECT_EQ(1, AvdtpQueueCount());
  AvdtpContext* x = context();
  EXPECT_EQ(sink_->fdo(), x->BrbDevice);
  EXPECT_EQ(sink_->a2dp(), x->SinkA2dp);
  EXPECT_EQ(source_->a2dp(), x->SourceA2dp);
  EXPECT_EQ(1u, sink_stack_->count(BRB_L2CA_REGISTER_SERVER));
  EXPECT_EQ(0u, source_stack_->count(BRB_L2CA_REGISTER_SERVER));
}

TEST_F(StreamTest, WhenTheBrbDeviceLeavesTheServerAndRecordsMoveToTheOther) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  AvdtpContext* x = context();
  L2CAP_CHANNEL_HANDLE signalling = RemoteConnect(*sink_stack_);
  ASSERT_EQ(signalling, x->Signalling->ChannelHandle.load());
  reports_.take();

  sink_->StopThread();
  Detach(*sink_);
  EXPECT_EQ(nullptr, sink_->a2dp()->Signalling);
  EXPECT_EQ(x, source_->a2dp()->Signalling);
  EXPECT_EQ(source_->fdo(), x->BrbDevice);
  EXPECT_EQ(source_->fdo(), x->Signalling->Owner.load());
  EXPECT_EQ(source_->fdo(), x->Media->Owner.load());
  EXPECT_EQ(nullptr, x->SinkA2dp);
  EXPECT_FALSE(sink_stack_->server_registered());
  EXPECT_TRUE(source_stack_->server_registered());
  EXPECT_EQ(x->Signalling, source_stack_->server_context());
  EXPECT_EQ(nullptr, x->Signalling->ChannelHandle.load());
  EXPECT_TRUE(sink_stack_->open_channels().empty());
  EXPECT_EQ(
      (std::vector<A2dpReport>{Report(K::ConnectResult, sink_->fdo(), 0), Report(K::EndpointClosed, source_->fdo())}),
      reports_.take());

  // The remaining device takes the remote's next connection.
  L2CAP_CHANNEL_HANDLE again = RemoteConnect(*source_stack_);
  EXPECT_EQ(0, source_stack_->channel(again).Response);
  EXPECT_EQ(again, x->Signalling->ChannelHandle.load());
  EXPECT_EQ(1, AvdtpQueueCount());

  source_->StopThread();
  Detach(*source_);
  EXPECT_EQ(0, AvdtpQueueCount());
  EXPECT_FALSE(source_stack_->server_registered());
}

TEST_F(StreamTest, RemovedContextIsNotFoundAgain) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  AvdtpMarkRemoved(sink_->fdo());
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  EXPECT_NE(sink_->a2dp()->Signalling, source_->a2dp()->Signalling);
  EXPECT_EQ(2, AvdtpQueueCount());
}

TEST_F(StreamTest, RemoteDroppingTheMediaChannelWhileStreamingClosesTheSourceStream) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  AvdtpContext* x = context();
  RemoteConnect(*source_stack_);
  AvdtpLocalSep* sep = Configure(AVDTP_SEID_SOURCE);
  L2CAP_CHANNEL_HANDLE media = RemoteConnect(*source_stack_);
  AvdtpSetStreamState(x, sep, AVDTP_STATE_STREAMING);
  x->RenderActive = 1;
  EXPECT_TRUE(AvdtpIsSourceStreaming(source_->fdo()));
  EXPECT_EQ(source_->fdo(), AvdtpGetCurrentStreamDevice(x));
  reports_.take();

  platform::trace::Capture trace;
  source_stack_->remote_disconnect(media);
  platform::run_until_idle();
  EXPECT_EQ(AVDTP_STATE_IDLE, sep->StreamState);
  EXPECT_EQ(A2DP_STATE_IDLE, source_->a2dp()->State.load());
  EXPECT_EQ(nullptr, x->Media->ChannelHandle.load());
  EXPECT_EQ(0, x->Media->OutMtu);
  EXPECT_FALSE(AvdtpIsSourceStreaming(source_->fdo()));
  EXPECT_FALSE(trace.contains("close failed"));  // the stack's "not connected" is expected here
  EXPECT_EQ((std::vector<A2dpReport>{Report(K::EndpointClosed, source_->fdo()), Report(K::StreamIdle, source_->fdo())}),
            reports_.take());
  EXPECT_NE(nullptr, x->Signalling->ChannelHandle.load());  // signalling stays
}

TEST_F(StreamTest, StreamStatesDriveTheRoleState) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  AvdtpContext* x = context();
  AvdtpLocalSep* sep = AvdtpFindLocalSep(x, AVDTP_SEID_SOURCE);
  source_->a2dp()->ContentProtectionActive = true;
  struct Step {
    ULONG state;
    ULONG a2dp;
    std::vector<A2dpReport> reports;
  };
  PDEVICE_OBJECT d = source_->fdo();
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
    AvdtpSetStreamState(x, sep, step.state);
    EXPECT_EQ(step.state, sep->StreamState);
    EXPECT_EQ(step.a2dp, source_->a2dp()->State.load()) << "state " << step.state;
    EXPECT_EQ(step.reports, reports_.take()) << "state " << step.state;
  }
  EXPECT_FALSE(source_->a2dp()->ContentProtectionActive);
}

struct ModeCase {
  const char* name;
  BTH_LINK_MODE mode;
  size_t requests;
};

class LinkModeTest : public StreamTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(LinkModeTest, AsksForActiveModeOnlyWhenTheLinkIsNotActive) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*source_));
  source_stack_->acl_mode = GetParam().mode;
  OnPlatform([&] { AvdtpCheckLinkMode(source_->fdo()); });
  EXPECT_EQ(1u, source_stack_->count(BRB_ACL_GET_MODE));
  EXPECT_EQ(GetParam().requests, source_stack_->count(BRB_ACL_ENTER_ACTIVE_MODE));
  if (GetParam().requests) {
    EXPECT_EQ(AclModeActive, source_stack_->acl_mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkModeTest,
                         testing::Values(ModeCase{"Sniff", AclModeSniff, 1}, ModeCase{"Hold", AclModeHold, 1},
                                         ModeCase{"Park", AclModeEnterPark, 1}, ModeCase{"Active", AclModeActive, 0},
                                         ModeCase{"EnteringActive", AclModeEnterActive, 0},
                                         ModeCase{"Disconnected", AclModeDisconnected, 0}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, ReceivedPacketsReachTheSignallingEngineOrTheSinkPath) {
  ASSERT_EQ(STATUS_SUCCESS, Attach(*sink_));
  L2CAP_CHANNEL_HANDLE signalling = RemoteConnect(*sink_stack_);
  Configure(AVDTP_SEID_SINK);
  L2CAP_CHANNEL_HANDLE media = RemoteConnect(*sink_stack_);
  platform::trace::Capture trace;
  ASSERT_TRUE(sink_stack_->remote_send(signalling, {0x10, 0x01}));  // DISCOVER command, label 1
  ASSERT_TRUE(sink_stack_->remote_send(media, Bytes(20, 0x80)));
  platform::run_until_idle();
  const auto answers = sink_stack_->channel(signalling).Sent;
  ASSERT_EQ(1u, answers.size());
  ASSERT_GE(answers[0].size(), 2u);
  EXPECT_EQ(0x12, answers[0][0]);  // label 1, single packet, accept
  EXPECT_EQ(AVDTP_DISCOVER, answers[0][1]);
  EXPECT_TRUE(trace.contains("media packet of 20 octets"));  // the sink path had it (and dropped it: no codec yet)
  EXPECT_EQ(10u, sink_stack_->waiting_receives(signalling));
  EXPECT_EQ(10u, sink_stack_->waiting_receives(media));
}

TEST_F(StreamTest, AllocationFailuresOfTheContextLeaveNothing) {
  const size_t baseline = platform::pool::live_blocks_total();
  platform::pool::FaultScope faults;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  unsigned n = 1;
  for (; n < 200 && !NT_SUCCESS(status); ++n) {
    platform::pool::fail_nth(n);
    status = Attach(*sink_);
    platform::pool::clear_faults();
    if (NT_SUCCESS(status)) break;
    EXPECT_EQ(nullptr, sink_->a2dp()->Signalling) << "failing allocation " << n;
    EXPECT_EQ(0, AvdtpQueueCount()) << "failing allocation " << n;
    EXPECT_EQ(baseline, platform::pool::live_blocks_total()) << "failing allocation " << n;
    EXPECT_FALSE(sink_stack_->server_registered()) << "failing allocation " << n;
  }
  EXPECT_TRUE(NT_SUCCESS(status));
  EXPECT_GT(n, 10u);  // the records, SEPs, timers and transport each failed once
}

TEST_F(StreamTest, FailedInitialisationIsReportedAndTheEntryUnlinked) {
  sink_stack_->fail_brb(BRB_L2CA_REGISTER_SERVER, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Attach(*sink_));
  EXPECT_EQ(nullptr, sink_->a2dp()->Signalling);
  EXPECT_EQ(0, AvdtpQueueCount());
  sink_stack_->fail_brb(BRB_L2CA_REGISTER_SERVER, STATUS_SUCCESS);
  EXPECT_EQ(STATUS_SUCCESS, Attach(*sink_));  // a later start builds a fresh context
  EXPECT_EQ(1, AvdtpQueueCount());
}

}  // namespace
