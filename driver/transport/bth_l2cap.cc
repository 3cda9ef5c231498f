// The transport context of a remote device, its server registration and the
// opening and closing of channels.
#include "driver/transport/bth_l2cap.h"

#include <cstring>

#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_devinfo.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

constexpr USHORT kMinMtu = 48;             // L2CAP's minimum
constexpr USHORT kMaxMtu = 1024;           // one lookaside buffer
constexpr USHORT kMinFlushTimeout = 2;     // ms
constexpr USHORT kFlushTimeout = 200;      // ms: late media is dropped, not queued
constexpr USHORT kMaxFlushTimeout = 2047;  // ms

// Shared by the waiting caller and the completion routine; the caller allocates it and frees it
// after the wait.
struct BthQueryCompletion {
  KEVENT Event;
  NTSTATUS Status;
};

// The completion frees the IRP, so it leaves the bus driver's final status in
// the context for the waiting caller.
NTSTATUS QueryCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* completion = static_cast<BthQueryCompletion*>(context);
  // The order matters: the status is copied while the IRP still exists, and the event is set last
  // because the woken caller frees this block.
  completion->Status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  KeSetEvent(&completion->Event, IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from working on the IRP that was just freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Asks the bus driver for its profile interface, which is written straight into
// context->ProfileInterface; that buffer must be allocated before the call.
NTSTATUS QueryProfileInterface(PDEVICE_OBJECT device, BthBasicContext* context) {
  auto* completion = static_cast<BthQueryCompletion*>(
      ExAllocatePoolZero(NonPagedPoolNx, sizeof(BthQueryCompletion), BTH_COMPLETION_TAG));
  // Skipped when the first allocation failed, so one null test covers both failures.
  PIRP irp = completion ? IoAllocateIrp(device->StackSize, FALSE) : nullptr;
  if (irp == nullptr) {
    if (completion) ExFreePoolWithTag(completion, BTH_COMPLETION_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeEvent(&completion->Event, NotificationEvent, FALSE);
  // PnP requests start out as not supported; a driver that does not know the interface leaves the
  // status alone, and the query reads as failed.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &GUID_BTHDDI_PROFILE_DRIVER_INTERFACE;
  next->Parameters.QueryInterface.Size = sizeof(BTH_PROFILE_DRIVER_INTERFACE);
  next->Parameters.QueryInterface.Version = BTHDDI_PROFILE_DRIVER_INTERFACE_VERSION_FOR_QI;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(context->ProfileInterface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  // Called on success, error and cancellation alike, since it is the routine that frees the IRP
  // and wakes the caller.
  IoSetCompletionRoutine(irp, QueryCompletion, completion, TRUE, TRUE, TRUE);
  if (IoCallDriver(A2dpGetDeviceContext(device)->Pdo, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&completion->Event, Executive, KernelMode, FALSE, nullptr);
  }
  // Read from the shared block, as the IRP is gone by now. Without STATUS_PENDING the completion
  // routine has already run, so no wait is needed.
  const NTSTATUS status = completion->Status;
  ExFreePoolWithTag(completion, BTH_COMPLETION_TAG);
  return status;
}

// Gives back what the initialisation took; the context then holds nothing.
void ReleaseBuffers(BthBasicContext* context, bool referenced) {
  BTH_PROFILE_DRIVER_INTERFACE* profile = context->ProfileInterface;
  if (referenced && profile != nullptr && profile->Interface.InterfaceDereference) {
    profile->Interface.InterfaceDereference(profile->Interface.Context);
  }
  if (profile) CVN_FREE(profile);
  if (context->DeviceInfo) CVN_FREE(context->DeviceInfo);
  context->ProfileInterface = nullptr;
  context->DeviceInfo = nullptr;
}

// The address is only traced, but a failure here still ends the initialisation.
NTSTATUS QueryLocalAddress(PDEVICE_OBJECT device, BthBasicContext* context) {
  PBRB brb = BthAllocateBrb(context, BRB_HCI_GET_LOCAL_BD_ADDR);
  if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = BthSubmitBrbSync(device, brb);
  if (NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "local radio %012llX",
                static_cast<unsigned long long>(brb->BrbGetLocalBdAddress.BtAddress));
  }
  BthFreeBrb(context, brb);
  return status;
}

void FillMtu(CHANNEL_CONFIG_PARAMETERS* config, USHORT preferred) {
  // Assigned, not combined, so further flags such as CFG_FLUSHTO have to be added after this call.
  config->Flags = CFG_MTU;
  config->Mtu = {kMinMtu, preferred, kMaxMtu};
}

// Closes the record's channel with the reserve set aside when it opened. A
// close the stack answers, whatever its answer, leaves the record closed: the
// stack gives the channel's transfers back. One the remove lock refuses was
// never sent, so the record keeps its channel and its reserve.
void CloseRecord(PDEVICE_OBJECT device, BthConnection* record) {
  BthBasicContext* context = record->Basic;
  // Normally the reserve dates from the open or accept. If it is gone and no new one can be had,
  // the handle stays in the record and a later close can try again.
  if (record->Close.Brb == nullptr && !NT_SUCCESS(BthReserveRequest(device, context, BRB_L2CA_CLOSE_CHANNEL,
                                                                      &record->Close))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "channel not closed: nothing set aside for the close");
    return;
  }
  struct BRB_L2CA_CLOSE_CHANNEL& close = record->Close.Brb->BrbL2caCloseChannel;
  close.BtAddress = record->RemoteAddress;
  close.ChannelHandle = record->ChannelHandle;
  const NTSTATUS status = BthSubmitReserved(device, context, &record->Close);
  if (status == STATUS_DELETE_PENDING) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "channel close not sent: the device is leaving");
    return;
  }
  // Not connected is the ordinary answer when the remote dropped the channel first, so it is not
  // traced as an error.
  if (!NT_SUCCESS(status) && status != STATUS_DEVICE_NOT_CONNECTED) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "channel close failed: %s (0x%08X)", NtStatusName(status), status);
  }
  record->ChannelHandle = nullptr;
  record->OutMtu = 0;
  record->InMtu = 0;
}

