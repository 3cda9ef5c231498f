/*
 * Requests enter through the dispatch table of the PDO's driver, and SubmitBrb records each BRB
 * before Answer applies it to the channel and server state. Receives wait in their channel's queue
 * until remote_send fills one or a close or the destructor cancels them; the remote's other
 * actions reach the driver through the callbacks it gave in its BRBs. The mutex lock_ guards the
 * recorded state and is not recursive, so it is released before an IRP is completed or a callback
 * runs, as either may submit another BRB.
 */
#include "tests/support/fake_bth_stack.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace fake_bth {
namespace {

// Each block has the size of the whole BRB whatever its type, so SubmitBrb can copy `*brb` without
// reading past the end.
PBRB AllocateBrb(BRB_TYPE type, ULONG tag) {
  auto* brb = static_cast<PBRB>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(BRB), tag));
  if (brb != nullptr) {
    brb->BrbHeader.Type = type;
    brb->BrbHeader.Length = sizeof(BRB);
  }
  return brb;
}

void FreeBrb(PBRB brb) { ExFreePool(brb); }

// Clears the block and hands it back, so a caller can set the one field its indication needs in
// the same expression.
PINDICATION_PARAMETERS Parameters(INDICATION_PARAMETERS* p, L2CAP_CHANNEL_HANDLE handle, BTH_ADDR address) {
  std::memset(p, 0, sizeof(*p));
  p->ConnectionHandle = handle;
  p->BtAddress = address;
  return p;
}

// Call it with lock_ released: the driver may submit a BRB from inside the callback.
void Indicate(PFNBTHPORT_INDICATION_CALLBACK callback, PVOID context, INDICATION_CODE code,
              PINDICATION_PARAMETERS parameters) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  callback(context, code, parameters);
  KeLowerIrql(old);
}

}  // namespace

// The IRP may be freed during completion, so the status is stored first and callers return their
// own copy of it instead of reading the IRP again.
void CompleteAtDispatch(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeLowerIrql(old);
}

FakeBthStack::FakeBthStack() {
  driver_.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
  driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  // Dispatch routines are static and get only the device; Of finds this object through the
  // driver's Context.
  driver_.Context = this;
  IoCreateDevice(&driver_, 0, nullptr, 0x41, 0, FALSE, &pdo_);
  device_info.address = 0x001122334455ull;
  device_info.classOfDevice = 0x240404;
  std::strcpy(device_info.name, "Phone");
}

FakeBthStack::~FakeBthStack() {
  // Receives still queued are completed before the device goes, so their IRPs do not stay pending
  // for good.
  for (auto& [handle, channel] : channels_) FailReceives(&channel.Receives);
  IoDeleteDevice(pdo_);
}

FakeBthStack* FakeBthStack::Of(PDEVICE_OBJECT device) {
  return static_cast<FakeBthStack*>(device->DriverObject->Context);
}

void FakeBthStack::Reference(PVOID context) {
  auto* self = static_cast<FakeBthStack*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  ++self->references_;
}

void FakeBthStack::Dereference(PVOID context) {
  auto* self = static_cast<FakeBthStack*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  --self->references_;
}

NTSTATUS FakeBthStack::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  FakeBthStack* self = Of(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // A PnP request that is not answered here completes with the status it arrived with, which is
  // the rule for a PDO.
  NTSTATUS status = irp->IoStatus.Status;
  if (location->MinorFunction == IRP_MN_QUERY_INTERFACE &&
      *location->Parameters.QueryInterface.InterfaceType == GUID_BTHDDI_PROFILE_DRIVER_INTERFACE) {
    status = self->interface_status;
    // A wrong size or version wins over interface_status, whatever the test has set there.
    if (location->Parameters.QueryInterface.Size < sizeof(BTH_PROFILE_DRIVER_INTERFACE) ||
        location->Parameters.QueryInterface.Version != BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI) {
      status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
      auto* profile = reinterpret_cast<BTH_PROFILE_DRIVER_INTERFACE*>(location->Parameters.QueryInterface.Interface);
      profile->Interface.Size = sizeof(BTH_PROFILE_DRIVER_INTERFACE);
      profile->Interface.Version = BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI;
      profile->Interface.Context = self;
      profile->Interface.InterfaceReference = Reference;
      profile->Interface.InterfaceDereference = Dereference;
      profile->BthAllocateBrb = AllocateBrb;
      profile->BthFreeBrb = FreeBrb;
      // The interface is handed out with one reference already taken, which the driver gives back
      // through InterfaceDereference.
      Reference(self);
    }
  }
  CompleteAtDispatch(irp, status);
  return status;
}

