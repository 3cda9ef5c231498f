// Request plumbing of the transport: BRBs and their IRPs, the synchronous
// submit, the records of asynchronous transfers, the receive chain and the
// ACL link mode requests.
#include <algorithm>

#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

NTSTATUS SyncCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* completion = static_cast<BthSyncCompletion*>(context);
  // The status must be stored before the event is set: the waiter may free this block as soon as
  // it wakes.
  completion->Status = irp->IoStatus.Status;
  KeSetEvent(completion->Event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the caller's
}

NTSTATUS SubmitReceive(PDEVICE_OBJECT device, BthConnection* record);

// Each completed receive queues its successor, which keeps the chain going. A failed status or a
// closing connection queues none, so the chain runs out.
NTSTATUS ReceiveCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* record = static_cast<MemoryRecord*>(context);
  BthBasicContext* basic = record->Basic;
  PDEVICE_OBJECT device = record->Device;
  auto* channel = static_cast<BthConnection*>(record->Context);
  const NTSTATUS status = irp->IoStatus.Status;
  if (NT_SUCCESS(status) && !basic->Closing.load()) {
    const ULONG received = record->Brb->BrbL2caAclTransfer.BufferSize;
    // The stack's count is outside input: never hand on more than the buffer
    // holds or the channel agreed to carry. A close on another thread zeroes
    // the limit; what arrived before it still fits the buffer.
    const USHORT in_mtu = channel->InMtu;
    // With a buffer of 700 and an incoming MTU of 600, 650 octets are dropped. If a close has
    // already zeroed the MTU, the same 650 pass on the buffer check alone. A drop loses only this
    // packet, as the next receive is still queued.
    if (received > record->Lookaside->Size || (in_mtu != 0 && received > in_mtu)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "receive of %u octets dropped: buffer %zu, incoming MTU %u", received,
                  record->Lookaside->Size, static_cast<unsigned>(in_mtu));
    } else {
      KIRQL irql;
      // The parser runs at dispatch level with RecordLock held. Nothing it calls may wait or take
      // that lock again, as MemoryRecordAdd does for an asynchronous send.
      KeAcquireSpinLock(&basic->RecordLock, &irql);
      AvdtpCheckAndProcessRxData(device, channel, static_cast<const UCHAR*>(record->Buffer), received);
      KeReleaseSpinLock(&basic->RecordLock, irql);
    }
    // The next receive is queued before this record goes, so the count of
    // records never passes 0 while the chain goes on.
    SubmitReceive(device, channel);
  } else if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "receive ended: 0x%08X", status);
  }
  // Basic and device were copied from the record at the top because the record is freed on the
  // next line. The remove lock goes last, so a removal cannot finish before these frees.
  PIO_REMOVE_LOCK lock = A2dpGetDeviceContext(device)->RemoveLock;
  MemoryRecordRemove(basic, irp);
  IoReleaseRemoveLock(lock, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitReceive(PDEVICE_OBJECT device, BthConnection* record) {
  BthBasicContext* basic = record->Basic;
  // A close on another thread may clear the channel while its last receive
  // completes: read each field once, and stop when either shows it closed.
  L2CAP_CHANNEL_HANDLE handle = record->ChannelHandle;
  const USHORT in_mtu = record->InMtu;
  if (basic == nullptr || handle == nullptr || in_mtu == 0) return STATUS_INVALID_PARAMETER;
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  PBRB brb = BthAllocateBrb(basic, BRB_L2CA_ACL_TRANSFER);
  PVOID buffer = ExAllocateFromNPagedLookasideList(&record->ReceiveBuffers);
  // The three allocations are tested together, so any mix of them may have succeeded and each is
  // given back on its own.
  if (irp == nullptr || brb == nullptr || buffer == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for a receive transfer");
    if (irp) IoFreeIrp(irp);
    if (brb) BthFreeBrb(basic, brb);
    if (buffer) ExFreeToNPagedLookasideList(&record->ReceiveBuffers, buffer);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  struct BRB_L2CA_ACL_TRANSFER& transfer = brb->BrbL2caAclTransfer;
  transfer.BtAddress = record->RemoteAddress;
  transfer.ChannelHandle = handle;
  transfer.TransferFlags = ACL_TRANSFER_DIRECTION_IN | ACL_SHORT_TRANSFER_OK;
  // The stack may write no more than both the buffer and the channel allow: an MTU of 1000 with
  // buffers of 700 asks for 700. Shorter packets still complete the transfer because of the
  // short-transfer flag.
  transfer.BufferSize = std::min<ULONG>(in_mtu, static_cast<ULONG>(record->ReceiveBuffers.Size));
  transfer.Buffer = buffer;
  return MemoryRecordAdd(basic, device, irp, brb, buffer, &record->ReceiveBuffers, ReceiveCompletion, record);
}

// The caller holds RecordLock. This only unlinks and counts down; the record's memory and what it
// holds remain to be freed.
void RemoveLocked(BthBasicContext* context, MemoryRecord* record) {
  RemoveEntryList(&record->Links);
  --context->RecordCount;
}

}  // namespace

// Null stands for a missing context or interface as well as for a failed allocation, so callers
// need just one check.
PBRB BthAllocateBrb(BthBasicContext* context, BRB_TYPE type) {
  if (context == nullptr || context->ProfileInterface == nullptr) return nullptr;
  return context->ProfileInterface->BthAllocateBrb(type, kTrackedTag);
}

// With a BRB to free, the context and its profile interface must still be there: they are used
// unchecked.
void BthFreeBrb(BthBasicContext* context, PBRB brb) {
  if (brb != nullptr) context->ProfileInterface->BthFreeBrb(brb);
}

void BthPrepareBrbIrp(PIRP irp, PBRB brb) {
  // This status stands if no driver below handles the request, so an ignored BRB does not read as
  // a success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = brb;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_BTH_SUBMIT_BRB;
}

PIRP BthBuildBrbIrp(PDEVICE_OBJECT device, PBRB brb) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp != nullptr) BthPrepareBrbIrp(irp, brb);
  return irp;
}