// Takes the record's flag without waiting. Exactly one contender changes FALSE to TRUE; one that
// gets false does not own the flag and must not clear it.
bool TakeBusy(BthConnection* record) {
  BOOLEAN expected = FALSE;
  return record->Busy.compare_exchange_strong(expected, TRUE);
}

// Takes an opened or accepted channel into the record; a channel that cannot
// receive is closed again, since the remote would otherwise keep a channel
// the driver forgot.
NTSTATUS TakeChannel(PDEVICE_OBJECT device, BthConnection* record, const struct BRB_L2CA_OPEN_CHANNEL& brb) {
  // The limits are in place before the handle shows the channel open.
  record->OutMtu = brb.OutResults.Mtu;
  record->InMtu = brb.InResults.Mtu;
  // CloseRecord reads the address and the handle, so both are stored before the receive start that
  // may lead to it.
  record->RemoteAddress = brb.BtAddress;
  record->ChannelHandle = brb.ChannelHandle;
  const NTSTATUS status = BthStartReceiving(device, record);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "receiving not started (%s, 0x%08X); channel closed",
                NtStatusName(status), status);
    // Not BthCloseChannel: the caller already holds Busy, so that one would skip the close.
    CloseRecord(device, record);
  }
  return status;
}

}  // namespace

// Fills the settings an outgoing open and an accepted connect have in common. The caller sets
// CallbackContext itself, since the indications of the channel arrive with it.
void BthFillChannelConfig(struct BRB_L2CA_OPEN_CHANNEL* brb, BthBasicContext* context, BOOLEAN flush_timeout) {
  FillMtu(&brb->ConfigOut, context->PreferredMtu);
  if (flush_timeout) {
    brb->ConfigOut.Flags |= CFG_FLUSHTO;
    brb->ConfigOut.FlushTO = {kMinFlushTimeout, kFlushTimeout, kMaxFlushTimeout};
  }
  // The receive side prefers the maximum, giving 48, 1024, 1024, while the send side prefers the
  // context's PreferredMtu within the same limits.
  FillMtu(&brb->ConfigIn, kMaxMtu);
  brb->CallbackFlags = CALLBACK_DISCONNECT;
  brb->Callback = BthIndicationCallback;
  brb->IncomingQueueDepth = static_cast<UCHAR>(BTH_RECEIVES_OUTSTANDING);
}