NTSTATUS FakeBthStack::DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  FakeBthStack* self = Of(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_BTH_GET_RADIO_INFO) {
    status = self->radio_info_status;
    if (location->Parameters.DeviceIoControl.InputBufferLength != sizeof(BTH_ADDR) ||
        location->Parameters.DeviceIoControl.OutputBufferLength < BTH_RADIO_INFO_REQUEST_SIZE) {
      status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
      std::lock_guard<std::mutex> guard(self->lock_);
      // The address asked about is kept for radio_info_address(); the answer itself does not
      // depend on it.
      std::memcpy(&self->radio_info_address_, location->Parameters.DeviceIoControl.Type3InputBuffer,
                  sizeof(BTH_ADDR));
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &self->lmp_features, sizeof(ULONGLONG));
      irp->IoStatus.Information = BTH_RADIO_INFO_REQUEST_SIZE;
    }
  }
  CompleteAtDispatch(irp, status);
  return status;
}

NTSTATUS FakeBthStack::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  FakeBthStack* self = Of(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  // SubmitBrb takes over the completion of the IRP, so nothing here may touch it afterwards.
  if (code == IOCTL_INTERNAL_BTH_SUBMIT_BRB) {
    return self->SubmitBrb(irp, static_cast<PBRB>(location->Parameters.Others.Argument1));
  }
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (code == IOCTL_INTERNAL_BTHENUM_GET_DEVINFO) {
    status = self->device_info_status;
    if (NT_SUCCESS(status)) {
      const ULONG room = location->Parameters.DeviceIoControl.OutputBufferLength;
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &self->device_info,
                  std::min<ULONG>(room, sizeof(BTH_DEVICE_INFO)));
      // The reported length is set apart from the bytes copied: with device_info_length 8 and
      // ample room, the whole structure is copied but 8 is reported.
      irp->IoStatus.Information = std::min(room, self->device_info_length);
    }
  }
  CompleteAtDispatch(irp, status);
  return status;
}

// The failure lasts until it is set again; setting STATUS_SUCCESS lets the type work once more,
// because SubmitBrb tests the stored status with NT_SUCCESS.
void FakeBthStack::fail_brb(USHORT type, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_[type] = status;
}

void FakeBthStack::delay_brb(USHORT type, int64_t delay_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  delays_[type] = delay_ns;
}

// Called with the lock held. Handles count up from 0x100 and are not reused, so a closed channel's
// record stays apart from those of later channels.
L2CAP_CHANNEL_HANDLE FakeBthStack::NewHandle() { return reinterpret_cast<L2CAP_CHANNEL_HANDLE>(next_handle_++); }

