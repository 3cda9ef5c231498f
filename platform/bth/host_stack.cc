/*
 * Plays the bus driver below a Bluetooth profile driver: IRPs sent to a remote's PDO arrive in
 * dispatch, and the BRBs they carry become calls on air_. Events from the air come back through
 * the on_ methods, which complete held IRPs or call the driver's callbacks. Channels are found by
 * the PC's CID, drawn from one counter that the stack's own SDP channels and queries share. lock_
 * guards the tables and is released before calls to air_, IRP completions and callbacks, since
 * these may come straight back in. Closing a channel or unregistering a server waits for its
 * running callbacks.
 */
#include "platform/bth/host_stack.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "platform/bth/sdp_server.h"

namespace platform::bth {

namespace {

// Lives in the PDO's device extension, because a dispatch routine is given only the device object
// and must find both the stack and the remote from it.
struct PdoExtension {
  HostStack* stack;
  BTH_ADDR remote;
};

PdoExtension* Extension(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension); }

NTSTATUS Dispatch(PDEVICE_OBJECT pdo, PIRP irp) { return Extension(pdo)->stack->dispatch(pdo, irp); }

// Nonpaged memory, as BRBs are touched at dispatch level. Length covers the whole BRB union
// whatever the type, and null is returned when the pool is exhausted.
PBRB AllocateBrb(BRB_TYPE type, ULONG pool_tag) {
  auto* brb = static_cast<PBRB>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(BRB), pool_tag));
  if (brb) {
    brb->BrbHeader.Type = type;
    brb->BrbHeader.Length = sizeof(BRB);
    brb->BrbHeader.Version = 1;
  }
  return brb;
}

void FreeBrb(PBRB brb) { ExFreePool(brb); }

// Serves both the initialize and the reuse entry of the interface. It wipes the entire BRB, so
// handles, buffers and flags from an earlier use must be filled in again.
void InitializeBrb(PBRB brb, BRB_TYPE type) {
  std::memset(brb, 0, sizeof(BRB));
  brb->BrbHeader.Type = type;
  brb->BrbHeader.Length = sizeof(BRB);
  brb->BrbHeader.Version = 1;
}

// True up to version 2.1: 1.2 and 2.1 pass, 2.2 and 3.0 do not.
BOOLEAN VersionAvailable(UCHAR major, UCHAR minor) { return major < 2 || (major == 2 && minor <= 1); }

void Reference(PVOID context) { static_cast<HostStack*>(context)->interface_reference(1); }
void Dereference(PVOID context) { static_cast<HostStack*>(context)->interface_reference(-1); }

// Indications and completions come at dispatch level, as from the stack.
class AtDispatch {
 public:
  // The previous level is kept and restored at the end of the scope, so nested scopes unwind
  // properly. Nothing inside such a scope may wait.
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_;
};

// The caller must not hold lock_: a completion routine may submit its next BRB at once, which
// takes the lock again. The IRP must not be touched after this, since its owner may free or reuse
// it.
void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  AtDispatch level;
  IoCompleteRequest(irp, 0);
}

}  // namespace

// A remote's connection starts as kIncoming and the PC's own as kOpening; both become kOpen once
// an MTU is agreed. kRemoteClosed keeps the entry, and with it the handle, until the driver closes
// the channel itself.
enum class ChannelState { kIncoming, kOpening, kOpen, kRemoteClosed };

// The address of this object is the channel handle the driver holds, so it must not move while the
// channel lives; channels_ therefore owns it through a unique_ptr. Erasing the entry ends the
// handle.
struct HostStack::Channel {
  BTH_ADDR remote;
  uint16_t psm;
  uint16_t pc_cid;
  uint16_t remote_cid = 0;
  uint16_t remote_receive_mtu = 0;
  ChannelState state;
  PIRP open_irp = nullptr;  // the PC's open, until answered
  PFNBTHPORT_INDICATION_CALLBACK callback = nullptr;
  PVOID callback_context = nullptr;
  ULONG callback_flags = 0;
  // The largest packet the PC may send, checked in acl_transfer; in_mtu is the largest it accepts,
  // checked in on_receive.
  uint16_t out_mtu = 0;
  uint16_t in_mtu = 0;
  size_t queue_depth = kDefaultIncomingQueueDepth;
  // Reads waiting for data, while waiting holds packets that wait for a read. deliver pairs the
  // two, oldest first, until one of them is empty.
  std::deque<PIRP> receives;
  std::deque<std::vector<uint8_t>> waiting;
};

HostStack::HostStack(Air& air) : air_(air) {
  // All major functions lead to one routine, so a request nobody handles still gets completed, by
  // the default case of dispatch.
  for (auto& f : driver_.MajorFunction) f = Dispatch;
}

HostStack::~HostStack() = default;

// Null means the device could not be created. The extension is filled before the PDO is handed
// out, because dispatch reads it on each request.
PDEVICE_OBJECT HostStack::create_pdo(BTH_ADDR remote) {
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(&driver_, sizeof(PdoExtension), nullptr, 0, 0, FALSE, &pdo))) return nullptr;
  *Extension(pdo) = PdoExtension{this, remote};
  return pdo;
}