NTSTATUS BthConnectionAlloc(PDEVICE_OBJECT device, BthConnection** record) {
  *record = nullptr;
  auto* connection = static_cast<BthConnection*>(CVN_ALLOC(sizeof(BthConnection)));
  if (connection == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for a channel record");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zero is the state the other functions start from: no channel handle, no close reserve, Busy
  // clear and no transport context. It has to come before the lookaside lists are set up, or it
  // would wipe them.
  std::memset(static_cast<void*>(connection), 0, sizeof(BthConnection));
  ExInitializeNPagedLookasideList(&connection->SendBuffers, nullptr, nullptr, 0, BTH_BUFFER_SIZE, BTH_BUFFER_TAG, 0);
  ExInitializeNPagedLookasideList(&connection->ReceiveBuffers, nullptr, nullptr, 0, BTH_BUFFER_SIZE, BTH_BUFFER_TAG, 0);
  connection->Owner = device;
  *record = connection;
  return STATUS_SUCCESS;
}

void BthConnectionFree(BthConnection** record) {
  if (record == nullptr || *record == nullptr) return;
  if ((*record)->Close.Brb != nullptr) {
    // The owner gives the reserve back while the transport context lives.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "channel record freed with its close reserve");
  }
  // Returns the cached buffers to the pool; the list heads lie inside the record, so both lists go
  // before it does.
  ExDeleteNPagedLookasideList(&(*record)->SendBuffers);
  ExDeleteNPagedLookasideList(&(*record)->ReceiveBuffers);
  CVN_FREE(*record);
  *record = nullptr;
}

// Builds the transport context in dependency order: buffers, profile interface, bookkeeping,
// device information, then the server. A failure empties the context again but does not free it;
// that is left to BthBasicContextRelease.
NTSTATUS BthBasicContextInit(PDEVICE_OBJECT device, USHORT psm, BthConnection* signalling, BthBasicContext* context) {
  context->Device = device;
  context->ProfileInterface =
      static_cast<BTH_PROFILE_DRIVER_INTERFACE*>(CVN_ALLOC(sizeof(BTH_PROFILE_DRIVER_INTERFACE)));
  context->DeviceInfo = static_cast<BTH_DEVICE_INFO*>(CVN_ALLOC(sizeof(BTH_DEVICE_INFO)));
  if (context->ProfileInterface == nullptr || context->DeviceInfo == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for the profile interface or device information");
    // No reference is held yet, and ReleaseBuffers copes with either pointer being null.
    ReleaseBuffers(context, false);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(context->ProfileInterface, 0, sizeof(BTH_PROFILE_DRIVER_INTERFACE));
  NTSTATUS status = QueryProfileInterface(device, context);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "profile interface query failed: %s (0x%08X)", NtStatusName(status),
                status);
    ReleaseBuffers(context, false);
    // The cause of a failed query appears only in the trace; callers see a single status for it.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  InitializeListHead(&context->Records);
  KeInitializeSpinLock(&context->RecordLock);
  context->RecordCount = 0;
  // Starts signalled because no record is outstanding, so a release right after this does not
  // block.
  KeInitializeEvent(&context->Idle, NotificationEvent, TRUE);
  context->Closing = 0;
  // Set before the server is registered, since AcceptWork takes the transport context from the
  // record.
  signalling->Basic = context;

  status = QueryLocalAddress(device, context);
  // Has to precede the registration, which reads the remote's address from DeviceInfo.
  if (NT_SUCCESS(status)) status = BthGetDeviceInfo(A2dpGetDeviceContext(device)->Pdo, context->DeviceInfo);
  if (NT_SUCCESS(status)) {
    context->PreferredMtu = BTH_DEFAULT_MTU;
    status = BthRegisterServer(device, context, signalling, psm);
  }
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "transport initialisation failed: %s (0x%08X)", NtStatusName(status),
                status);
    // The interface query succeeded by this point, so its reference is dropped too. The null
    // ProfileInterface left behind makes BthBasicContextRelease free just the context.
    ReleaseBuffers(context, true);
  }
  return status;
}

