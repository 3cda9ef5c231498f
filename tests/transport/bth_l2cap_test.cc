/*
 * Tests the L2CAP transport on a context of its own, next to the one the driver made for the same
 * device, with a separate PSM to tell their servers apart. Init comes first: it takes the profile
 * interface, reads the addresses and names and registers the server. Channels are then opened,
 * used and closed, and the release gives everything back. The requests recorded by the simulated
 * stack show what was sent, while its counts of references, receives and live blocks show what is
 * still held. Faults are set on the stack, the allocator or the remove lock, and what is left
 * afterwards is compared with the state before.
 */
#include <gtest/gtest.h>

#include "tests/transport/transport_fixture.h"

namespace {

TEST_F(TransportTest, InitQueriesTheInterfaceAndRegistersTheServerWithSubmitBrbRequests) {
  const int references = stack().interface_references();  // the driver's own context holds one
  ASSERT_EQ(STATUS_SUCCESS, Init());
  const auto brbs = pc_->Brbs();
  // Exactly two requests, in this order: the local address is read before the server is
  // registered.
  ASSERT_EQ(2u, brbs.size());
  EXPECT_EQ(BRB_HCI_GET_LOCAL_BD_ADDR, brbs[0].Type);
  EXPECT_EQ(BRB_L2CA_REGISTER_SERVER, brbs[1].Type);
  for (const auto& brb : brbs) {
    // The status each request carried when it was sent, before the stack answered it.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, brb.PresetStatus);
    EXPECT_EQ(2, brb.RemoveLockCount);  // the initial count and the request's hold
    // The request is sized by the driver's own device object, although it is recorded at the
    // physical one below it.
    EXPECT_EQ(fdo()->StackSize, brb.StackCount);
    EXPECT_EQ(pc_->Pdo(Role::kSink), brb.Pdo);
  }
  const auto& server = brbs[1].Copy.BrbL2caRegisterServer;
  EXPECT_EQ(stack_world::kRemote, server.BtAddress);
  EXPECT_EQ(kTestPsm, server.PSM);
  EXPECT_EQ(0u, server.IndicationFlags);
  EXPECT_EQ(fdo(), server.ReferenceObject);
  // The signalling record is what the stack keeps for this PSM.
  EXPECT_EQ(signalling_, stack().server_context(stack_world::kRemote, kTestPsm));
  EXPECT_EQ(kTestPsm, basic_->ServerPsm);
  EXPECT_EQ(672, basic_->PreferredMtu.load());
  EXPECT_EQ(0, std::strcmp("Phone", basic_->DeviceInfo->name));
  EXPECT_EQ(references + 1, stack().interface_references());
}

TEST_F(TransportTest, ReleaseUnregistersTheServerAndDropsTheInterface) {
  // Taken before Init, so equality at the end means that the one reference added by Init was
  // dropped and the driver's own was left alone.
  const int references = stack().interface_references();
  ASSERT_EQ(STATUS_SUCCESS, Init());
  Release();
  EXPECT_EQ(nullptr, stack().server_context(stack_world::kRemote, kTestPsm));
  EXPECT_NE(nullptr, stack().server_context(stack_world::kRemote, 0x0019));  // the driver's own stays
  EXPECT_EQ(1u, pc_->Count(BRB_L2CA_UNREGISTER_SERVER));
  EXPECT_EQ(references, stack().interface_references());
  // The release takes the address of the pointer and clears it, so the context cannot be reached
  // through it again.
  EXPECT_EQ(nullptr, basic_);
}

// One way for Init to fail: how the stack is set up for it, and the status that must come out.
struct InitFailure {
  const char* name;
  void (*arrange)(platform::bth::HostStack&);
  NTSTATUS expected;
};

class InitFailureTest : public TransportTest, public testing::WithParamInterface<InitFailure> {
 protected:
  // Lifts the four faults the cases can set before the fixture tears down, since the stack is
  // still in use there.
  void TearDown() override {
    stack().refuse_interface(STATUS_SUCCESS);
    stack().fail_requests(BRB_HCI_GET_LOCAL_BD_ADDR, STATUS_SUCCESS);
    stack().fail_requests(BRB_L2CA_REGISTER_SERVER, STATUS_SUCCESS);
    stack().set_device_info_length(sizeof(BTH_DEVICE_INFO));
    TransportTest::TearDown();
  }
};

TEST_P(InitFailureTest, FailsWithItsStatusAndHoldsNothing) {
  const int references = stack().interface_references();
  const size_t tracked = platform::pool::live_blocks(kTrackedTag);
  GetParam().arrange(stack());
  EXPECT_EQ(GetParam().expected, Init());
  // A failed Init gives up the interface and the device information but leaves the context to its
  // owner, so basic_ is still valid here.
  EXPECT_EQ(nullptr, basic_->ProfileInterface);
  EXPECT_EQ(nullptr, basic_->DeviceInfo);
  EXPECT_EQ(tracked + 3, platform::pool::live_blocks(kTrackedTag));  // the two records and the context itself
  EXPECT_EQ(nullptr, stack().server_context(stack_world::kRemote, kTestPsm));
  EXPECT_EQ(references, stack().interface_references());
}

// A refused interface is reported as a lack of resources whatever the stack said, while a failed
// address query or registration passes its own status through. A short device information has no
// failure status from the stack and becomes STATUS_UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailureTest,
    testing::Values(
        InitFailure{"InterfaceRefused", [](platform::bth::HostStack& s) { s.refuse_interface(STATUS_NOT_SUPPORTED); },
                    STATUS_INSUFFICIENT_RESOURCES},
        InitFailure{"LocalAddressFails",
                    [](platform::bth::HostStack& s) { s.fail_requests(BRB_HCI_GET_LOCAL_BD_ADDR, STATUS_IO_TIMEOUT); },
                    STATUS_IO_TIMEOUT},
        InitFailure{"DeviceInfoShort", [](platform::bth::HostStack& s) { s.set_device_info_length(268); },
                    STATUS_UNSUCCESSFUL},
        InitFailure{"ServerRefused",
                    [](platform::bth::HostStack& s) { s.fail_requests(BRB_L2CA_REGISTER_SERVER, STATUS_NO_MEMORY); },
                    STATUS_NO_MEMORY}),
    [](const testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, OpenOffersTheMtuRangesAndKeepsTenReceivesQueued) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  // The second argument marks a media channel; it adds the flush timeout to the outgoing
  // configuration.
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  const auto opens = pc_->BrbsOf(BRB_L2CA_OPEN_CHANNEL);
  ASSERT_EQ(1u, opens.size());
  const auto& open = opens[0].Copy.BrbL2caOpenChannel;
  EXPECT_EQ(stack_world::kRemote, open.BtAddress);
  EXPECT_EQ(kTestPsm, open.Psm);
  EXPECT_EQ(CFG_MTU | CFG_FLUSHTO, open.ConfigOut.Flags);
  EXPECT_EQ(48, open.ConfigOut.Mtu.Min);
  EXPECT_EQ(672, open.ConfigOut.Mtu.Preferred);
  EXPECT_EQ(1024, open.ConfigOut.Mtu.Max);
  EXPECT_EQ(2, open.ConfigOut.FlushTO.Min);
  EXPECT_EQ(200, open.ConfigOut.FlushTO.Preferred);
  EXPECT_EQ(2047, open.ConfigOut.FlushTO.Max);
  // The incoming side sets an MTU only, and its preferred 1024 becomes InMtu below. Outgoing, the
  // preferred 672 becomes OutMtu, well inside the range of 48 to 1024.
  EXPECT_EQ(CFG_MTU, open.ConfigIn.Flags);
  EXPECT_EQ(1024, open.ConfigIn.Mtu.Preferred);
  EXPECT_EQ(CALLBACK_DISCONNECT, open.CallbackFlags);
  EXPECT_EQ(media_, open.CallbackContext);
  EXPECT_EQ(10, open.IncomingQueueDepth);
  ASSERT_NE(nullptr, media_->ChannelHandle.load());
  EXPECT_TRUE(remote().is_open(Kind::kSignalling));  // the remote's first channel
  EXPECT_EQ(672, media_->OutMtu);
  EXPECT_EQ(1024, media_->InMtu);  // the PC's preferred incoming MTU, as the stack configured it
  EXPECT_EQ(10u, stack().queued_receives(media_->ChannelHandle));
  // Ten transfers are sent as soon as the channel opens, one for each queued receive. Their
  // buffers have the full incoming MTU, and the short-transfer flag lets a smaller packet complete
  // one.
  const auto receives = pc_->BrbsOf(BRB_L2CA_ACL_TRANSFER);
  EXPECT_EQ(10u, receives.size());
  for (const auto& receive : receives) {
    EXPECT_EQ(ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK, receive.Copy.BrbL2caAclTransfer.TransferFlags);
    EXPECT_EQ(1024u, receive.Copy.BrbL2caAclTransfer.BufferSize);
  }
  Close(media_);
  // The PC's side is finished when Close returns. The remote hears of it through queued work, so
  // its side is checked only after that has run.
  EXPECT_EQ(nullptr, media_->ChannelHandle.load());
  EXPECT_EQ(0, media_->OutMtu);
  EXPECT_EQ(0, media_->InMtu);
  EXPECT_EQ(0u, stack().open_channel_count());
  platform::run_until_idle();
  EXPECT_FALSE(remote().is_open(Kind::kSignalling));
}