void HostStack::delete_pdo(PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); }

NTSTATUS HostStack::dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  const BTH_ADDR remote = Extension(pdo)->remote;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  RequestObserver observer;
  {
    // The observer is copied under the lock and called without it, so it may call the stack's own
    // methods. It sees the request before any handling, while the IRP is still valid.
    std::lock_guard<std::mutex> guard(lock_);
    observer = observer_;
  }
  if (observer) observer(pdo, irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_BTH_SUBMIT_BRB) {
        return submit_brb(remote, irp, static_cast<PBRB>(stack->Parameters.Others.Argument1));
      }
      return device_control(remote, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return device_control(remote, irp);
    case IRP_MJ_PNP: {
      // An interface query that is not recognised keeps the status it arrived with, which is how
      // PnP tells an unhandled request from a refused one.
      NTSTATUS status = irp->IoStatus.Status;
      if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        const auto& q = stack->Parameters.QueryInterface;
        NTSTATUS refused;
        {
          std::lock_guard<std::mutex> guard(lock_);
          refused = interface_status_;
        }
        // A status set through refuse_interface wins before the query is even looked at.
        if (refused != STATUS_SUCCESS) {
          status = refused;
        } else if (q.InterfaceType && *q.InterfaceType == GUID_BTHDDI_PROFILE_DRIVER_INTERFACE &&
            q.Size >= sizeof(BTH_PROFILE_DRIVER_INTERFACE) && q.Interface != nullptr) {
          auto* i = reinterpret_cast<BTH_PROFILE_DRIVER_INTERFACE*>(q.Interface);
          i->Interface = {sizeof(BTH_PROFILE_DRIVER_INTERFACE), q.Version, this, Reference, Dereference};
          i->BthAllocateBrb = AllocateBrb;
          i->BthInitializeBrb = InitializeBrb;
          i->BthReuseBrb = InitializeBrb;
          i->BthFreeBrb = FreeBrb;
          i->IsBluetoothVersionAvailable = VersionAvailable;
          Reference(this);  // the interface comes referenced
          status = STATUS_SUCCESS;
        }
      } else {
        status = STATUS_SUCCESS;
      }
      // Information is passed through unchanged, as some PnP requests carry their result in it.
      Complete(irp, status, irp->IoStatus.Information);
      return status;
    }
    case IRP_MJ_POWER:
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      // The bus driver agrees to every power state and open of its PDO.
      Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
      return STATUS_SUCCESS;
    default:
      Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS HostStack::device_control(BTH_ADDR remote, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR information = 0;
  if (p.IoControlCode == IOCTL_INTERNAL_BTHENUM_GET_DEVINFO) {
    BTH_DEVICE_INFO info{};
    // Checked before the air is asked, so a short buffer is reported as such even when the remote
    // is not connected.
    if (p.OutputBufferLength < sizeof(info) || irp->AssociatedIrp.SystemBuffer == nullptr) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else if (!air_.device_info(remote, &info)) {
      status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof(info));
      // The length reported comes from device_info_length_, not from the size of the copy.
      information = device_info_length_;
      status = STATUS_SUCCESS;
    }
  } else if (p.IoControlCode == IOCTL_BTH_GET_RADIO_INFO) {
    // The address may arrive through either pointer; the direct one is preferred when it is set.
    const void* input = p.Type3InputBuffer ? p.Type3InputBuffer : irp->AssociatedIrp.SystemBuffer;
    BTH_ADDR asked = 0;
    if (p.InputBufferLength < sizeof(asked) || p.OutputBufferLength < BTH_RADIO_INFO_REQUEST_SIZE || !input) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      // Copied out first, because the input may be the same system buffer that is cleared for the
      // output below.
      std::memcpy(&asked, input, sizeof(asked));
      NTSTATUS failing;
      {
        std::lock_guard<std::mutex> guard(lock_);
        failing = radio_info_status_;
      }
      // The air is asked only when no failure has been set; an empty answer means the remote is
      // not connected.
      const auto features = failing == STATUS_SUCCESS ? air_.lmp_features(asked) : std::nullopt;
      if (failing != STATUS_SUCCESS) {
        status = failing;
      } else if (!features) {
        status = STATUS_DEVICE_NOT_CONNECTED;
      } else {
        auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Cleared so that the fields after the feature mask read as zero.
        std::memset(out, 0, BTH_RADIO_INFO_REQUEST_SIZE);
        std::memcpy(out, &*features, sizeof(*features));  // the mask first, then mfg, subversion, version
        information = BTH_RADIO_INFO_REQUEST_SIZE;
        status = STATUS_SUCCESS;
      }
    }
  }
  Complete(irp, status, information);
  return status;
}

// The handle is only compared, not dereferenced, so one whose channel is gone simply finds
// nothing. The caller holds lock_, and the pointer returned is good only as long as it does.
HostStack::Channel* HostStack::find_locked(L2CAP_CHANNEL_HANDLE handle) {
  for (auto& [cid, channel] : channels_) {
    if (channel.get() == handle) return channel.get();
  }
  return nullptr;
}

