// The host stack and the virtual radio, driven by request blocks as a
// profile driver sends them.
#include "sim/radio/virtual_radio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel/status.h"
#include "sim/capture/btsnoop.h"
#include "sim/radio/remote_device.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr BTH_ADDR kRemote = 0x112233445566;
constexpr USHORT kPsm = 0x0019;

// A remote that records what reaches it and answers opens with `answer`.
class RecordingRemote : public sim::RemoteDevice {
 public:
  // The caller sets up the identity first; the tests later change it through identity(), before
  // the open that should see the change.
  explicit RecordingRemote(sim::RemoteIdentity id) : RemoteDevice(std::move(id)) {}
  uint16_t on_incoming_channel(uint16_t, uint16_t) override { return answer; }
  void on_channel_open(uint16_t cid, uint16_t, bool) override { open.push_back(cid); }
  void on_channel_refused(uint16_t, uint16_t result) override { refused.push_back(result); }
  void on_data(uint16_t cid, std::vector<uint8_t> packet) override {
    received.emplace_back(cid, std::move(packet));
    // Pushed together with the packet, so arrived_ns[i] is the virtual time at which received[i]
    // came in.
    arrived_ns.push_back(platform::now_ns());
  }
  void on_channel_closed(uint16_t cid) override { closed.push_back(cid); }
  // The tests here leave this at zero and get their refusals through LinkControls or by
  // registering no server.
  uint16_t answer = 0;
  std::vector<uint16_t> open, refused, closed;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> received;
  std::vector<int64_t> arrived_ns;
};