TEST_F(TransportTest, OpenOfAnOpenChannelDoesNothing) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  // The second open succeeds because the channel is there already, and the count below shows that
  // no request was sent for it.
  EXPECT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  EXPECT_EQ(1u, pc_->Count(BRB_L2CA_OPEN_CHANNEL));
  EXPECT_EQ(CFG_MTU, pc_->BrbsOf(BRB_L2CA_OPEN_CHANNEL)[0].Copy.BrbL2caOpenChannel.ConfigOut.Flags);
  Close(signalling_);
}

struct OpenRefusal {
  const char* name;
  USHORT response;
  NTSTATUS expected;
};

class OpenRefusalTest : public TransportTest, public testing::WithParamInterface<OpenRefusal> {};

// The two answers must stay distinct for the caller: a security block becomes access denied, a
// lack of resources no such device.
TEST_P(OpenRefusalTest, MapsTheRemotesAnswer) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  remote().answer_next_open(GetParam().response);
  EXPECT_EQ(GetParam().expected, Open(signalling_, false));
  EXPECT_EQ(nullptr, signalling_->ChannelHandle.load());
  // Busy has to be given back on this path as well as after a successful open.
  EXPECT_FALSE(signalling_->Busy.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusalTest,
    testing::Values(OpenRefusal{"SecurityBlock", CONNECT_RSP_RESULT_SECURITY_BLOCK, STATUS_ACCESS_DENIED},
                    OpenRefusal{"NoResources", CONNECT_RSP_RESULT_NO_RESOURCES, STATUS_NO_SUCH_DEVICE}),
    [](const testing::TestParamInfo<OpenRefusal>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, SendAboveTheOutgoingMtuFailsAndSendsNothing) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  // One octet above the outgoing MTU of 672, the smallest packet that has to be refused.
  const Bytes packet(673, 0x5A);
  NTSTATUS sync = STATUS_SUCCESS, async = STATUS_SUCCESS;
  OnPlatform([&] {
    sync = BthSend(fdo(), signalling_, packet.data(), 673, TRUE);
    async = BthSend(fdo(), signalling_, packet.data(), 673, FALSE);
  });
  // Both ways of sending refuse it at once with the same status, so no failure has to be reported
  // later.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, sync);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, async);
  // Sends and receives use the same request type, so a send that slipped through would make this
  // count 11.
  const size_t receives = pc_->Count(BRB_L2CA_ACL_TRANSFER);
  EXPECT_EQ(10u, receives);  // only the receive chain
  platform::run_until_idle();
  EXPECT_EQ(0u, remote().pending(Kind::kSignalling));
  Close(signalling_);
}