HostStack::Channel* HostStack::find_cid_locked(uint16_t pc_cid) {
  auto it = channels_.find(pc_cid);
  return it == channels_.end() ? nullptr : it->second.get();
}

NTSTATUS HostStack::submit_brb(BTH_ADDR remote, PIRP irp, PBRB brb) {
  if (brb == nullptr) {
    Complete(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Looked up before the request does anything, so a type set to fail leaves no server or
    // channel behind.
    auto failing = failing_.find(brb->BrbHeader.Type);
    if (failing != failing_.end()) status = failing->second;
  }
  if (!NT_SUCCESS(status)) {
    brb->BrbHeader.Status = status;
    Complete(irp, status);
    return status;
  }
  // Opens and transfers return directly because they complete the IRP themselves, often later. The
  // other types break out with a status and share the completion at the end.
  switch (brb->BrbHeader.Type) {
    case BRB_HCI_GET_LOCAL_BD_ADDR:
      brb->BrbGetLocalBdAddress.BtAddress = air_.local_address();
      break;
    case BRB_L2CA_REGISTER_SERVER: {
      auto& r = brb->BrbL2caRegisterServer;
      std::lock_guard<std::mutex> guard(lock_);
      // Server handles are numbers from a counter, not addresses, and must not be dereferenced.
      auto handle = reinterpret_cast<L2CAP_SERVER_HANDLE>(next_server_++);
      servers_[handle] = Server{r.BtAddress, r.PSM, r.IndicationCallback, r.IndicationCallbackContext};
      r.ServerHandle = handle;
      break;
    }
    case BRB_L2CA_UNREGISTER_SERVER: {
      std::unique_lock<std::mutex> held(lock_);
      const L2CAP_SERVER_HANDLE handle = brb->BrbL2caUnregisterServer.ServerHandle;
      // Erasing comes before waiting: on_remote_open checks servers_ under this lock before it
      // enters a callback, so no new one can start. Once the wait ends none is running, and the
      // driver may free its callback context.
      status = servers_.erase(handle) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
      wait_callbacks(held, handle);
      break;
    }
    case BRB_L2CA_OPEN_CHANNEL:
      return open_channel(remote, irp, brb->BrbL2caOpenChannel);
    case BRB_L2CA_OPEN_CHANNEL_RESPONSE:
      status = open_channel_response(remote, brb->BrbL2caOpenChannel);
      break;
    case BRB_L2CA_CLOSE_CHANNEL:
      status = close_channel(brb->BrbL2caCloseChannel);
      break;
    case BRB_L2CA_ACL_TRANSFER:
      return acl_transfer(irp, brb->BrbL2caAclTransfer);
    case BRB_ACL_GET_MODE:
      brb->BrbAclGetMode.AclMode = air_.acl_mode(brb->BrbAclGetMode.BtAddress);
      break;
    case BRB_ACL_ENTER_ACTIVE_MODE:
      status = air_.enter_active_mode(brb->BrbAclEnterActiveMode.BtAddress);
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  // Written before completion, after which the BRB belongs to the driver again.
  brb->BrbHeader.Status = status;
  return finish(irp, status);
}

// With no delay the IRP completes inside the call and its status is returned. With a delay of
// 1000000 the caller gets STATUS_PENDING and the real status follows about 1 ms later.
NTSTATUS HostStack::finish(PIRP irp, NTSTATUS status) {
  const int64_t delay = request_delay_ns_.load();
  if (delay == 0) {
    Complete(irp, status);
    return status;
  }
  // Must precede the scheduling, as the completion may run on another thread before this call
  // returns.
  IoMarkIrpPending(irp);
  schedule_after(delay, [irp, status] { Complete(irp, status); });
  return STATUS_PENDING;
}

// Notes one running callback for a server or channel. It must happen under the same hold of the
// lock that found the entry, so a close or unregister either prevents the callback or sees it and
// waits.
void HostStack::enter_callback_locked(const void* key) { calling_.insert(key); }

void HostStack::leave_callback(const void* key) {
  std::lock_guard<std::mutex> guard(lock_);
  // Removes a single entry. Erasing by key would drop the other callbacks still running for the
  // same key, and the waiters would wake too early.
  calling_.erase(calling_.find(key));
  if (calling_.count(key) != 0) return;
  for (auto it = callback_waiters_.begin(); it != callback_waiters_.end();) {
    if (it->key == key) {
      // Set while lock_ is held: the event lives on the waiter's stack, and the waiter cannot
      // leave its function before it gets the lock back.
      KeSetEvent(it->done, IO_NO_INCREMENT, FALSE);
      it = callback_waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// Releases the lock while it waits, so pointers looked up earlier may be stale on return. It must
// not be called from a callback of the same key, which would then wait for itself, nor at dispatch
// level.
void HostStack::wait_callbacks(std::unique_lock<std::mutex>& held, const void* key) {
  while (calling_.count(key) != 0) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Queued before the lock is released, so a callback that ends right then still finds the event
    // and sets it.
    callback_waiters_.push_back({key, &done});
    held.unlock();
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    held.lock();
  }
}

namespace {

// What the PC sends with: its preferred value, lowered to what the remote
// can receive; nothing when that is below the PC's minimum.
std::optional<uint16_t> NegotiatedOutMtu(const CHANNEL_CONFIG_PARAMETERS& out, uint16_t remote_receive_mtu) {
  // Without CFG_MTU the L2CAP defaults apply: 672 preferred, 48 as the least.
  const uint16_t preferred = (out.Flags & CFG_MTU) ? out.Mtu.Preferred : 672;
  const uint16_t minimum = (out.Flags & CFG_MTU) ? out.Mtu.Min : 48;
  // With 1000 preferred and a minimum of 500, a remote that receives 895 gives 895, while one that
  // receives 400 gives no result and the channel fails.
  const uint16_t mtu = std::min(preferred, remote_receive_mtu);
  if (mtu < minimum) return std::nullopt;
  return mtu;
}

// The value told to the remote when the channel is set up, and the limit on_receive later holds
// incoming packets to.
uint16_t PcReceiveMtu(const CHANNEL_CONFIG_PARAMETERS& in) { return (in.Flags & CFG_MTU) ? in.Mtu.Preferred : 672; }

}  // namespace

// Only starts the open. The IRP is parked in the channel, and on_open_result completes it when the
// answer for this CID arrives.
NTSTATUS HostStack::open_channel(BTH_ADDR remote, PIRP irp, struct BRB_L2CA_OPEN_CHANNEL& brb) {
  uint16_t pc_cid;
  std::optional<uint16_t> flush;
  if (brb.ConfigOut.Flags & CFG_FLUSHTO) flush = brb.ConfigOut.FlushTO.Preferred;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pc_cid = next_cid_++;
    auto channel = std::make_unique<Channel>();
    // A zero address in the BRB means the remote this PDO stands for.
    channel->remote = brb.BtAddress ? brb.BtAddress : remote;
    channel->psm = brb.Psm;
    channel->pc_cid = pc_cid;
    channel->state = ChannelState::kOpening;
    channel->open_irp = irp;
    channel->callback = brb.Callback;
    channel->callback_context = brb.CallbackContext;
    channel->callback_flags = brb.CallbackFlags;
    channel->queue_depth = brb.IncomingQueueDepth ? brb.IncomingQueueDepth : kDefaultIncomingQueueDepth;
    // Stored before the air is asked, as the answer may come before that call returns and must
    // find the channel.
    channels_[pc_cid] = std::move(channel);
  }
  // Marked before the air call, during which the IRP may already complete; afterwards neither the
  // IRP nor its BRB may be touched.
  IoMarkIrpPending(irp);
  air_.open_channel(brb.BtAddress ? brb.BtAddress : remote, brb.Psm, pc_cid, PcReceiveMtu(brb.ConfigIn), flush);
  return STATUS_PENDING;
}

void HostStack::on_open_result(BTH_ADDR remote, uint16_t pc_cid, uint16_t remote_cid, uint16_t result,
                               uint16_t remote_receive_mtu) {
  // SDP queries draw their CIDs from the same counter, so the answer may belong to one of them.
  if (sdp_query_opened(pc_cid, result)) return;
  PIRP irp;
  NTSTATUS status;
  bool close_again = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Channel* channel = find_cid_locked(pc_cid);
    // A late or repeated answer is ignored. The state leaves kOpening under this lock, so the IRP
    // is completed once.
    if (channel == nullptr || channel->state != ChannelState::kOpening) return;
    irp = channel->open_irp;
    channel->open_irp = nullptr;
    // The BRB is reached through the parked IRP and stays valid until that IRP completes.
    auto& brb = static_cast<PBRB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->BrbL2caOpenChannel;
    brb.Response = result;
    const auto out_mtu = result == CONNECT_RSP_RESULT_SUCCESS ? NegotiatedOutMtu(brb.ConfigOut, remote_receive_mtu)
                                                              : std::nullopt;
    // Reached for a refusal by the remote and for a failed MTU negotiation alike; Response tells
    // the driver which, as it keeps the remote's own result.
    if (!out_mtu) {
      close_again = result == CONNECT_RSP_RESULT_SUCCESS;  // configuration failed: take the channel down
      channels_.erase(pc_cid);
      brb.ChannelHandle = nullptr;
      status = STATUS_UNSUCCESSFUL;
    } else {
      channel->state = ChannelState::kOpen;
      channel->remote_cid = remote_cid;
      channel->remote_receive_mtu = remote_receive_mtu;
      channel->out_mtu = *out_mtu;
      channel->in_mtu = PcReceiveMtu(brb.ConfigIn);
      brb.ChannelHandle = channel;
      brb.OutResults = {CFG_MTU, channel->out_mtu, 0};
      brb.InResults = {CFG_MTU, channel->in_mtu, 0};
      if (brb.ConfigOut.Flags & CFG_FLUSHTO) {
        brb.OutResults.Flags |= CFG_FLUSHTO;
        brb.OutResults.FlushTO = brb.ConfigOut.FlushTO.Preferred;
      }
      status = STATUS_SUCCESS;
    }
    brb.Hdr.Status = status;
  }
  if (close_again) air_.close_channel(remote, pc_cid);
  Complete(irp, status);
}

// What the SDP server's channel can receive.
constexpr uint16_t kSdpReceiveMtu = 672;

// The stack answers SDP connections itself, without a registered server. False leaves the
// connection to the servers of the drivers.
bool HostStack::sdp_open(BTH_ADDR remote, uint16_t psm, uint16_t remote_cid, uint16_t remote_receive_mtu) {
  if (psm != sdp::kSdpPsm) return false;
  uint16_t pc_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pc_cid = next_cid_++;
    // Kept apart from channels_, so the driver gets no handle to it and it does not count as an
    // open channel.
    sdp_channels_[pc_cid] = SdpChannel{remote, remote_cid, remote_receive_mtu};
  }
  air_.answer_channel(remote, psm, pc_cid, remote_cid, CONNECT_RSP_RESULT_SUCCESS, kSdpReceiveMtu);
  return true;
}

bool HostStack::sdp_receive(uint16_t pc_cid, const std::vector<uint8_t>& packet) {
  SdpChannel channel;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sdp_channels_.find(pc_cid);
    if (it == sdp_channels_.end()) return false;
    // Copied so that building the answer and sending it happen without the lock.
    channel = it->second;
  }
  if (packet.size() > kSdpReceiveMtu) return true;  // beyond the MTU: dropped
  air_.send(channel.remote, pc_cid, sdp::Respond(packet, channel.remote_receive_mtu, local::records()));
  return true;
}