NTSTATUS FakeBthStack::SubmitBrb(PIRP irp, PBRB brb) {
  const USHORT type = brb->BrbHeader.Type;
  NTSTATUS failure = STATUS_SUCCESS;
  int64_t delay = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Recorded before Answer writes its results, so the copy shows what the driver filled in. The
    // remove lock's count is read atomically because other threads may be changing it.
    seen_.push_back({type, *brb, irp->IoStatus.Status, location->MajorFunction,
                     location->Parameters.DeviceIoControl.IoControlCode,
                     watched_lock ? __atomic_load_n(&watched_lock->IoCount, __ATOMIC_ACQUIRE) : -1});
    if (auto it = failures_.find(type); it != failures_.end()) failure = it->second;
    if (auto it = delays_.find(type); it != delays_.end()) delay = it->second;
  }
  // A failure set by the test skips Answer, so channels and server stay as they were, and it also
  // skips any delay.
  if (!NT_SUCCESS(failure)) return Finish(irp, type, failure);
  const NTSTATUS status = Answer(irp, brb);
  // A queued receive is out of this method's hands: once the lock is released remote_send may
  // complete it, so the IRP is neither touched nor delayed here.
  if (status == STATUS_PENDING) return status;
  if (delay > 0) {
    // Marked pending before the completion is scheduled, as it must be when the dispatch routine
    // returns STATUS_PENDING.
    IoMarkIrpPending(irp);
    // Only the completion waits. Answer has already changed the model, so a delayed open shows up
    // in open_channels() before the driver learns of it.
    platform::schedule_after(delay, [irp, status] { CompleteAtDispatch(irp, status); });
    return STATUS_PENDING;
  }
  return Finish(irp, type, status);
}

NTSTATUS FakeBthStack::Finish(PIRP irp, USHORT, NTSTATUS status) {
  CompleteAtDispatch(irp, status);
  return status;
}

// The queue is emptied into a local one first, so a completion routine that queues a new receive
// does not disturb the loop. Call it without the lock.
void FakeBthStack::FailReceives(std::deque<PIRP>* receives) {
  std::deque<PIRP> failed;
  failed.swap(*receives);
  for (PIRP irp : failed) CompleteAtDispatch(irp, STATUS_CANCELLED);
}