TEST_F(TransportTest, SendsCarryTheBytesSynchronousOrCopied) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  Bytes first = {0x00, 0x01};  // DISCOVER command, label 0
  Bytes second(672, 0x33);     // exactly the outgoing MTU
  NTSTATUS sync = STATUS_UNSUCCESSFUL, async = STATUS_UNSUCCESSFUL;
  OnPlatform([&] {
    sync = BthSend(fdo(), signalling_, first.data(), 2, TRUE);
    async = BthSend(fdo(), signalling_, second.data(), 672, FALSE);
    second.assign(672, 0);  // the asynchronous send took its own copy
  });
  EXPECT_EQ(STATUS_SUCCESS, sync);
  // The asynchronous send may still be pending, and STATUS_PENDING counts as success.
  EXPECT_TRUE(NT_SUCCESS(async));
  platform::run_until_idle();
  // Each take removes one packet, so these two checks also prove that the packets arrive in the
  // order they were sent.
  EXPECT_EQ((Bytes{0x00, 0x01}), remote().take(Kind::kSignalling).value_or(Bytes{}));
  EXPECT_EQ(Bytes(672, 0x33), remote().take(Kind::kSignalling).value_or(Bytes{}));
  EXPECT_EQ(0u, remote().pending(Kind::kSignalling));
  Close(signalling_);
}