// Asks the remote for its service classes in steps: sdp_query_opened sends the first request, and
// sdp_query_answer asks for more or finishes. done runs once, without the lock; an empty list may
// mean a failure or a remote without audio services.
void HostStack::discover_services(BTH_ADDR remote, std::function<void(std::vector<uint16_t>)> done) {
  uint16_t pc_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    pc_cid = next_cid_++;
    sdp_queries_[pc_cid] = SdpQuery{remote, std::move(done), 0, {}};
  }
  air_.open_channel(remote, sdp::kSdpPsm, pc_cid, kSdpReceiveMtu, std::nullopt);
}

// Taking the query out under the lock decides who finishes it when an answer and a close arrive
// together; the loser finds nothing and returns. close is false when the channel did not open or
// the remote has already closed it.
void HostStack::sdp_query_finish(uint16_t pc_cid, std::vector<uint16_t> classes, bool close) {
  std::function<void(std::vector<uint16_t>)> done;
  BTH_ADDR remote = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sdp_queries_.find(pc_cid);
    if (it == sdp_queries_.end()) return;
    done = std::move(it->second.done);
    remote = it->second.remote;
    sdp_queries_.erase(it);
  }
  if (close) air_.close_channel(remote, pc_cid);
  if (done) done(std::move(classes));
}