NTSTATUS FakeBthStack::Answer(PIRP irp, PBRB brb) {
  // A unique_lock, because the close case has to release it early.
  std::unique_lock<std::mutex> guard(lock_);
  switch (brb->BrbHeader.Type) {
    case BRB_HCI_GET_LOCAL_BD_ADDR:
      brb->BrbGetLocalBdAddress.BtAddress = local_address;
      return STATUS_SUCCESS;
    case BRB_L2CA_REGISTER_SERVER: {
      auto& server = brb->BrbL2caRegisterServer;
      server_ = true;
      server_callback_ = server.IndicationCallback;
      server_context_ = server.IndicationCallbackContext;
      server_reference_ = server.ReferenceObject;
      // One server is modelled: its handle is fixed, and a second registration replaces the
      // callback, context and reference of the first.
      server.ServerHandle = reinterpret_cast<L2CAP_SERVER_HANDLE>(0x5E);
      return STATUS_SUCCESS;
    }
    case BRB_L2CA_UNREGISTER_SERVER:
      if (!server_ || brb->BrbL2caUnregisterServer.ServerHandle != reinterpret_cast<L2CAP_SERVER_HANDLE>(0x5E)) {
        return STATUS_INVALID_PARAMETER;
      }
      server_ = false;
      return STATUS_SUCCESS;
    case BRB_L2CA_OPEN_CHANNEL: {
      auto& open = brb->BrbL2caOpenChannel;
      open.Response = open_response;
      // Any answer but 0 counts as a refusal; the driver still finds it in Response, and no
      // channel is created.
      if (open_response != 0) return STATUS_UNSUCCESSFUL;
      open.ChannelHandle = NewHandle();
      ChannelModel& channel = channels_[open.ChannelHandle];
      channel.Psm = open.Psm;
      channel.Open = true;
      channel.Callback = open.Callback;
      channel.CallbackContext = open.CallbackContext;
      // The smaller side wins in both directions: with remote_mtu 1021, a preferred 672 gives 672
      // and a preferred 4096 gives 1021.
      open.OutResults.Mtu = std::min(open.ConfigOut.Mtu.Preferred, remote_mtu);
      open.InResults.Mtu = std::min(open.ConfigIn.Mtu.Preferred, remote_mtu);
      return STATUS_SUCCESS;
    }
    case BRB_L2CA_OPEN_CHANNEL_RESPONSE: {
      auto& answer = brb->BrbL2caOpenChannel;
      auto it = channels_.find(answer.ChannelHandle);
      // Only a known channel that is not yet open can be answered.
      if (it == channels_.end() || it->second.Open) return STATUS_INVALID_PARAMETER;
      it->second.Response = answer.Response;
      // Refusing a connection is itself a successful BRB; the channel just stays closed, with the
      // answer kept for the test.
      if (answer.Response != 0) return STATUS_SUCCESS;
      it->second.Open = true;
      it->second.Callback = answer.Callback;
      it->second.CallbackContext = answer.CallbackContext;
      answer.OutResults.Mtu = std::min(answer.ConfigOut.Mtu.Preferred, remote_mtu);
      answer.InResults.Mtu = std::min(answer.ConfigIn.Mtu.Preferred, remote_mtu);
      return STATUS_SUCCESS;
    }
    case BRB_L2CA_CLOSE_CHANNEL: {
      auto it = channels_.find(brb->BrbL2caCloseChannel.ChannelHandle);
      if (it == channels_.end()) return STATUS_INVALID_PARAMETER;
      // After remote_disconnect the driver still has to close the channel, and that close reports
      // STATUS_DEVICE_NOT_CONNECTED. The record stays in the map, so a test can still read what
      // was sent.
      const bool dropped = it->second.DroppedByRemote;
      it->second.Open = false;
      std::deque<PIRP> receives;
      receives.swap(it->second.Receives);
      // Cancelled receives run the driver's completion routines, which may submit BRBs and would
      // block on a held lock.
      guard.unlock();
      FailReceives(&receives);
      return dropped ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
    }
    case BRB_L2CA_ACL_TRANSFER: {
      NTSTATUS status = Transfer(irp, &brb->BrbL2caAclTransfer);
      return status;
    }
    case BRB_ACL_GET_MODE:
      brb->BrbAclGetMode.AclMode = acl_mode;
      return STATUS_SUCCESS;
    case BRB_ACL_ENTER_ACTIVE_MODE:
      // The change sticks, so a later BRB_ACL_GET_MODE reads active.
      acl_mode = AclModeActive;
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

// Called with the lock held.
NTSTATUS FakeBthStack::Transfer(PIRP irp, struct BRB_L2CA_ACL_TRANSFER* transfer) {
  auto it = channels_.find(transfer->ChannelHandle);
  if (it == channels_.end() || !it->second.Open) return STATUS_INVALID_HANDLE;
  if (transfer->TransferFlags & ACL_TRANSFER_DIRECTION_IN) {
    // Marked and queued under the same lock, so remote_send cannot complete the IRP before it is
    // marked pending.
    IoMarkIrpPending(irp);
    it->second.Receives.push_back(irp);
    return STATUS_PENDING;
  }
  const auto* data = static_cast<const UCHAR*>(transfer->Buffer);
  // Copied, since the driver may reuse or free its buffer once the IRP completes.
  it->second.Sent.emplace_back(data, data + transfer->BufferSize);
  return STATUS_SUCCESS;
}

// Returns null when no server is registered. The channel starts out not open; the driver opens or
// refuses it with BRB_L2CA_OPEN_CHANNEL_RESPONSE, perhaps from within the callback, so the outcome
// is read from channel().
L2CAP_CHANNEL_HANDLE FakeBthStack::remote_connect(USHORT psm) {
  PFNBTHPORT_INDICATION_CALLBACK callback;
  PVOID context;
  L2CAP_CHANNEL_HANDLE handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!server_) return nullptr;
    handle = NewHandle();
    ChannelModel& channel = channels_[handle];
    channel.Psm = psm;
    channel.Incoming = true;
    callback = server_callback_;
    context = server_context_;
  }
  INDICATION_PARAMETERS p;
  Parameters(&p, handle, device_info.address)->Parameters.Connect.Request.PSM = psm;
  Indicate(callback, context, IndicationRemoteConnect, &p);
  return handle;
}