// What a profile driver does with the stack, in its simplest form.
class BrbClient {
 public:
  // Asks the device stack for the profile driver interface with a PnP query. The reply fills
  // interface_, whose function pointers Allocate and Free call, so status() has to be checked
  // before either is used.
  explicit BrbClient(PDEVICE_OBJECT pdo) : pdo_(pdo) {
    PIRP irp = IoAllocateIrp(pdo->StackSize + 1, FALSE);
    // A PnP request starts out as not supported, so if no driver handles it the query reads as
    // failed.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface = {&GUID_BTHDDI_PROFILE_DRIVER_INTERFACE, sizeof(interface_),
                                       BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI,
                                       reinterpret_cast<PINTERFACE>(&interface_), nullptr};
    status_ = Submit(irp);
  }

  NTSTATUS status() const { return status_; }
  PBRB Allocate(BRB_TYPE type) { return interface_.BthAllocateBrb(type, PoolTag("TBVC")); }
  void Free(PBRB brb) { interface_.BthFreeBrb(brb); }

  // Sends the request and waits for it on a platform thread.
  NTSTATUS SubmitBrb(PBRB brb) {
    // The BRB travels as Argument1 of an internal device control request. It stays the caller's:
    // results are read from it after the return, and the caller frees it or submits it again.
    PIRP irp = IoAllocateIrp(pdo_->StackSize + 1, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_BTH_SUBMIT_BRB;
    next->Parameters.Others.Argument1 = brb;
    return Submit(irp);
  }

  // Queues a receive transfer that completes into `completed`.
  void QueueReceive(L2CAP_CHANNEL_HANDLE channel, std::vector<std::vector<uint8_t>>* completed) {
    // On the heap because this call returns before the transfer completes. ReceiveDone frees the
    // record, its BRB and the IRP; `completed` belongs to the caller and must outlive the
    // transfer.
    auto* r = new Receive{this, Allocate(BRB_L2CA_ACL_TRANSFER), completed, {}};
    auto& t = r->brb->BrbL2caAclTransfer;
    t.ChannelHandle = channel;
    // Short transfers are allowed so that a packet of 2 or 3 bytes completes the request without
    // filling the 1024-byte buffer.
    t.TransferFlags = ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK;
    t.BufferSize = sizeof(r->buffer);
    t.Buffer = r->buffer;
    PIRP irp = IoAllocateIrp(pdo_->StackSize + 1, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_BTH_SUBMIT_BRB;
    next->Parameters.Others.Argument1 = r->brb;
    // Invoked on success, error and cancellation alike, since the routine is what releases the
    // request.
    IoSetCompletionRoutine(irp, ReceiveDone, r, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, irp);
  }

 private:
  struct Receive {
    BrbClient* client;
    PBRB brb;
    std::vector<std::vector<uint8_t>>* completed;
    // As large as the receive MTU that OpenBrb asks for, so one packet fits whole.
    UCHAR buffer[1024];
  };

  static NTSTATUS ReceiveDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Receive*>(context);
    // A failed transfer adds nothing to the list, so the list's size counts packets actually
    // received.
    if (NT_SUCCESS(irp->IoStatus.Status)) {
      const auto& t = r->brb->BrbL2caAclTransfer;
      // On completion BufferSize holds the length received, not the capacity: 3 for a three-byte
      // packet in the 1024-byte buffer.
      r->completed->emplace_back(r->buffer, r->buffer + t.BufferSize);
    }
    r->client->Free(r->brb);
    IoFreeIrp(irp);
    delete r;
    // The IRP is already freed, so the I/O manager must be told to stop working on it.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Wakes Submit and holds back further completion processing, because Submit still reads the
  // status from the IRP and frees it itself.
  static NTSTATUS SetEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Sends the IRP and blocks until it has completed, then frees it. The caller must not touch the
  // IRP afterwards. The final status comes from the IRP, as IoCallDriver may have returned just
  // STATUS_PENDING.
  NTSTATUS Submit(PIRP irp) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    platform::call_on_platform_thread([&] {
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IoSetCompletionRoutine(irp, SetEvent, &done, TRUE, TRUE, TRUE);
      // With any other return value the request has already completed, so there is nothing to wait
      // for. The wait is what lets `done` live on this stack: the frame stays until the completion
      // routine has signalled it.
      if (IoCallDriver(pdo_, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      }
      status = irp->IoStatus.Status;
      IoFreeIrp(irp);
    });
    return status;
  }

  PDEVICE_OBJECT pdo_;
  BTH_PROFILE_DRIVER_INTERFACE interface_{};
  NTSTATUS status_;
};

// Collects indications in order of arrival, for the server and for channels alike, so seen.back()
// is the latest one. The parameters are copied because tests read them after the callback has
// returned.
struct Indications {
  std::vector<std::pair<INDICATION_CODE, INDICATION_PARAMETERS>> seen;
  static void Callback(PVOID context, INDICATION_CODE code, PINDICATION_PARAMETERS parameters) {
    // Indication callbacks are expected at DISPATCH_LEVEL, where a driver may not block; this
    // holds the simulated stack to that.
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    static_cast<Indications*>(context)->seen.emplace_back(code, *parameters);
  }
};

class RadioTest : public VirtualTimeTest {
 protected:
  // Puts one remote in range and a device object for it on the PC side. The capture is attached
  // before any channel is opened, so that it includes the setup of the link.
  void SetUp() override {
    VirtualTimeTest::SetUp();
    sim::RemoteIdentity id;
    id.address = kRemote;
    id.name = "Headset";
    id.class_of_device = sim::kCodHeadset;
    id.lmp_features = LMP_EDR_ACL_2M | LMP_EDR_ACL_3M;
    id.offers_audio_sink = true;
    remote_ = std::make_unique<RecordingRemote>(id);
    radio_.add(remote_.get());
    radio_.capture_to(&capture_);
    pdo_ = radio_.stack().create_pdo(kRemote);
    client_ = std::make_unique<BrbClient>(pdo_);
    // The helpers below call through the interface that this status vouches for.
    ASSERT_EQ(STATUS_SUCCESS, client_->status());
  }
  void TearDown() override {
    // Pending completions and callbacks run first, while the client, the remote and indications_
    // they refer to still exist. The client goes before the device object it points to.
    platform::run_until_idle();
    client_.reset();
    radio_.stack().delete_pdo(pdo_);
    radio_.remove(remote_.get());
    VirtualTimeTest::TearDown();
  }

  // Fills in an open request without sending it; the caller submits and frees it. The ranges read
  // minimum, preferred, maximum, so sending accepts an MTU from 48 to 1024 and aims for
  // `preferred`.
  PBRB OpenBrb(USHORT preferred, bool flush) {
    PBRB brb = client_->Allocate(BRB_L2CA_OPEN_CHANNEL);
    auto& o = brb->BrbL2caOpenChannel;
    o.BtAddress = kRemote;
    o.Psm = kPsm;
    // FlushTO is filled in below either way; this flag decides whether it is part of the request.
    o.ConfigOut.Flags = CFG_MTU | (flush ? CFG_FLUSHTO : 0);
    o.ConfigOut.Mtu = {48, preferred, 1024};
    o.ConfigOut.FlushTO = {2, 200, 2047};
    o.ConfigIn.Flags = CFG_MTU;
    o.ConfigIn.Mtu = {48, 1024, 1024};
    o.CallbackFlags = CALLBACK_DISCONNECT;
    o.Callback = Indications::Callback;
    o.CallbackContext = &indications_;
    // Lets packets wait on the PC until a receive transfer asks for them.
    o.IncomingQueueDepth = 10;
    return brb;
  }

  void RegisterServer() {
    PBRB brb = client_->Allocate(BRB_L2CA_REGISTER_SERVER);
    brb->BrbL2caRegisterServer.BtAddress = kRemote;
    brb->BrbL2caRegisterServer.PSM = kPsm;
    brb->BrbL2caRegisterServer.IndicationCallback = Indications::Callback;
    brb->BrbL2caRegisterServer.IndicationCallbackContext = &indications_;
    ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(brb));
    // Copied out before the BRB is freed; unregistering needs the handle later.
    server_ = brb->BrbL2caRegisterServer.ServerHandle;
    client_->Free(brb);
  }

  sim::VirtualRadio radio_;
  sim::capture::MemorySink capture_;
  std::unique_ptr<RecordingRemote> remote_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::unique_ptr<BrbClient> client_;
  Indications indications_;
  L2CAP_SERVER_HANDLE server_ = nullptr;
};