bool HostStack::sdp_query_opened(uint16_t pc_cid, uint16_t result) {
  BTH_ADDR remote;
  std::vector<uint8_t> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sdp_queries_.find(pc_cid);
    if (it == sdp_queries_.end()) return false;
    remote = it->second.remote;
    // The first request has transaction 1, as the counter starts at 0, and an empty continuation
    // asks from the beginning.
    request = sdp::ServiceClassRequest(++it->second.transaction, {});
  }
  if (result != CONNECT_RSP_RESULT_SUCCESS) {
    sdp_query_finish(pc_cid, {}, false);
  } else {
    air_.send(remote, pc_cid, std::move(request));
  }
  return true;
}

bool HostStack::sdp_query_answer(uint16_t pc_cid, const std::vector<uint8_t>& packet) {
  BTH_ADDR remote;
  std::vector<uint8_t> next;
  std::vector<uint16_t> classes;
  bool failed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sdp_queries_.find(pc_cid);
    if (it == sdp_queries_.end()) return false;
    SdpQuery& q = it->second;
    remote = q.remote;
    // Read against the number of the last request sent. An answer that is not ok ends the query
    // with an empty list, dropping the parts already collected.
    const auto part = sdp::ReadSearchAttributeAnswer(packet, q.transaction);
    if (!part.ok) {
      failed = true;
    } else {
      // A long answer comes in parts that may split a record anywhere, so the bytes are joined and
      // parsed only after the last part.
      q.collected.insert(q.collected.end(), part.bytes.begin(), part.bytes.end());
      if (!part.continuation.empty()) {
        // The remote's continuation goes back to it unchanged under the next transaction number,
        // so the second request is number 2.
        next = sdp::ServiceClassRequest(++q.transaction, part.continuation);
      } else {
        classes = sdp::ServiceClasses(q.collected);
      }
    }
  }
  if (!next.empty()) {
    air_.send(remote, pc_cid, std::move(next));
    return true;
  }
  // Keeps the two audio services only: {0x110A, 0x110D, 0x110B} becomes {0x110A, 0x110B}.
  std::erase_if(classes, [](uint16_t c) { return c != 0x110A && c != 0x110B; });
  sdp_query_finish(pc_cid, failed ? std::vector<uint16_t>{} : classes, true);
  return true;
}