// Sends the IRP and blocks until it completes, so call it only where waiting is allowed. The IRP
// and BRB stay the caller's on every path. Passing a completion block set aside earlier spares the
// allocation here, so the request does not depend on free pool at that moment.
NTSTATUS BthSyncSubmit(PDEVICE_OBJECT device, PIRP irp, PBRB, PKEVENT event, BthSyncCompletion* reserved) {
  A2dpDeviceContext* device_context = A2dpGetDeviceContext(device);
  PIO_REMOVE_LOCK lock = device_context->RemoveLock;
  if (lock == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "request not sent: the device has no remove lock");
    return STATUS_UNSUCCESSFUL;
  }
  BthSyncCompletion* completion = reserved;
  if (completion == nullptr) {
    completion = static_cast<BthSyncCompletion*>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(BthSyncCompletion), BTH_COMPLETION_TAG));
    if (completion == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Holding the lock from before the send until after the wait keeps the device from being removed
  // under the request.
  NTSTATUS status = IoAcquireRemoveLock(lock, irp);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "request not sent: the device is being removed");
    if (reserved == nullptr) ExFreePoolWithTag(completion, BTH_COMPLETION_TAG);
    return STATUS_DELETE_PENDING;
  }
  KeInitializeEvent(event, NotificationEvent, FALSE);
  completion->Event = event;
  IoSetCompletionRoutine(irp, SyncCompletion, completion, TRUE, TRUE, TRUE);
  status = IoCallDriver(device_context->Pdo, irp);
  // Without STATUS_PENDING the completion routine has already run inside IoCallDriver, so the
  // status is in place and no wait is needed.
  if (status == STATUS_PENDING) KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  status = completion->Status;
  IoReleaseRemoveLock(lock, irp);
  if (reserved == nullptr) ExFreePoolWithTag(completion, BTH_COMPLETION_TAG);
  return status;
}

