#include <gtest/gtest.h>

#include "tests/transport/transport_fixture.h"

namespace {

TEST_F(TransportTest, InitQueriesTheInterfaceAndRegistersTheServerWithSubmitBrbRequests) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  const auto brbs = stack_->brbs();
  ASSERT_EQ(2u, brbs.size());
  EXPECT_EQ(BRB_HCI_GET_LOCAL_BD_ADDR, brbs[0].Type);
  EXPECT_EQ(BRB_L2CA_REGISTER_SERVER, brbs[1].Type);
  for (const auto& brb : brbs) {
    EXPECT_EQ(STATUS_NOT_SUPPORTED, brb.PresetStatus);
    EXPECT_EQ(IRP_MJ_INTERNAL_DEVICE_CONTROL, brb.Major);
    EXPECT_EQ(IOCTL_INTERNAL_BTH_SUBMIT_BRB, brb.IoControlCode);
    EXPECT_EQ(2, brb.RemoveLockCount);  // the initial count and the request's hold
  }
  const auto& server = brbs[1].Copy.BrbL2caRegisterServer;
  EXPECT_EQ(0x001122334455ull, server.BtAddress);
  EXPECT_EQ(0x0019, server.PSM);
  EXPECT_EQ(0u, server.IndicationFlags);
  EXPECT_EQ(signalling_, stack_->server_context());
  EXPECT_EQ(fdo(), stack_->server_reference());
  EXPECT_EQ(0x0019, basic_->ServerPsm);
  EXPECT_EQ(672, basic_->PreferredMtu.load());
  EXPECT_EQ(0, std::strcmp("Phone", basic_->DeviceInfo->name));
  EXPECT_EQ(1, stack_->interface_references());
}

TEST_F(TransportTest, ReleaseUnregistersTheServerAndDropsTheInterface) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  Release();
  EXPECT_FALSE(stack_->server_registered());
  EXPECT_EQ(1u, stack_->count(BRB_L2CA_UNREGISTER_SERVER));
  EXPECT_EQ(0, stack_->interface_references());
  EXPECT_EQ(nullptr, basic_);
}

struct InitFailure {
  const char* name;
  void (*arrange)(fake_bth::FakeBthStack&);
  NTSTATUS expected;
};

class InitFailureTest : public TransportTest, public testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, FailsWithItsStatusAndHoldsNothing) {
  GetParam().arrange(*stack_);
  EXPECT_EQ(GetParam().expected, Init());
  EXPECT_EQ(nullptr, basic_->ProfileInterface);
  EXPECT_EQ(nullptr, basic_->DeviceInfo);
  EXPECT_EQ(3u, platform::pool::live_blocks(kTrackedTag));  // the two records and the context itself
  EXPECT_FALSE(stack_->server_registered());
  EXPECT_EQ(0, stack_->interface_references());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailureTest,
    testing::Values(
        InitFailure{"InterfaceRefused", [](fake_bth::FakeBthStack& s) { s.interface_status = STATUS_NOT_SUPPORTED; },
                    STATUS_INSUFFICIENT_RESOURCES},
        InitFailure{"LocalAddressFails",
                    [](fake_bth::FakeBthStack& s) { s.fail_brb(BRB_HCI_GET_LOCAL_BD_ADDR, STATUS_IO_TIMEOUT); },
                    STATUS_IO_TIMEOUT},
        InitFailure{"DeviceInfoShort", [](fake_bth::FakeBthStack& s) { s.device_info_length = 268; },
                    STATUS_UNSUCCESSFUL},
        InitFailure{"ServerRefused",
                    [](fake_bth::FakeBthStack& s) { s.fail_brb(BRB_L2CA_REGISTER_SERVER, STATUS_NO_MEMORY); },
                    STATUS_NO_MEMORY}),
    [](const testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, OpenOffersTheMtuRangesAndKeepsTenReceivesQueued) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  const auto opens = stack_->brbs_of(BRB_L2CA_OPEN_CHANNEL);
  ASSERT_EQ(1u, opens.size());
  const auto& open = opens[0].Copy.BrbL2caOpenChannel;
  EXPECT_EQ(0x001122334455ull, open.BtAddress);
  EXPECT_EQ(0x0019, open.Psm);
  EXPECT_EQ(CFG_MTU | CFG_FLUSHTO, open.ConfigOut.Flags);
  EXPECT_EQ(48, open.ConfigOut.Mtu.Min);
  EXPECT_EQ(672, open.ConfigOut.Mtu.Preferred);
  EXPECT_EQ(1024, open.ConfigOut.Mtu.Max);
  EXPECT_EQ(2, open.ConfigOut.FlushTO.Min);
  EXPECT_EQ(200, open.ConfigOut.FlushTO.Preferred);
  EXPECT_EQ(2047, open.ConfigOut.FlushTO.Max);
  EXPECT_EQ(CFG_MTU, open.ConfigIn.Flags);
  EXPECT_EQ(1024, open.ConfigIn.Mtu.Preferred);
  EXPECT_EQ(CALLBACK_DISCONNECT, open.CallbackFlags);
  EXPECT_EQ(media_, open.CallbackContext);
  EXPECT_EQ(10, open.IncomingQueueDepth);
  ASSERT_NE(nullptr, media_->ChannelHandle.load());
  EXPECT_EQ(672, media_->OutMtu);
  EXPECT_EQ(1021, media_->InMtu);  // the remote's limit below our 1024
  EXPECT_EQ(10u, stack_->waiting_receives(media_->ChannelHandle));
  for (const auto& receive : stack_->brbs_of(BRB_L2CA_ACL_TRANSFER)) {
    EXPECT_EQ(ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, receive.Copy.BrbL2caAclTransfer.TransferFlags);
    EXPECT_EQ(1021u, receive.Copy.BrbL2caAclTransfer.BufferSize);
  }
  Close(media_);
  EXPECT_EQ(nullptr, media_->ChannelHandle.load());
  EXPECT_EQ(0, media_->OutMtu);
  EXPECT_EQ(0, media_->InMtu);
  EXPECT_TRUE(stack_->open_channels().empty());
}