void BthBasicContextRelease(PDEVICE_OBJECT device, BthBasicContext** slot) {
  BthBasicContext* context = *slot;
  if (context == nullptr) return;
  // Null when initialisation failed; there is then neither a server nor a reference to undo.
  if (context->ProfileInterface != nullptr) {
    context->Closing = 1;
    PIO_REMOVE_LOCK lock = A2dpGetDeviceContext(device)->RemoveLock;
    // IoReleaseRemoveLockAndWait needs an acquisition of its own to release. When the acquire
    // fails, held stays false and the final wait is skipped.
    const bool held = lock != nullptr && NT_SUCCESS(IoAcquireRemoveLock(lock, context));
    KeWaitForSingleObject(&context->Idle, Executive, KernelMode, FALSE, nullptr);
    // Sent before the remove lock is closed below, because afterwards the lock would refuse the
    // request with STATUS_DELETE_PENDING.
    if (context->ServerHandle != nullptr) BthUnregisterServer(device, context, context->ServerPsm);
    if (held) IoReleaseRemoveLockAndWait(lock, context);  // the device is being removed
    // Given back while the context still has its profile interface.
    BthReleaseReserve(context, &context->Unregister);
    ReleaseBuffers(context, true);
  }
  CVN_FREE(context);
  *slot = nullptr;
}

NTSTATUS BthRegisterServer(PDEVICE_OBJECT device, BthBasicContext* context, BthConnection* signalling, USHORT psm) {
  if (context->ServerHandle != nullptr) return STATUS_SUCCESS;  // an unregistration that was refused: still ours
  // The unregistration must never fail for want of memory: a server left
  // registered would call back into a freed record.
  NTSTATUS status = BthReserveRequest(device, context, BRB_L2CA_UNREGISTER_SERVER, &context->Unregister);
  if (!NT_SUCCESS(status)) return status;
  PBRB brb = BthAllocateBrb(context, BRB_L2CA_REGISTER_SERVER);
  if (brb == nullptr) {
    BthReleaseReserve(context, &context->Unregister);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  struct BRB_L2CA_REGISTER_SERVER& server = brb->BrbL2caRegisterServer;
  // The address of this one remote limits the server to connections from it.
  server.BtAddress = context->DeviceInfo->address;
  server.PSM = psm;
  server.IndicationFlags = 0;
  server.IndicationCallback = BthIndicationCallback;
  // Connect indications arrive with this record, so it has to live as long as the registration.
  server.IndicationCallbackContext = signalling;
  server.ReferenceObject = device;
  status = BthSubmitBrbSync(device, brb);
  if (NT_SUCCESS(status)) {
    context->Device = device;
    // A non-null handle is the mark of a live registration that this function, BthUnregisterServer
    // and BthBasicContextRelease test. It is copied out before the BRB is freed.
    context->ServerHandle = server.ServerHandle;
    context->ServerPsm = psm;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "server for PSM 0x%04X not registered: %s (0x%08X)", psm,
                NtStatusName(status), status);
    BthReleaseReserve(context, &context->Unregister);
  }
  BthFreeBrb(context, brb);
  return status;
}