TEST_F(RadioTest, OpenedChannelSendsWithThePreferredMtuTheRemoteCanTake) {
  radio_.set_air_delay(platform::ms(2));
  struct Case {
    USHORT preferred;
    uint16_t remote_mtu;
    USHORT out;
  };
  // The result is the smaller of the two limits: 672 against 1024 gives 672, 1021 against 1024
  // gives 1021, and 1021 against 895 gives 895.
  for (const Case c : {Case{672, 1024, 672}, Case{1021, 1024, 1021}, Case{1021, 895, 895}}) {
    remote_->identity().receive_mtu = c.remote_mtu;
    // The clock is virtual, so the duration is exact: 2 ms each way makes 4 ms for the whole open,
    // with configuration adding no time of its own.
    const int64_t start = platform::now_ns();
    PBRB brb = OpenBrb(c.preferred, true);
    ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(brb));
    EXPECT_EQ(platform::ms(4), platform::now_ns() - start);  // there and back
    // A reference into the BRB, which is why brb is freed after the close request has taken its
    // handle.
    auto& o = brb->BrbL2caOpenChannel;
    EXPECT_NE(nullptr, o.ChannelHandle);
    EXPECT_EQ(c.out, o.OutResults.Mtu);
    EXPECT_EQ(1024, o.InResults.Mtu);
    PBRB close = client_->Allocate(BRB_L2CA_CLOSE_CHANNEL);
    close->BrbL2caCloseChannel.ChannelHandle = o.ChannelHandle;
    EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(close));
    client_->Free(close);
    client_->Free(brb);
  }
  platform::advance(platform::ms(2));  // the last close reaches the remote
  EXPECT_EQ(3u, remote_->open.size());
  EXPECT_EQ(3u, remote_->closed.size());
  EXPECT_EQ(0u, radio_.channel_count(kRemote));
  EXPECT_EQ(0, radio_.link_handle(kRemote));  // the link went with its last channel
}

