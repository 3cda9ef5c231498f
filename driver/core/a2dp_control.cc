// The control device: creation and deletion, SinkStream reads and the PCM
// that completes them, the cleanup of a handle, and the queue of held
// control requests.
#include "driver/core/a2dp_control.h"

#include <cstring>
#include <new>

#include "driver/core/a2dp_driver.h"
#include "driver/core/sink_stream.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

// The queue object is embedded in the extension, so the callbacks find their lists and locks from
// the IO_CSQ pointer alone.
ControlDeviceExtension* ReadOwner(PIO_CSQ csq) { return CONTAINING_RECORD(csq, ControlDeviceExtension, ReadQueue); }
ControlDeviceExtension* HeldOwner(PIO_CSQ csq) { return CONTAINING_RECORD(csq, ControlDeviceExtension, HeldQueue); }

// The list entry inside the IRP serves as the link, so queuing a request needs no allocation and
// cannot fail for lack of memory.
PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

// Serves both as the cancel callback of the two queues and as the last step of CancelAll. In
// either case the request has already left its list and the queue lock is not held.
void CompleteCancelled(PIO_CSQ, PIRP irp) {
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The read queue.
void ReadInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&ReadOwner(csq)->PendingReads, &irp->Tail.Overlay.ListEntry); }

void ReadRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// Called with the read lock held. A null irp starts at the head, otherwise the search goes on
// behind irp, so reads are completed in the order they arrived. The peek context is not used: any
// read will do.
PIRP ReadPeek(PIO_CSQ csq, PIRP irp, PVOID) {
  PLIST_ENTRY head = &ReadOwner(csq)->PendingReads;
  PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
  return next == head ? nullptr : IrpOf(next);
}

// The old IRQL goes back to the queue library, which hands it to ReadRelease.
void ReadAcquire(PIO_CSQ csq, PKIRQL irql) { *irql = KeAcquireSpinLockRaiseToDpc(&ReadOwner(csq)->ReadLock); }

void ReadRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&ReadOwner(csq)->ReadLock, irql); }

// The queue of held requests: DriverContext[0] is the audio device, [1] the
// kind, [2] the file object the request came on.
struct HeldSlot {
  PDEVICE_OBJECT Device;
  A2dpHeldKind Kind;
};

// The peek context of the held queue. A2dpTakeHeldRequest fills in device and kind, the cleanup of
// a handle fills in only the file.
struct HeldMatch {
  PDEVICE_OBJECT Device;  // null: any
  ULONG Kind;             // 0: any
  PFILE_OBJECT File;      // null: any
};

// A null match accepts every request, which is how DeleteControlDevice empties the queue.
// Otherwise each field that is set must agree: {device, connect, null} finds that device's connect
// request on whatever handle it came.
bool Matches(PIRP irp, const HeldMatch* match) {
  if (match == nullptr) return true;
  if (match->Device && irp->Tail.Overlay.DriverContext[0] != match->Device) return false;
  if (match->Kind && reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]) != match->Kind) return false;
  if (match->File && irp->Tail.Overlay.DriverContext[2] != match->File) return false;
  return true;
}

// Runs under HeldLock, so the search for a duplicate and the insertion are one step and two
// requests cannot both take a slot. On STATUS_DEVICE_BUSY the request is not queued and stays with
// the caller.
NTSTATUS HeldInsert(PIO_CSQ csq, PIRP irp, PVOID context) {
  auto* slot = static_cast<HeldSlot*>(context);
  PLIST_ENTRY head = &HeldOwner(csq)->HeldRequests;
  // The file is left null on purpose of the match: a request from another handle occupies the slot
  // just as well.
  const HeldMatch same{slot->Device, slot->Kind, nullptr};
  for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
    if (Matches(IrpOf(e), &same)) return STATUS_DEVICE_BUSY;
  }
  // Copied into the request because the slot lives on the stack of A2dpHoldRequest.
  // DriverContext[3] must stay untouched, as the cancel-safe queue library keeps its own pointer
  // there.
  irp->Tail.Overlay.DriverContext[0] = slot->Device;
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(slot->Kind));
  irp->Tail.Overlay.DriverContext[2] = IoGetCurrentIrpStackLocation(irp)->FileObject;
  InsertTailList(head, &irp->Tail.Overlay.ListEntry);
  return STATUS_SUCCESS;
}

void HeldRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// The library passes the previous request when that one is already being cancelled, so the search
// has to resume behind it rather than start over.
PIRP HeldPeek(PIO_CSQ csq, PIRP irp, PVOID context) {
  PLIST_ENTRY head = &HeldOwner(csq)->HeldRequests;
  for (PLIST_ENTRY e = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
    if (Matches(IrpOf(e), static_cast<const HeldMatch*>(context))) return IrpOf(e);
  }
  return nullptr;
}

void HeldAcquire(PIO_CSQ csq, PKIRQL irql) { *irql = KeAcquireSpinLockRaiseToDpc(&HeldOwner(csq)->HeldLock); }

void HeldRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&HeldOwner(csq)->HeldLock, irql); }

// Completes every request of the queue that matches with STATUS_CANCELLED.
void CancelAll(PIO_CSQ csq, PVOID peek) {
  while (PIRP irp = IoCsqRemoveNextIrp(csq, peek)) CompleteCancelled(csq, irp);
}

bool IsSinkStream(PFILE_OBJECT file) {
  if (file == nullptr) return false;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, A2DP_SINK_STREAM_FILE);
  // The whole name must match, leading backslash included; TRUE makes the comparison ignore case.
  return RtlEqualUnicodeString(&file->FileName, &name, TRUE) != 0;
}

}  // namespace

bool A2dpIsControlDevice(PDEVICE_OBJECT device) {
  A2dpDriverState& d = A2dpDriver();
  // The flag is tested first: AddDevice sets it only after the creation has succeeded, and the
  // deletion clears it before the device goes.
  return d.ControlDeviceCreated.load() && device == d.ControlDevice.load();
}

ControlDeviceExtension* A2dpControlExtension() {
  A2dpDriverState& d = A2dpDriver();
  PDEVICE_OBJECT control = d.ControlDeviceCreated.load() ? d.ControlDevice.load() : nullptr;
  return control ? static_cast<ControlDeviceExtension*>(control->DeviceExtension) : nullptr;
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, A2DP_CONTROL_DEVICE);
  RtlInitUnicodeString(&link, A2DP_CONTROL_LINK);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(ControlDeviceExtension), &name, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "control device not created: %s (0x%08X)", NtStatusName(status), status);
    return status;
  }
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "control device link not created: %s (0x%08X)", NtStatusName(status),
                status);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* x = new (device->DeviceExtension) ControlDeviceExtension{};
  x->LastAddress = 0;
  x->StatusCode = A2DP_STATUS_INITIAL;
  KeInitializeEvent(&x->StatusGuard, SynchronizationEvent, TRUE);
  InitializeListHead(&x->PendingReads);
  KeInitializeSpinLock(&x->ReadLock);
  IoCsqInitialize(&x->ReadQueue, ReadInsert, ReadRemove, ReadPeek, ReadAcquire, ReadRelease, CompleteCancelled);
  InitializeListHead(&x->HeldRequests);
  KeInitializeSpinLock(&x->HeldLock);
  IoCsqInitializeEx(&x->HeldQueue, HeldInsert, HeldRemove, HeldPeek, HeldAcquire, HeldRelease, CompleteCancelled);
  A2dpDriver().ControlDevice = device;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "control device created");
  return STATUS_SUCCESS;
}