bool FakeBthStack::remote_send(L2CAP_CHANNEL_HANDLE handle, const Bytes& bytes, ULONG reported) {
  PIRP irp;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = channels_.find(handle);
    if (it == channels_.end() || it->second.Receives.empty()) return false;
    irp = it->second.Receives.front();
    // Taken off the queue under the lock, so a close at the same moment cannot complete the same
    // IRP.
    it->second.Receives.pop_front();
  }
  // The driver's BRB is the argument of the location the stack served.
  auto* brb = static_cast<PBRB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  auto& transfer = brb->BrbL2caAclTransfer;
  std::memcpy(transfer.Buffer, bytes.data(), std::min<size_t>(bytes.size(), transfer.BufferSize));
  // BufferSize limits the copy above and only then takes the reported size: 3 bytes with
  // `reported` 5 copies 3 and reports 5.
  transfer.BufferSize = reported ? reported : static_cast<ULONG>(bytes.size());
  CompleteAtDispatch(irp, STATUS_SUCCESS);
  return true;
}

// Marks the channel and tells the driver, no more: it stays open and its receives stay queued
// until the driver closes it.
void FakeBthStack::remote_disconnect(L2CAP_CHANNEL_HANDLE handle) {
  PFNBTHPORT_INDICATION_CALLBACK callback;
  PVOID context;
  std::deque<PIRP> receives;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = channels_.find(handle);
    if (it == channels_.end() || !it->second.Open) return;
    it->second.DroppedByRemote = true;
    callback = it->second.Callback;
    context = it->second.CallbackContext;
  }
  INDICATION_PARAMETERS p;
  Parameters(&p, handle, device_info.address)->Parameters.Disconnect.Reason = L2capDisconnectRequest;
  Indicate(callback, context, IndicationRemoteDisconnect, &p);
}

// Returns a copy, so a test can walk it while the driver submits more.
std::vector<BrbSeen> FakeBthStack::brbs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

std::vector<BrbSeen> FakeBthStack::brbs_of(USHORT type) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<BrbSeen> out;
  for (const BrbSeen& b : seen_) {
    if (b.Type == type) out.push_back(b);
  }
  return out;
}

size_t FakeBthStack::count(USHORT type) const { return brbs_of(type).size(); }

// A snapshot; an unknown handle gives a default record, whose Response is 0xFFFF.
ChannelModel FakeBthStack::channel(L2CAP_CHANNEL_HANDLE handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = channels_.find(handle);
  return it == channels_.end() ? ChannelModel{} : it->second;
}

// Oldest first, since the map is ordered by handle and handles count up.
std::vector<L2CAP_CHANNEL_HANDLE> FakeBthStack::open_channels() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<L2CAP_CHANNEL_HANDLE> out;
  for (const auto& [handle, channel] : channels_) {
    if (channel.Open) out.push_back(handle);
  }
  return out;
}

size_t FakeBthStack::waiting_receives(L2CAP_CHANNEL_HANDLE handle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = channels_.find(handle);
  return it == channels_.end() ? 0 : it->second.Receives.size();
}

bool FakeBthStack::server_registered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return server_;
}

// Unregistering clears only server_, so this still gives the last registration's context.
PVOID FakeBthStack::server_context() const {
  std::lock_guard<std::mutex> guard(lock_);
  return server_context_;
}

PVOID FakeBthStack::server_reference() const {
  std::lock_guard<std::mutex> guard(lock_);
  return server_reference_;
}

// One after a successful interface query, back to 0 once the driver has released it.
int FakeBthStack::interface_references() const {
  std::lock_guard<std::mutex> guard(lock_);
  return references_;
}

BTH_ADDR FakeBthStack::radio_info_address() const {
  std::lock_guard<std::mutex> guard(lock_);
  return radio_info_address_;
}

}  // namespace fake_bth