NTSTATUS BthUnregisterServer(PDEVICE_OBJECT device, BthBasicContext* context, USHORT psm) {
  if (context->ServerHandle == nullptr) return STATUS_UNSUCCESSFUL;
  // The reserve normally dates from the registration; it is renewed only if it is gone.
  if (context->Unregister.Brb == nullptr &&
      !NT_SUCCESS(BthReserveRequest(device, context, BRB_L2CA_UNREGISTER_SERVER, &context->Unregister))) {
    return STATUS_UNSUCCESSFUL;
  }
  struct BRB_L2CA_UNREGISTER_SERVER& server = context->Unregister.Brb->BrbL2caUnregisterServer;
  server.BtAddress = context->DeviceInfo->address;
  server.ServerHandle = context->ServerHandle;
  server.Psm = psm;
  const NTSTATUS status = BthSubmitReserved(device, context, &context->Unregister);
  // The request never reached the stack, so the handle is kept and a later BthRegisterServer
  // returns success at once.
  if (status == STATUS_DELETE_PENDING) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "server for PSM 0x%04X not unregistered: the device is leaving", psm);
    return status;
  }
  // Answered: the stack holds no registration of ours any more, whatever it said.
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "server for PSM 0x%04X not unregistered: %s (0x%08X)", psm,
                NtStatusName(status), status);
  }
  // BthOpenChannel takes the record's owner and the reference object from this field, so channels
  // are opened only while the server is registered.
  context->Device = nullptr;
  context->ServerHandle = nullptr;
  context->ServerPsm = 0;
  return status;
}

// Opens an outgoing channel and starts receiving on it. Success is also returned when the record
// already has a channel or another operation holds it, so the caller learns from ChannelHandle
// whether a channel is there.
NTSTATUS BthOpenChannel(PDEVICE_OBJECT device, USHORT psm, BOOLEAN flush_timeout, BthConnection* record) {
  BthBasicContext* context = record->Basic;
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  if (record->ChannelHandle != nullptr || !TakeBusy(record)) return STATUS_SUCCESS;
  // What the channel's close needs is set aside before the channel exists.
  PBRB brb = nullptr;
  if (record->Close.Brb != nullptr ||
      NT_SUCCESS(BthReserveRequest(device, context, BRB_L2CA_CLOSE_CHANNEL, &record->Close))) {
    brb = BthAllocateBrb(context, BRB_L2CA_OPEN_CHANNEL);
  }
  // Reached both when the reserve and when the BRB could not be had, so one path undoes either
  // case.
  if (brb == nullptr) {
    BthReleaseReserve(context, &record->Close);
    record->Busy = FALSE;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  struct BRB_L2CA_OPEN_CHANNEL& open = brb->BrbL2caOpenChannel;
  open.BtAddress = context->DeviceInfo->address;
  open.Psm = psm;
  open.ChannelFlags = 0;
  BthFillChannelConfig(&open, context, flush_timeout);
  open.CallbackContext = record;
  open.ReferenceObject = context->Device;
  NTSTATUS status = BthSubmitBrbSync(device, brb);
  // A success without a handle is treated as a failure, since there would be nothing to send on or
  // close.
  if (!NT_SUCCESS(status) || open.ChannelHandle == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "channel to PSM 0x%04X not opened: %s (0x%08X), response %u", psm,
                NtStatusName(status), status, open.Response);
    record->ChannelHandle = nullptr;
    BthReleaseReserve(context, &record->Close);
    // A security block is kept apart as access denied; other causes become no such device. The
    // response is read here because the BRB is freed below.
    status = open.Response == CONNECT_RSP_RESULT_SECURITY_BLOCK ? STATUS_ACCESS_DENIED : STATUS_NO_SUCH_DEVICE;
  } else {
    // In place before receiving starts, because QueueIndication drops indications of a record
    // without an owner.
    record->Owner = context->Device;
    status = TakeChannel(device, record, open);
  }
  BthFreeBrb(context, brb);
  // Held until TakeChannel is done, so no other close can interfere while receiving starts.
  record->Busy = FALSE;
  return status;
}

void BthCloseChannel(PDEVICE_OBJECT device, BthConnection* record) {
  // A close that meets a busy record is dropped, not postponed; the caller is not told.
  if (record->ChannelHandle == nullptr || !TakeBusy(record)) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_BTH, "close skipped: channel busy or closed");
    return;
  }
  CloseRecord(device, record);
  record->Busy = FALSE;
}

// The caller must hold the record's Busy flag, as AcceptWork does: if receiving does not start,
// the channel is closed without taking the flag again.
NTSTATUS BthTakeAcceptedChannel(PDEVICE_OBJECT device, BthConnection* record, const struct BRB_L2CA_OPEN_CHANNEL& brb) {
  return TakeChannel(device, record, brb);
}