bool HostStack::sdp_query_closed(uint16_t pc_cid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock is let go before finishing, since sdp_query_finish takes it itself and looks the
    // query up again.
    if (!sdp_queries_.count(pc_cid)) return false;
  }
  sdp_query_finish(pc_cid, {}, false);
  return true;
}

// Looks for a server registered for exactly this remote and PSM and asks it through its callback.
// Nothing is answered here when one is found; that happens when the driver sends its open channel
// response.
void HostStack::on_remote_open(BTH_ADDR remote, uint16_t psm, uint16_t remote_cid, uint16_t remote_receive_mtu) {
  if (sdp_open(remote, psm, remote_cid, remote_receive_mtu)) return;
  Server server{};
  L2CAP_SERVER_HANDLE server_handle = nullptr;
  bool found = false;
  uint16_t pc_cid = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [handle, s] : servers_) {
      if (s.remote == remote && s.psm == psm) {
        // Copied because the callback runs without the lock, when the table entry may already be
        // gone.
        server = s;
        server_handle = handle;
        found = true;
        break;
      }
    }
    if (found) {
      pc_cid = next_cid_++;
      auto channel = std::make_unique<Channel>();
      channel->remote = remote;
      channel->psm = psm;
      channel->pc_cid = pc_cid;
      channel->remote_cid = remote_cid;
      channel->remote_receive_mtu = remote_receive_mtu;
      channel->state = ChannelState::kIncoming;
      // Stored before the indication, so the driver can respond to the handle from inside its
      // callback.
      channels_[pc_cid] = std::move(channel);
    }
  }
  if (!found) {
    // No channel was made, hence the zero CID and MTU in the refusal.
    air_.answer_channel(remote, psm, 0, remote_cid, CONNECT_RSP_RESULT_PSM_NEG, 0);
    return;
  }
  INDICATION_PARAMETERS params{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Unregistered meanwhile: the connection waits unanswered, as for a
    // server that never was.
    if (servers_.count(server_handle) == 0) return;
    params.ConnectionHandle = find_cid_locked(pc_cid);
    enter_callback_locked(server_handle);
  }
  params.BtAddress = remote;
  params.Parameters.Connect.Request.PSM = psm;
  {
    AtDispatch level;
    if (server.callback) server.callback(server.context, IndicationRemoteConnect, &params);
  }
  // From here an unregister that waits may finish and the driver may free the context, so it must
  // not be used any more.
  leave_callback(server_handle);
}

// The driver's answer to a connection indicated by on_remote_open. The remote is taken from the
// channel, so the address passed in is not used.
NTSTATUS HostStack::open_channel_response(BTH_ADDR, struct BRB_L2CA_OPEN_CHANNEL& brb) {
  BTH_ADDR remote;
  uint16_t psm, pc_cid, remote_cid, result = brb.Response, pc_mtu = PcReceiveMtu(brb.ConfigIn);
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Channel* channel = find_locked(brb.ChannelHandle);
    // A channel can be answered once; a second response finds it open or gone and is rejected.
    if (channel == nullptr || channel->state != ChannelState::kIncoming) return STATUS_INVALID_PARAMETER;
    remote = channel->remote;
    psm = channel->psm;
    pc_cid = channel->pc_cid;
    remote_cid = channel->remote_cid;
    const auto out_mtu = result == CONNECT_RSP_RESULT_SUCCESS
                             ? NegotiatedOutMtu(brb.ConfigOut, channel->remote_receive_mtu)
                             : std::nullopt;
    if (result == CONNECT_RSP_RESULT_SUCCESS && out_mtu) {
      channel->state = ChannelState::kOpen;
      channel->out_mtu = *out_mtu;
      channel->in_mtu = pc_mtu;
      // The callback is known only from this point, so a remote that closes an unanswered channel
      // causes no disconnect indication.
      channel->callback = brb.Callback;
      channel->callback_context = brb.CallbackContext;
      channel->callback_flags = brb.CallbackFlags;
      channel->queue_depth = brb.IncomingQueueDepth ? brb.IncomingQueueDepth : kDefaultIncomingQueueDepth;
      brb.OutResults = {CFG_MTU, channel->out_mtu, 0};
      brb.InResults = {CFG_MTU, channel->in_mtu, 0};
    } else {
      // The driver accepted but the MTUs do not meet, as with a minimum of 895 against a remote
      // that receives 672: the remote hears a refusal and the request fails. When the driver
      // itself refuses, the request succeeds, because the refusal was carried out.
      if (result == CONNECT_RSP_RESULT_SUCCESS) {
        result = CONNECT_RSP_RESULT_NO_RESOURCES;  // no common MTU
        status = STATUS_UNSUCCESSFUL;
      }
      channels_.erase(pc_cid);
      brb.ChannelHandle = nullptr;
    }
  }
  air_.answer_channel(remote, psm, pc_cid, remote_cid, result, pc_mtu);
  return status;
}