// Sets aside all that a later synchronous request needs, or nothing. The reserve is overwritten at
// the start, so one that still holds something must be released first.
NTSTATUS BthReserveRequest(PDEVICE_OBJECT device, BthBasicContext* context, BRB_TYPE type,
                           BthRequestReserve* reserve) {
  *reserve = BthRequestReserve{};
  reserve->Brb = BthAllocateBrb(context, type);
  reserve->Irp = IoAllocateIrp(device->StackSize, FALSE);
  reserve->Completion = static_cast<BthSyncCompletion*>(
      ExAllocatePoolZero(NonPagedPoolNx, sizeof(BthSyncCompletion), BTH_COMPLETION_TAG));
  if (reserve->Brb == nullptr || reserve->Irp == nullptr || reserve->Completion == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory to set aside BRB 0x%04X", type);
    // Works on a half-filled reserve, since the release skips null members.
    BthReleaseReserve(context, reserve);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// The reserve is left empty, so a second release does nothing.
void BthReleaseReserve(BthBasicContext* context, BthRequestReserve* reserve) {
  if (reserve->Brb) BthFreeBrb(context, reserve->Brb);
  if (reserve->Irp) IoFreeIrp(reserve->Irp);
  if (reserve->Completion) ExFreePoolWithTag(reserve->Completion, BTH_COMPLETION_TAG);
  *reserve = BthRequestReserve{};
}

// A reserve is good for one sent request: afterwards it is empty, and another call returns
// STATUS_INSUFFICIENT_RESOURCES. The BRB is freed before returning, so only the status reaches the
// caller.
NTSTATUS BthSubmitReserved(PDEVICE_OBJECT device, BthBasicContext* context, BthRequestReserve* reserve) {
  if (reserve->Brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The IRP's stack depth was fixed when it was reserved. If the device had 3 locations then and
  // has 4 now, the IRP is too short to send; the reserve is kept.
  if (A2dpGetDeviceContext(device)->RemoveLock == nullptr || reserve->Irp->StackCount < device->StackSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "reserved request not sent: no remove lock or a deeper stack");
    return STATUS_UNSUCCESSFUL;
  }
  BthPrepareBrbIrp(reserve->Irp, reserve->Brb);
  KEVENT event;
  const NTSTATUS status = BthSyncSubmit(device, reserve->Irp, reserve->Brb, &event, reserve->Completion);
  if (status == STATUS_DELETE_PENDING) return status;  // not sent: kept for a device that stays
  BthReleaseReserve(context, reserve);
  return status;
}

void BthRunDownRequests(PDEVICE_OBJECT device) {
  static const char kTag = 0;  // the removal's own hold of the lock
  PIO_REMOVE_LOCK lock = A2dpGetDeviceContext(device)->RemoveLock;
  if (lock == nullptr) return;
  // Waiting requires a hold of one's own, which the wait gives up. From then on new acquires fail,
  // and the call returns once every request has released its hold. If removal has already begun,
  // the acquire fails and this returns without waiting.
  if (NT_SUCCESS(IoAcquireRemoveLock(lock, const_cast<char*>(&kTag)))) {
    IoReleaseRemoveLockAndWait(lock, const_cast<char*>(&kTag));
  }
}

// Only the IRP is created and freed here. The BRB stays with the caller, who can read its results
// after the return.
NTSTATUS BthSubmitBrbSync(PDEVICE_OBJECT device, PBRB brb) {
  PIRP irp = BthBuildBrbIrp(device, brb);
  if (irp == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no IRP for BRB 0x%04X", brb->BrbHeader.Type);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KEVENT event;
  const NTSTATUS status = BthSyncSubmit(device, irp, brb, &event);
  IoFreeIrp(irp);
  return status;
}

NTSTATUS MemoryRecordAdd(BthBasicContext* context, PDEVICE_OBJECT device, PIRP irp, PBRB brb, PVOID buffer,
                         PNPAGED_LOOKASIDE_LIST lookaside, PIO_COMPLETION_ROUTINE completion,
                         PVOID completion_context) {
  auto* record = static_cast<MemoryRecord*>(CVN_ALLOC(sizeof(MemoryRecord)));
  if (record == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for a transfer record");
    BthFreeBrb(context, brb);
    IoFreeIrp(irp);
    ExFreeToNPagedLookasideList(lookaside, buffer);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->Irp = irp;
  record->Brb = brb;
  record->Buffer = buffer;
  record->Lookaside = lookaside;
  record->Basic = context;
  record->Device = device;
  record->Context = completion_context;
  KIRQL irql;
  KeAcquireSpinLock(&context->RecordLock, &irql);
  KeResetEvent(&context->Idle);
  InsertTailList(&context->Records, &record->Links);
  ++context->RecordCount;
  KeReleaseSpinLock(&context->RecordLock, irql);

  BthPrepareBrbIrp(irp, brb);
  A2dpDeviceContext* device_context = A2dpGetDeviceContext(device);
  PIO_REMOVE_LOCK lock = device_context->RemoveLock;
  if (lock == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "transfer not sent: the device has no remove lock");
    MemoryRecordRemove(context, irp);
    return STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(IoAcquireRemoveLock(lock, irp))) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "transfer not sent: the device is being removed");
    MemoryRecordRemove(context, irp);
    return STATUS_DELETE_PENDING;
  }
  NTSTATUS status = IoSetCompletionRoutineEx(device, irp, completion, record, TRUE, TRUE, TRUE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no completion routine: %s (0x%08X)", NtStatusName(status), status);
    IoReleaseRemoveLock(lock, irp);
    MemoryRecordRemove(context, irp);
    return status;
  }
  status = IoCallDriver(device_context->Pdo, irp);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "transfer failed: %s (0x%08X)", NtStatusName(status), status);
  return status;
}

