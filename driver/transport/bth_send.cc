// The L2CAP send. Kept alone in its file: driver tests below the transport
// link a recording stand-in in its place.
#include <cstring>

#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_l2cap.h"
#include "platform/kernel/status.h"

namespace {

NTSTATUS SendCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* record = static_cast<MemoryRecord*>(context);
  PIO_REMOVE_LOCK lock = A2dpGetDeviceContext(record->Device)->RemoveLock;
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "send failed: %s (0x%08X)", NtStatusName(irp->IoStatus.Status),
                irp->IoStatus.Status);
  }
  MemoryRecordRemove(record->Basic, irp);
  IoReleaseRemoveLock(lock, irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendSynchronous(PDEVICE_OBJECT device, BthBasicContext* basic, PBRB brb, const void* data) {
  // No copy is made: the submit waits for the request to end, so the caller's memory stays valid
  // while the stack reads it.
  brb->BrbL2caAclTransfer.Buffer = const_cast<void*>(data);
  const NTSTATUS status = BthSubmitBrbSync(device, brb);
  BthFreeBrb(basic, brb);
  return status;
}

NTSTATUS SendAsynchronous(PDEVICE_OBJECT device, BthConnection* connection, PBRB brb, const void* data, ULONG length) {
  BthBasicContext* basic = connection->Basic;
  // The caller may reuse its data as soon as this returns, so the octets travel in a buffer of the
  // connection's own.
  PVOID buffer = ExAllocateFromNPagedLookasideList(&connection->SendBuffers);
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (buffer == nullptr || irp == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "no memory for a send of %u octets", length);
    if (buffer) ExFreeToNPagedLookasideList(&connection->SendBuffers, buffer);
    if (irp) IoFreeIrp(irp);
    BthFreeBrb(basic, brb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // An empty send may come with null data, which memcpy must not be given.
  if (length) std::memcpy(buffer, data, length);
  brb->BrbL2caAclTransfer.Buffer = buffer;
  // MemoryRecordAdd takes over the IRP, BRB and buffer even when it fails, so nothing is freed
  // here afterwards.
  return MemoryRecordAdd(basic, device, irp, brb, buffer, &connection->SendBuffers, SendCompletion, connection);
}

}  // namespace

NTSTATUS BthSend(PDEVICE_OBJECT device, BthConnection* connection, const void* data, ULONG length,
                 BOOLEAN synchronous) {
  if (connection == nullptr || connection->Basic == nullptr) return STATUS_INVALID_PARAMETER;
  L2CAP_CHANNEL_HANDLE handle = connection->ChannelHandle;
  const USHORT out_mtu = connection->OutMtu;  // once: a close may zero it meanwhile
  if (handle == nullptr || length > out_mtu) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "send of %u octets refused: MTU %u, handle %p", length,
                static_cast<unsigned>(out_mtu), handle);
    return STATUS_INVALID_PARAMETER;
  }
  // Only the asynchronous path copies into a lookaside buffer. With an MTU of 1000 and buffers of
  // 700, a send of 900 octets passes synchronously and is refused here otherwise.
  if (!synchronous && length > connection->SendBuffers.Size) return STATUS_INVALID_PARAMETER;
  PBRB brb = BthAllocateBrb(connection->Basic, BRB_L2CA_ACL_TRANSFER);
  if (brb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  struct BRB_L2CA_ACL_TRANSFER& transfer = brb->BrbL2caAclTransfer;
  transfer.BtAddress = connection->RemoteAddress;
  transfer.ChannelHandle = handle;
  transfer.TransferFlags = ACL_TRANSFER_DIRECTION_OUT;
  transfer.BufferSize = length;
  if (synchronous) return SendSynchronous(device, connection->Basic, brb, data);
  return SendAsynchronous(device, connection, brb, data, length);
}