// Only gathers the IRPs; the caller completes them once it has released the lock. Packets nobody
// has read are dropped as well.
void HostStack::fail_receives_locked(Channel& channel, NTSTATUS status, std::vector<PIRP>& out) {
  for (PIRP irp : channel.receives) {
    irp->IoStatus.Status = status;
    out.push_back(irp);
  }
  channel.receives.clear();
  channel.waiting.clear();
}

// Ends the handle, cancels the reads still queued and returns only when no callback of the channel
// is running, so the driver may then free its context.
NTSTATUS HostStack::close_channel(struct BRB_L2CA_CLOSE_CHANNEL& brb) {
  std::vector<PIRP> failed;
  BTH_ADDR remote = 0;
  uint16_t pc_cid = 0;
  bool tell_remote = false;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::unique_lock<std::mutex> held(lock_);
    Channel* channel = find_locked(brb.ChannelHandle);
    if (channel == nullptr) return STATUS_INVALID_PARAMETER;
    remote = channel->remote;
    pc_cid = channel->pc_cid;
    // A channel the remote has already closed needs no further close on the air. The request then
    // ends with STATUS_DEVICE_NOT_CONNECTED, but the entry is removed all the same.
    tell_remote = channel->state == ChannelState::kOpen;
    if (channel->state == ChannelState::kRemoteClosed) status = STATUS_DEVICE_NOT_CONNECTED;
    fail_receives_locked(*channel, STATUS_CANCELLED, failed);
    // channel dangles from here on; the wait below uses the handle only as a key. With the entry
    // gone, on_remote_close can start no new callback.
    channels_.erase(pc_cid);
    wait_callbacks(held, brb.ChannelHandle);
  }
  if (tell_remote) air_.close_channel(remote, pc_cid);
  for (PIRP irp : failed) Complete(irp, STATUS_CANCELLED);
  return status;
}

// Tries the stack's own SDP queries and SDP channels first, then the drivers' channels.
void HostStack::on_remote_close(BTH_ADDR remote, uint16_t pc_cid) {
  if (sdp_query_closed(pc_cid)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (sdp_channels_.erase(pc_cid)) return;
  }
  std::vector<PIRP> failed;
  PFNBTHPORT_INDICATION_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  INDICATION_PARAMETERS params{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    Channel* channel = find_cid_locked(pc_cid);
    if (channel == nullptr || channel->state == ChannelState::kRemoteClosed) return;
    if (channel->state == ChannelState::kIncoming) {
      channels_.erase(pc_cid);  // gone before the driver answered
      return;
    }
    // The entry stays so that the handle remains valid: transfers now fail as not connected until
    // the driver closes the channel.
    channel->state = ChannelState::kRemoteClosed;
    fail_receives_locked(*channel, STATUS_DEVICE_NOT_CONNECTED, failed);
    // The driver hears of the disconnect only if it asked for it in the callback flags; queued
    // reads fail either way.
    if (channel->callback_flags & CALLBACK_DISCONNECT) {
      callback = channel->callback;
      context = channel->callback_context;
    }
    params.ConnectionHandle = channel;
    params.BtAddress = remote;
    params.Parameters.Disconnect.Reason = L2capDisconnectRequest;
    if (callback) enter_callback_locked(channel);
  }
  // The failed reads complete before the disconnect is indicated, so the driver sees them in that
  // order.
  for (PIRP irp : failed) Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  if (callback == nullptr) return;
  {
    AtDispatch level;
    callback(context, IndicationRemoteDisconnect, &params);
  }
  leave_callback(params.ConnectionHandle);
}