TEST_F(RadioTest, RefusedOpenReportsTheRemotesAnswer) {
  // The remote's refusal has to come through as a number in the BRB: 3 for a security block, 4 for
  // a plain refusal.
  for (const auto& [controls, response] : {std::pair{sim::LinkControls{.security_block = true}, USHORT{3}},
                                           std::pair{sim::LinkControls{.refuse = true}, USHORT{4}}}) {
    radio_.set_controls(kRemote, controls);
    PBRB brb = OpenBrb(672, false);
    EXPECT_FALSE(NT_SUCCESS(client_->SubmitBrb(brb)));
    // Response is filled in even though the request failed, and with a null handle there is no
    // channel to close.
    EXPECT_EQ(response, brb->BrbL2caOpenChannel.Response);
    EXPECT_EQ(nullptr, brb->BrbL2caOpenChannel.ChannelHandle);
    client_->Free(brb);
  }
}

TEST_F(RadioTest, RemoteOpenReachesTheServerAndPacketsFlowThroughReceiveTransfers) {
  RegisterServer();
  remote_->open_channel(kPsm);
  // The open now waits for the PC's answer: the server has been told, and the remote sees its
  // channel open after the response below.
  platform::run_until_idle();
  ASSERT_EQ(1u, indications_.seen.size());
  EXPECT_EQ(IndicationRemoteConnect, indications_.seen[0].first);
  EXPECT_EQ(kPsm, indications_.seen[0].second.Parameters.Connect.Request.PSM);
  EXPECT_EQ(kRemote, indications_.seen[0].second.BtAddress);

  PBRB answer = OpenBrb(672, false);
  client_->Free(answer);
  answer = OpenBrb(672, false);
  // Answering takes the same fields as opening, so the open request is reused with another type.
  // ChannelHandle is an input here and names the connection from the indication; a Response of 0
  // accepts it.
  answer->BrbHeader.Type = BRB_L2CA_OPEN_CHANNEL_RESPONSE;
  answer->BrbL2caOpenChannel.ChannelHandle = indications_.seen[0].second.ConnectionHandle;
  answer->BrbL2caOpenChannel.Response = 0;
  ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(answer));
  const L2CAP_CHANNEL_HANDLE channel = answer->BrbL2caOpenChannel.ChannelHandle;
  EXPECT_EQ(672, answer->BrbL2caOpenChannel.OutResults.Mtu);
  client_->Free(answer);
  platform::run_until_idle();
  ASSERT_EQ(1u, remote_->open.size());
  const uint16_t cid = remote_->open[0];

  // Packets that arrive before a transfer is queued wait for it.
  ASSERT_TRUE(remote_->send(cid, {0x00, 0x01}));
  ASSERT_TRUE(remote_->send(cid, {0x10, 0x02, 0x04}));
  platform::run_until_idle();
  std::vector<std::vector<uint8_t>> got;
  // Three transfers for two packets: the first two complete in the order the packets were sent,
  // and the third stays queued until the remote closes the channel.
  client_->QueueReceive(channel, &got);
  client_->QueueReceive(channel, &got);
  client_->QueueReceive(channel, &got);
  platform::run_until_idle();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01}), got[0]);
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x02, 0x04}), got[1]);
  EXPECT_FALSE(remote_->send(cid, std::vector<uint8_t>(1025)));  // above the PC's MTU

  // PC to remote.
  PBRB out = client_->Allocate(BRB_L2CA_ACL_TRANSFER);
  UCHAR data[3] = {0x02, 0x01, 0x04};
  // Without ACL_TRANSFER_DIRECTION_IN the transfer goes out to the remote.
  out->BrbL2caAclTransfer.ChannelHandle = channel;
  out->BrbL2caAclTransfer.BufferSize = 3;
  out->BrbL2caAclTransfer.Buffer = data;
  EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(out));
  // One byte above the negotiated 672. `data` holds just 3 bytes, so the length must be rejected
  // before the buffer is read; the single packet received below shows that nothing was sent.
  out->BrbL2caAclTransfer.BufferSize = 673;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, client_->SubmitBrb(out));
  client_->Free(out);
  platform::run_until_idle();
  ASSERT_EQ(1u, remote_->received.size());
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x01, 0x04}), remote_->received[0].second);

  // The remote drops the channel: the transfer left queued fails, the
  // channel's callback hears of it, and a late close says not connected.
  remote_->close_channel(cid);
  platform::run_until_idle();
  EXPECT_EQ(IndicationRemoteDisconnect, indications_.seen.back().first);
  // Still two, because the failed third transfer appended nothing.
  EXPECT_EQ(2u, got.size());
  PBRB close = client_->Allocate(BRB_L2CA_CLOSE_CHANNEL);
  close->BrbL2caCloseChannel.ChannelHandle = channel;
  EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, client_->SubmitBrb(close));
  client_->Free(close);

  PBRB unregister = client_->Allocate(BRB_L2CA_UNREGISTER_SERVER);
  unregister->BrbL2caUnregisterServer.ServerHandle = server_;
  EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(unregister));
  EXPECT_EQ(0u, radio_.stack().server_count());
  client_->Free(unregister);
}