TEST_F(TransportTest, OpenOfAnOpenChannelDoesNothing) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  EXPECT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  EXPECT_EQ(1u, stack_->count(BRB_L2CA_OPEN_CHANNEL));
  EXPECT_EQ(CFG_MTU, stack_->brbs_of(BRB_L2CA_OPEN_CHANNEL)[0].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  Close(signalling_);
}

struct OpenRefusal {
  const char* name;
  USHORT response;
  NTSTATUS expected;
};

class OpenRefusalTest : public TransportTest, public testing::WithParamInterface<OpenRefusal> {};

TEST_P(OpenRefusalTest, MapsTheRemotesAnswer) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  stack_->open_response = GetParam().response;
  EXPECT_EQ(GetParam().expected, Open(signalling_, false));
  EXPECT_EQ(nullptr, signalling_->ChannelHandle.load());
  EXPECT_FALSE(signalling_->Busy.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenRefusalTest,
                         testing::Values(OpenRefusal{"SecurityBlock", CONNECT_RSP_RESULT_SECURITY_BLOCK,
                                                     STATUS_ACCESS_DENIED},
                                         OpenRefusal{"NoResources", CONNECT_RSP_RESULT_NO_RESOURCES,
                                                     STATUS_NO_SUCH_DEVICE}),
                         [](const testing::TestParamInfo<OpenRefusal>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, SendAboveTheOutgoingMtuFailsAndSendsNothing) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  const Bytes packet(673, 0x5A);
  NTSTATUS sync = STATUS_SUCCESS, async = STATUS_SUCCESS;
  OnPlatform([&] {
    sync = BthSend(fdo(), signalling_, packet.data(), 673, TRUE);
    async = BthSend(fdo(), signalling_, packet.data(), 673, FALSE);
  });
  EXPECT_EQ(STATUS_INVALID_PARAMETER, sync);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, async);
  const size_t receives = stack_->count(BRB_L2CA_ACL_TRANSFER);
  EXPECT_EQ(10u, receives);  // only the receive chain
  EXPECT_TRUE(stack_->channel(signalling_->ChannelHandle).Sent.empty());
  Close(signalling_);
}