// Rejects bad transfers at once. A read is parked until deliver has a packet for it, and a send is
// copied to the air and completed later.
NTSTATUS HostStack::acl_transfer(PIRP irp, struct BRB_L2CA_ACL_TRANSFER& brb) {
  std::unique_lock<std::mutex> l(lock_);
  Channel* channel = find_locked(brb.ChannelHandle);
  NTSTATUS status = STATUS_SUCCESS;
  if (channel == nullptr || channel->state == ChannelState::kIncoming || channel->state == ChannelState::kOpening) {
    status = STATUS_INVALID_PARAMETER;
  } else if (channel->state == ChannelState::kRemoteClosed) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else if (brb.TransferFlags & ACL_TRANSFER_DIRECTION_IN) {
    if (brb.Buffer == nullptr || brb.BufferSize == 0) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      // Copied while the lock is held, as the channel may be closed as soon as it is released.
      const uint16_t cid = channel->pc_cid;
      channel->receives.push_back(irp);
      // Marked under the lock: once it is released, a packet arriving on another thread may
      // complete this IRP.
      IoMarkIrpPending(irp);
      l.unlock();
      // Packets may already be waiting, in which case the read completes here; pending is still
      // the right return value for a marked IRP.
      deliver(cid);
      return STATUS_PENDING;
    }
  } else if (brb.BufferSize > channel->out_mtu || brb.Buffer == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (refuse_send_in_ != 0 && --refuse_send_in_ == 0) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    const auto* data = static_cast<const uint8_t*>(brb.Buffer);
    // A copy of its own, since the packet may outlive the driver's buffer once the IRP completes.
    std::vector<uint8_t> packet(data, data + brb.BufferSize);
    const BTH_ADDR remote = channel->remote;
    const uint16_t cid = channel->pc_cid;
    l.unlock();
    air_.send(remote, cid, std::move(packet));
    // The transfer completes once it has gone out, not inside the call.
    IoMarkIrpPending(irp);
    schedule_after(send_delay_ns_.load(), [irp] { Complete(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  }
  l.unlock();
  brb.Hdr.Status = status;
  Complete(irp, status);
  return status;
}

void HostStack::on_receive(BTH_ADDR, uint16_t pc_cid, std::vector<uint8_t> packet) {
  // The stack's own SDP traffic is taken out first; each of the two returns true only for a CID it
  // owns.
  if (sdp_receive(pc_cid, packet) || sdp_query_answer(pc_cid, packet)) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Channel* channel = find_cid_locked(pc_cid);
    if (channel == nullptr || channel->state != ChannelState::kOpen) return;
    // Beyond the agreed MTU or the queue depth the stack drops the packet.
    if (packet.size() > channel->in_mtu) return;
    // The depth limits packets only while no read is queued. With a depth of 10 and no reads, the
    // eleventh packet is lost.
    if (channel->receives.empty() && channel->waiting.size() >= channel->queue_depth) return;
    // Queued even when a read is ready, so it cannot overtake packets that came before it.
    channel->waiting.push_back(std::move(packet));
  }
  deliver(pc_cid);
}

// Called when a read is queued and when a packet arrives, whichever completes a pair. The channel
// is looked up again by CID in each round, because a completion runs without the lock and may
// queue another read or close the channel.
void HostStack::deliver(uint16_t pc_cid) {
  for (;;) {
    PIRP irp;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Channel* channel = find_cid_locked(pc_cid);
      if (channel == nullptr || channel->receives.empty() || channel->waiting.empty()) return;
      irp = channel->receives.front();
      channel->receives.pop_front();
      std::vector<uint8_t> packet = std::move(channel->waiting.front());
      channel->waiting.pop_front();
      auto& brb =
          static_cast<PBRB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->BrbL2caAclTransfer;
      // One read takes one packet. A packet of 600 bytes sets BufferSize to 600 in a buffer of
      // 1000; in a buffer of 512 it sets 512, and the rest is not kept for the next read.
      const ULONG n = static_cast<ULONG>(std::min<size_t>(packet.size(), brb.BufferSize));
      if (n != 0) std::memcpy(brb.Buffer, packet.data(), n);  // an empty packet has no data
      brb.BufferSize = n;
      brb.Hdr.Status = STATUS_SUCCESS;
    }
    Complete(irp, STATUS_SUCCESS);
  }
}

// 1 refuses the next valid send, 0 turns the refusal off.
void HostStack::refuse_send_in(unsigned n) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_send_in_ = n;
}

void HostStack::set_request_observer(RequestObserver observer) {
  std::lock_guard<std::mutex> guard(lock_);
  observer_ = std::move(observer);
}

void HostStack::fail_requests(USHORT brb_type, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  // Success clears the entry; another status stays in force for that BRB type until it is replaced
  // or cleared.
  if (status == STATUS_SUCCESS) {
    failing_.erase(brb_type);
  } else {
    failing_[brb_type] = status;
  }
}

void HostStack::refuse_interface(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  interface_status_ = status;
}

// Takes effect only for requests whose buffers pass the size checks, and lasts until set back to
// STATUS_SUCCESS.
void HostStack::fail_radio_info(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  radio_info_status_ = status;
}

// Null may mean that no server matches or that the matching one registered a null context.
PVOID HostStack::server_context(BTH_ADDR remote, uint16_t psm) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [handle, s] : servers_) {
    if (s.remote == remote && s.psm == psm) return s.context;
  }
  return nullptr;
}

size_t HostStack::queued_receives(L2CAP_CHANNEL_HANDLE handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  // A handle already closed matches nothing and counts as 0.
  for (const auto& [cid, channel] : channels_) {
    if (channel.get() == handle) return channel->receives.size();
  }
  return 0;
}

size_t HostStack::server_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return servers_.size();
}

size_t HostStack::open_channel_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Leaves out channels still being set up and those the remote has closed but the driver has not.
  return static_cast<size_t>(std::count_if(channels_.begin(), channels_.end(), [](const auto& c) {
    return c.second->state == ChannelState::kOpen;
  }));
}

size_t HostStack::queued_receives(uint16_t pc_cid) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = channels_.find(pc_cid);
  return it == channels_.end() ? 0 : it->second->receives.size();
}

}  // namespace platform::bth