TEST_F(RadioTest, OpenWithoutACommonMtuFailsAndTakesTheChannelDown) {
  remote_->identity().receive_mtu = 40;  // below the PC's minimum of 48
  PBRB brb = OpenBrb(672, false);
  EXPECT_FALSE(NT_SUCCESS(client_->SubmitBrb(brb)));
  EXPECT_EQ(nullptr, brb->BrbL2caOpenChannel.ChannelHandle);
  client_->Free(brb);
  // The failure is reported before the teardown has finished, so the remaining events run before
  // the counts are checked.
  platform::run_until_idle();
  EXPECT_EQ(0u, radio_.channel_count(kRemote));
  // Compares the two counts rather than fixing a number: whether or not the remote saw the channel
  // open, each open must be matched by a close.
  EXPECT_EQ(remote_->open.size(), remote_->closed.size());
  EXPECT_EQ(0u, radio_.stack().open_channel_count());
}

TEST_F(RadioTest, RemoteOpenWithoutAServerIsRefused) {
  remote_->open_channel(kPsm);
  platform::run_until_idle();
  // No server is registered for the PSM, so the stack itself turns the remote down, with result 2.
  EXPECT_EQ((std::vector<uint16_t>{2}), remote_->refused);
}

TEST_F(RadioTest, CaptureShowsTheLinkChannelAndPackets) {
  PBRB brb = OpenBrb(672, false);
  ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(brb));
  client_->Free(brb);
  const auto records = sim::capture::ReadBtsnoop(capture_.bytes());
  ASSERT_TRUE(records.has_value());
  // One event, a connection request and its response, and two configuration exchanges of two
  // packets each: 1 + 2 + 4 = 7. Further records are allowed.
  ASSERT_GE(records->size(), 7u);  // connection complete, request/response, two configuration exchanges
  EXPECT_EQ(0x04, (*records)[0].h4_packet[0]);  // HCI event
  EXPECT_EQ(0x03, (*records)[0].h4_packet[1]);  // Connection Complete
}