TEST_F(TransportTest, ReleaseWaitsForTransfersInFlight) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  // Keeps the send in flight for 40 ms of simulated time, long enough for the close and the
  // release to overtake it.
  stack().set_send_delay(platform::ms(40));
  const Bytes packet(100, 0x80);
  const int64_t start = platform::now_ns();
  // Stays at -1 if the release never returns within the call, which the comparison below would
  // show.
  int64_t released_at = -1;
  OnPlatform([&] {
    EXPECT_EQ(STATUS_PENDING, BthSend(fdo(), media_, packet.data(), 100, FALSE));
    // The media channel closes first, as the context's release does; the
    // send is still in flight.
    BthCloseChannel(fdo(), media_);
    BthBasicContextRelease(fdo(), &basic_);
    released_at = platform::now_ns();
  });
  stack().set_send_delay(0);
  // Exactly 40 ms: a release that did not wait would end at the start time, with the send still
  // using the context.
  EXPECT_EQ(start + platform::ms(40), released_at);
  EXPECT_EQ(nullptr, basic_);
}

// A remote cannot send above the PC's incoming MTU (the radio refuses it);
// a packet at the MTU reaches the driver's receive path, which finds it on
// no channel of the device's AVDTP context, and the chain goes on.
TEST_F(TransportTest, ReceivesUpToTheMtuArePassedOnAndTheChainGoesOn) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  L2CAP_CHANNEL_HANDLE handle = media_->ChannelHandle;
  platform::trace::Capture trace;
  // 1025 is one above the incoming MTU and never leaves the remote; 1024 fills a receive buffer
  // exactly and gets through.
  EXPECT_FALSE(remote().send_on(Kind::kSignalling, Bytes(1025, 0x80)));
  EXPECT_TRUE(remote().send_on(Kind::kSignalling, Bytes(1024, 0x80)));
  platform::run_until_idle();
  EXPECT_EQ(1u, trace.count("packet of 1024 octets for no stream dropped"));
  EXPECT_FALSE(trace.contains("receive of"));  // the transport's own length check had nothing to drop
  // The packet used one of the ten receives and a new one took its place.
  EXPECT_EQ(10u, stack().queued_receives(handle));
  Close(media_);
}