TEST_F(TransportTest, SendsCarryTheBytesSynchronousOrCopied) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  Bytes first = {0x00, 0x01};        // DISCOVER command, label 0
  Bytes second(672, 0x33);           // exactly the outgoing MTU
  NTSTATUS sync = STATUS_UNSUCCESSFUL, async = STATUS_UNSUCCESSFUL;
  OnPlatform([&] {
    sync = BthSend(fdo(), signalling_, first.data(), 2, TRUE);
    async = BthSend(fdo(), signalling_, second.data(), 672, FALSE);
    second.assign(672, 0);  // the asynchronous send took its own copy
  });
  EXPECT_EQ(STATUS_SUCCESS, sync);
  EXPECT_TRUE(NT_SUCCESS(async));
  const auto sent = stack_->channel(signalling_->ChannelHandle).Sent;
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ((Bytes{0x00, 0x01}), sent[0]);
  EXPECT_EQ(Bytes(672, 0x33), sent[1]);
  Close(signalling_);
}

TEST_F(TransportTest, ReleaseWaitsForTransfersInFlight) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  stack_->delay_brb(BRB_L2CA_ACL_TRANSFER, platform::ms(40));
  const Bytes packet(100, 0x80);
  int64_t released_at = -1;
  OnPlatform([&] {
    EXPECT_EQ(STATUS_PENDING, BthSend(fdo(), media_, packet.data(), 100, FALSE));
    // The media channel closes first, as the context's release does; the
    // send is still in flight.
    BthCloseChannel(fdo(), media_);
    BthBasicContextRelease(fdo(), &basic_);
    released_at = platform::now_ns();
  });
  EXPECT_EQ(platform::ms(40), released_at);
  EXPECT_EQ(nullptr, basic_);
}

TEST_F(TransportTest, ReceivesLongerThanTheBufferOrTheMtuAreDropped) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  L2CAP_CHANNEL_HANDLE handle = media_->ChannelHandle;
  platform::trace::Capture trace;
  EXPECT_TRUE(stack_->remote_send(handle, Bytes(16, 0x80), 1025));  // above the buffer
  EXPECT_TRUE(stack_->remote_send(handle, Bytes(16, 0x80), 1022));  // above the incoming MTU of 1021
  platform::run_until_idle();
  EXPECT_EQ(2u, trace.count("dropped"));
  EXPECT_FALSE(trace.contains("without a context"));  // nothing reached the receive path
  EXPECT_EQ(10u, stack_->waiting_receives(handle));   // the chain goes on
  EXPECT_TRUE(stack_->remote_send(handle, Bytes(1021, 0x80)));
  platform::run_until_idle();
  EXPECT_EQ(1u, trace.count("without a context"));    // a packet at the MTU is passed on
  Close(media_);
}

TEST_F(TransportTest, RequestsAreNotSentWhileTheDeviceIsBeingRemoved) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  const size_t before = stack_->brbs().size();
  __atomic_store_n(&device_->context()->RemoveLock->Removed, TRUE, __ATOMIC_RELEASE);
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Open(signalling_, false));
  NTSTATUS mode = STATUS_SUCCESS;
  BTH_LINK_MODE link = AclModeSniff;
  OnPlatform([&] { mode = BthQueryAclMode(fdo(), basic_, &link); });
  EXPECT_EQ(STATUS_DELETE_PENDING, mode);
  EXPECT_EQ(before, stack_->brbs().size());
  __atomic_store_n(&device_->context()->RemoveLock->Removed, FALSE, __ATOMIC_RELEASE);
}

TEST_F(TransportTest, CloseOfAChannelTheRemoteDroppedIsQuiet) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  L2CAP_CHANNEL_HANDLE handle = signalling_->ChannelHandle;
  // Marks the channel dropped without an indication to act on.
  signalling_->Owner = nullptr;
  stack_->remote_disconnect(handle);
  signalling_->Owner = fdo();
  platform::trace::Capture trace;
  Close(signalling_);
  EXPECT_FALSE(trace.contains("close failed"));
  EXPECT_EQ(nullptr, signalling_->ChannelHandle.load());
  EXPECT_EQ(0u, stack_->waiting_receives(handle));
}

TEST_F(TransportTest, AllocationFailuresOfAnOpenLeaveNothingBehind) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  const size_t irps = platform::pool::live_blocks(PoolTag("Irp "));
  platform::pool::FaultScope faults;
  for (unsigned n = 1; n <= 45; ++n) {
    platform::pool::fail_nth(n);
    Open(signalling_, false);
    platform::pool::clear_faults();
    if (signalling_->ChannelHandle) Close(signalling_);
    platform::run_until_idle();
    EXPECT_EQ(irps, platform::pool::live_blocks(PoolTag("Irp "))) << "failing allocation " << n;
    EXPECT_FALSE(signalling_->Busy.load());
  }
}

}  // namespace