TEST_F(RadioTest, DeviceAndRadioInformation) {
  BTH_DEVICE_INFO info{};
  IO_STATUS_BLOCK iosb{};
  KEVENT done;
  platform::call_on_platform_thread([&] {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // TRUE makes this an internal device control request. The I/O manager frees an IRP built this
    // way and fills iosb when it completes, so there is no IoFreeIrp as in Submit.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_BTHENUM_GET_DEVINFO, pdo_, nullptr, 0, &info,
                                             sizeof(info), TRUE, &done, &iosb);
    if (IoCallDriver(pdo_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  });
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  // The full structure: 4 bytes of flags, 4 of padding, 8 of address, 4 of class and 248 of name
  // make 268, rounded up to 272 for alignment.
  EXPECT_EQ(272u, iosb.Information);
  EXPECT_EQ(kRemote, info.address);
  EXPECT_STREQ("Headset", info.name);
  EXPECT_EQ(sim::kCodHeadset, info.classOfDevice);

  BTH_ADDR address = kRemote;
  UCHAR radio[13] = {};
  platform::call_on_platform_thread([&] {
    // A notification event stays signalled, so it is reset before the second request; otherwise
    // the wait could return at once.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_BTH_GET_RADIO_INFO, pdo_, &address, sizeof(address), radio,
                                             sizeof(radio), FALSE, &done, &iosb);
    if (IoCallDriver(pdo_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  });
  EXPECT_EQ(STATUS_SUCCESS, iosb.Status);
  uint64_t mask;
  // The feature mask fills the first 8 bytes. It is copied out because a byte array need not be
  // aligned for a 64-bit read.
  std::memcpy(&mask, radio, 8);
  EXPECT_EQ(LMP_EDR_ACL_2M | LMP_EDR_ACL_3M, mask);
}

TEST_F(RadioTest, SniffModeLinkCanBeAskedIntoActiveMode) {
  // Set before the open, so the link comes up in sniff mode.
  remote_->identity().acl_mode = AclModeSniff;
  PBRB brb = OpenBrb(672, false);
  ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(brb));
  client_->Free(brb);
  PBRB mode = client_->Allocate(BRB_ACL_GET_MODE);
  mode->BrbAclGetMode.BtAddress = kRemote;
  EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(mode));
  EXPECT_EQ(AclModeSniff, mode->BrbAclGetMode.AclMode);
  PBRB active = client_->Allocate(BRB_ACL_ENTER_ACTIVE_MODE);
  active->BrbAclEnterActiveMode.BtAddress = kRemote;
  EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(active));
  // The same BRB is sent again to read the mode after the change, which is why it is not freed
  // earlier.
  EXPECT_EQ(STATUS_SUCCESS, client_->SubmitBrb(mode));
  EXPECT_EQ(AclModeActive, mode->BrbAclGetMode.AclMode);
  client_->Free(mode);
  client_->Free(active);
}

}  // namespace

namespace {

// Packets leave every 10 ms with up to 50 ms of jitter, so independent delays could swap them: one
// sent at 0 with 40 ms of jitter lands at 41, one sent at 10 with 5 ms would land at 16. The later
// one must be held back instead.
TEST_F(RadioTest, JitterDelaysEachPacketAndKeepsTheirOrder) {
  radio_.set_air_delay(platform::ms(1));
  sim::Jitter jitter;
  jitter.distribution = sim::Jitter::Distribution::kUniform;
  jitter.max_ns = platform::ms(50);
  radio_.set_jitter(kRemote, jitter);
  PBRB brb = OpenBrb(672, false);
  ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(brb));
  const L2CAP_CHANNEL_HANDLE channel = brb->BrbL2caOpenChannel.ChannelHandle;
  client_->Free(brb);
  std::vector<int64_t> sent_ns;
  PBRB out = client_->Allocate(BRB_L2CA_ACL_TRANSFER);
  for (UCHAR n = 0; n < 40; ++n) {
    // Gone at the end of each round, while the packet may arrive rounds later, so the stack must
    // have its own copy once SubmitBrb returns.
    UCHAR data[1] = {n};
    out->BrbL2caAclTransfer.ChannelHandle = channel;
    out->BrbL2caAclTransfer.BufferSize = 1;
    out->BrbL2caAclTransfer.Buffer = data;
    sent_ns.push_back(platform::now_ns());
    ASSERT_EQ(STATUS_SUCCESS, client_->SubmitBrb(out));
    platform::advance(platform::ms(10));
  }
  client_->Free(out);
  // Longer than the largest delay of 51 ms, so the last packet has arrived before the count.
  platform::advance(platform::ms(100));
  ASSERT_EQ(40u, remote_->received.size());
  int64_t least = INT64_MAX, most = 0;
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(i, remote_->received[i].second[0]);  // in order, however late
    const int64_t delay = remote_->arrived_ns[i] - sent_ns[i];
    EXPECT_GE(delay, platform::ms(1));
    least = std::min(least, delay);
    most = std::max(most, delay);
  }
  EXPECT_GT(most - least, platform::ms(10));  // delays differ from packet to packet
  // 1 ms of air delay plus 50 ms of jitter. Holding a packet back for order cannot exceed this, as
  // the one before it was sent earlier under the same limit.
  EXPECT_LE(most, platform::ms(51));
}

}  // namespace