TEST_F(TransportTest, RequestsAreNotSentWhileTheDeviceIsBeingRemoved) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  const size_t before = pc_->Brbs().size();
  PIO_REMOVE_LOCK lock = A2dpGetDeviceContext(fdo())->RemoveLock;
  // Sets the mark alone, without removing the node, so everything else still works and only the
  // lock can be the reason for a refusal. The store is atomic, as are the later ones.
  __atomic_store_n(&lock->Removed, TRUE, __ATOMIC_RELEASE);
  // Open gives its own status for a device on its way out, while the mode query and the send
  // return the lock's STATUS_DELETE_PENDING.
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, Open(signalling_, false));
  NTSTATUS mode = STATUS_SUCCESS;
  BTH_LINK_MODE link = AclModeSniff;
  OnPlatform([&] { mode = BthQueryAclMode(fdo(), basic_, &link); });
  EXPECT_EQ(STATUS_DELETE_PENDING, mode);
  // Neither call may reach the stack: the lock is asked before a request is sent.
  EXPECT_EQ(before, pc_->Brbs().size());
  // An open channel's transfers are refused as well, and give back what they took.
  __atomic_store_n(&lock->Removed, FALSE, __ATOMIC_RELEASE);
  ASSERT_EQ(STATUS_SUCCESS, Open(media_, true));
  const size_t opened = pc_->Brbs().size();
  __atomic_store_n(&lock->Removed, TRUE, __ATOMIC_RELEASE);
  const UCHAR packet[4] = {0x80, 0x60, 0x00, 0x01};
  NTSTATUS async = STATUS_SUCCESS;
  OnPlatform([&] { async = BthSend(fdo(), media_, packet, sizeof(packet), FALSE); });
  EXPECT_EQ(STATUS_DELETE_PENDING, async);
  EXPECT_EQ(opened, pc_->Brbs().size());
  // An eleventh would be the record of the refused send, and a later release would wait for it.
  EXPECT_EQ(10, basic_->RecordCount);  // only the receive chain
  // Cleared again, so that the fixture tears down a device that is not marked as removed.
  __atomic_store_n(&lock->Removed, FALSE, __ATOMIC_RELEASE);
}

TEST_F(TransportTest, CloseOfAChannelTheRemoteDroppedIsQuiet) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  ASSERT_EQ(STATUS_SUCCESS, Open(signalling_, false));
  L2CAP_CHANNEL_HANDLE handle = signalling_->ChannelHandle;
  // Marks the channel dropped without an indication to act on.
  signalling_->Owner = nullptr;
  remote().close(Kind::kSignalling);
  platform::run_until_idle();
  // The owner is needed again for an ordinary close. The driver still holds the handle, although
  // the stack has already dropped the channel.
  signalling_->Owner = fdo();
  platform::trace::Capture trace;
  Close(signalling_);
  // The stack answers this close with an error that is expected, so it must not be traced as a
  // failure.
  EXPECT_FALSE(trace.contains("close failed"));
  EXPECT_EQ(nullptr, signalling_->ChannelHandle.load());
  // The receives queued on the dropped channel have all been completed or cancelled.
  EXPECT_EQ(0u, stack().queued_receives(handle));
}

TEST_F(TransportTest, AllocationFailuresOfAnOpenLeaveNothingBehind) {
  ASSERT_EQ(STATUS_SUCCESS, Init());
  // The count is taken after Init and before the first open, so it holds only requests that are
  // meant to live on.
  const size_t irps = platform::pool::live_blocks(PoolTag("Irp "));
  platform::pool::FaultScope faults;
  for (unsigned n = 1; n <= 45; ++n) {
    platform::pool::fail_nth(n);
    // The result is not checked, since the nth allocation may lie beyond what the open needs. The
    // handle tells whether there is a channel to close.
    Open(signalling_, false);
    // The fault is lifted before the close, which would otherwise meet it when the open made fewer
    // than n allocations.
    platform::pool::clear_faults();
    if (signalling_->ChannelHandle) Close(signalling_);
    platform::run_until_idle();
    EXPECT_EQ(irps, platform::pool::live_blocks(PoolTag("Irp "))) << "failing allocation " << n;
    // Each round uses the same channel record, so a Busy left set by one failure would spoil the
    // rounds that follow.
    EXPECT_FALSE(signalling_->Busy.load());
  }
}

}  // namespace