void DeleteControlDevice() {
  A2dpDriverState& d = A2dpDriver();
  if (!d.ControlDeviceCreated.load()) return;
  PDEVICE_OBJECT device = d.ControlDevice.load();
  auto* x = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
  CancelAll(&x->ReadQueue, nullptr);
  // Every audio device has answered its held requests by now; none may outlive the queue.
  CancelAll(&x->HeldQueue, nullptr);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, A2DP_CONTROL_LINK);
  const NTSTATUS status = IoDeleteSymbolicLink(&link);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "control device link not deleted: %s (0x%08X)", NtStatusName(status),
                status);
  d.ControlDeviceCreated = FALSE;
  d.ControlDevice = nullptr;
  x->~ControlDeviceExtension();
  IoDeleteDevice(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "control device deleted");
}

NTSTATUS A2dpReadDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (!A2dpIsControlDevice(device)) return PcDispatchIrp(device, irp);
  auto* x = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
  // The insertion marks the request pending, and it may be completed or cancelled before this call
  // returns. That is why nothing reads the IRP afterwards and the result is always STATUS_PENDING.
  IoCsqInsertIrp(&x->ReadQueue, irp, nullptr);
  return STATUS_PENDING;
}

NTSTATUS A2dpCleanupDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (!A2dpIsControlDevice(device)) return PcDispatchIrp(device, irp);
  auto* x = static_cast<ControlDeviceExtension*>(device->DeviceExtension);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (IsSinkStream(file)) {
    // Every queued read, whoever issued it: the audio service's one reader is going.
    CancelAll(&x->ReadQueue, nullptr);
  }
  // A request held on the handle that goes is cancelled with it: its issuer
  // no longer waits for the answer.
  if (file != nullptr) {
    // Only the file is set, so requests of both kinds and for any device go, while those held on
    // other handles stay.
    HeldMatch match{nullptr, 0, file};
    CancelAll(&x->HeldQueue, &match);
  }
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Each block completes at most one read, the oldest, and nothing is stored between calls. A block
// of 4096 octets against a read of 1024 delivers 1024 and loses 3072; against a read of 8192 it
// completes the read short, with 4096.
void SinkStreamDeliver(const void* pcm, ULONG length) {
  ControlDeviceExtension* x = A2dpControlExtension();
  if (x == nullptr) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "SinkStream block of %u octets dropped: no control device", length);
    return;
  }
  PIRP irp = IoCsqRemoveNextIrp(&x->ReadQueue, nullptr);
  if (irp == nullptr) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "SinkStream block of %u octets dropped: no read pending", length);
    return;
  }
  const ULONG wanted = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  const ULONG n = wanted < length ? wanted : length;
  if (n < length) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "SinkStream read of %u octets for a block of %u: the rest dropped",
                wanted, length);
  }
  // A read of zero length may come without a system buffer, so the copy is skipped.
  if (n != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, pcm, n);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Tells the I/O manager how many octets to copy back to the reader.
  irp->IoStatus.Information = n;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS A2dpHoldRequest(PDEVICE_OBJECT device, PIRP irp, A2dpHeldKind kind) {
  ControlDeviceExtension* x = A2dpControlExtension();
  HeldSlot slot{device, kind};
  // A missing control device is reported like a taken slot. In both cases the caller still owns
  // the request and has to complete it; after STATUS_PENDING it must not touch it.
  if (x == nullptr || !NT_SUCCESS(IoCsqInsertIrpEx(&x->HeldQueue, irp, nullptr, &slot))) return STATUS_DEVICE_BUSY;
  return STATUS_PENDING;
}

// The caller becomes the owner of the request returned and must complete it.
PIRP A2dpTakeHeldRequest(PDEVICE_OBJECT device, A2dpHeldKind kind) {
  ControlDeviceExtension* x = A2dpControlExtension();
  if (x == nullptr) return nullptr;
  HeldMatch match{device, kind, nullptr};
  return IoCsqRemoveNextIrp(&x->HeldQueue, &match);
}