void MemoryRecordRemove(BthBasicContext* context, PIRP irp) {
  MemoryRecord* found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&context->RecordLock, &irql);
  for (PLIST_ENTRY entry = context->Records.Flink; entry != &context->Records; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, MemoryRecord, Links);
    if (record->Irp == irp) {
      found = record;
      RemoveLocked(context, record);
      break;
    }
  }
  // Taken under the lock, to tell whether this removal emptied the list.
  const bool last = context->RecordCount == 0;
  KeReleaseSpinLock(&context->RecordLock, irql);
  if (found == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no transfer record for IRP %p", static_cast<void*>(irp));
    return;
  }
  ExFreeToNPagedLookasideList(found->Lookaside, found->Buffer);
  BthFreeBrb(context, found->Brb);
  IoFreeIrp(found->Irp);
  CVN_FREE(found);
  if (!last) return;
  // Idle only once everything the record held is back: a release waiting
  // for it frees the interface these frees go through.
  KeAcquireSpinLock(&context->RecordLock, &irql);
  // Counted again because a transfer may have been added during the frees. If the count went from
  // 1 to 0 and back to 1, Idle must stay reset.
  if (context->RecordCount == 0) KeSetEvent(&context->Idle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&context->RecordLock, irql);
}

// Stops at the first receive that fails. If the third fails, the first two stay queued although
// the caller gets the error.
NTSTATUS BthStartReceiving(PDEVICE_OBJECT device, BthConnection* record) {
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < BTH_RECEIVES_OUTSTANDING; ++i) {
    status = SubmitReceive(device, record);
    if (!NT_SUCCESS(status)) break;
  }
  return status == STATUS_PENDING ? STATUS_SUCCESS : status;  // queued receives are what was asked
}

// Blocks for the answer. The mode is written only on success, and is read out before the BRB
// holding it is freed.
NTSTATUS BthQueryAclMode(PDEVICE_OBJECT device, BthBasicContext* context, BTH_LINK_MODE* mode) {
  PBRB brb = BthAllocateBrb(context, BRB_ACL_GET_MODE);
  if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  brb->BrbAclGetMode.BtAddress = context->DeviceInfo->address;
  const NTSTATUS status = BthSubmitBrbSync(device, brb);
  if (NT_SUCCESS(status)) *mode = brb->BrbAclGetMode.AclMode;
  BthFreeBrb(context, brb);
  return status;
}

NTSTATUS BthEnterActiveMode(PDEVICE_OBJECT device, BthBasicContext* context) {
  PBRB brb = BthAllocateBrb(context, BRB_ACL_ENTER_ACTIVE_MODE);
  if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  brb->BrbAclEnterActiveMode.BtAddress = context->DeviceInfo->address;
  const NTSTATUS status = BthSubmitBrbSync(device, brb);
  BthFreeBrb(context, brb);
  return status;
}
