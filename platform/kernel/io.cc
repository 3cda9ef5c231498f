/*
 * Models the I/O manager on the host. An IRP is built with its stack locations behind it, moves
 * down the driver stack through IoCallDriver, which steps to a lower location each time, and comes
 * back up through IoCompleteRequest, which runs the completion routines until one keeps the IRP.
 * Cancellation cuts across that path through an atomically swapped cancel routine and one global
 * spin lock. Power requests ride the same path with a completion routine of their own. Beside this
 * stand device attachment, remove locks, lookaside lists, and device properties and registry keys
 * looked up in a mutex-guarded table keyed by device pointer.
 */
#include "platform/kernel/io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kIrpTag = PoolTag("Irp ");

// Process-wide tables and one-shot fault flags, read and written under lock. The maps are keyed by
// device address, so an entry must be erased before that address serves another device.
struct IoState {
  std::mutex lock;
  std::map<PDEVICE_OBJECT, std::u16string> instance_keys;
  std::map<PDEVICE_OBJECT, platform::io::NodeInfo> nodes;
  bool fail_completion_routine = false;
  bool fail_irp = false;
};

// Allocated once and never destroyed, so code that still runs during process exit finds the mutex
// and maps alive.
IoState& State() {
  static IoState* state = new IoState;
  return *state;
}

// Reads and clears the flag in one hold of the lock, so an armed fault hits exactly one caller
// even when several threads race for it.
bool TakeFault(bool IoState::*flag) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const bool fail = s.*flag;
  s.*flag = false;
  return fail;
}

// Ends the process on a broken IRP rule; the flush comes first because abort need not write out
// buffered output.
[[noreturn]] void BugCheck(const char* what) {
  std::fprintf(stderr, "io: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Shared by every IRP, not one per IRP: IoCancelIrp takes it and the cancel routine it calls must
// release it.
KSPIN_LOCK g_cancel_lock{};

}  // namespace

PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN) {
  // The size test comes first, so a call with a bad stack size does not use up an armed fault.
  if (stack_size < 1 || TakeFault(&IoState::fail_irp)) return nullptr;
  // One block holds the IRP and, right behind it, its locations, so a single free releases both.
  const SIZE_T size = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<SIZE_T>(stack_size);
  auto* irp = static_cast<PIRP>(ExAllocatePoolZero(NonPagedPoolNx, size, kIrpTag));
  if (irp == nullptr) return nullptr;
  irp->StackCount = stack_size;
  // Locations count down from one past the end. With a stack size of 2 this starts at 3: no driver
  // owns the IRP yet, and the next location is Stack[1].
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  return irp;
}

namespace platform::io {
// Same layout as IoAllocateIrp, but drawn from the pool's reserve and not subject to
// fail_next_irp. IoFreeIrp releases it under the same tag.
PIRP allocate_reserved_irp(CHAR stack_size) {
  const SIZE_T size = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<SIZE_T>(stack_size);
  auto* irp = static_cast<PIRP>(platform::pool::allocate_reserved(NonPagedPoolNx, size, kIrpTag));
  if (irp == nullptr) return nullptr;
  irp->StackCount = stack_size;
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  return irp;
}
}  // namespace platform::io

void IoFreeIrp(PIRP irp) {
  // A routine still set means a canceller could yet call it with this freed IRP. The driver must
  // take it back with IoSetCancelRoutine first.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) BugCheck("IRP freed with a cancel routine set");
  ExFreePoolWithTag(irp, kIrpTag);
}

// Brings the IRP back to its freshly allocated state. Clearing the header also wipes the count and
// the stack pointer, hence the saved copies; user event, status block and FreeOnCompletion are
// lost and must be set again.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  const CHAR count = irp->StackCount;
  IO_STACK_LOCATION* stack = irp->Stack;
  std::memset(static_cast<void*>(irp), 0, sizeof(IRP));
  std::memset(static_cast<void*>(stack), 0, sizeof(IO_STACK_LOCATION) * static_cast<SIZE_T>(count));
  irp->StackCount = count;
  irp->CurrentLocation = static_cast<CHAR>(count + 1);
  irp->Stack = stack;
  irp->IoStatus.Status = status;
}

// CurrentLocation is 1-based, so location 1 is Stack[0]. On an IRP not yet sent, this points past
// the last entry; only the next location may be used then.
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 1]; }

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 2]; }

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = *IoGetCurrentIrpStackLocation(irp);
  // The copied routine belongs to the driver above. Left in place, it would run once for the lower
  // location and again for this one.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// Cancels out the decrement in the following IoCallDriver, so the lower driver gets this very
// location, with the parameters and the completion routine set by the driver above.
void IoSkipCurrentIrpStackLocation(PIRP irp) { ++irp->CurrentLocation; }

// Marks the caller's own location; IoCompleteRequest turns the bit into PendingReturned for the
// routine of the driver above.
void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Writes into the next location, where IoCompleteRequest looks once the lower driver is done. Call
// it after IoCopyCurrentIrpStackLocationToNext, which would erase the routine, and before
// IoCallDriver.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                            BOOLEAN on_error, BOOLEAN on_cancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT, PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                  BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
  // On failure the next location is left as it was, so the caller must not send the IRP expecting
  // its routine to run.
  if (TakeFault(&IoState::fail_completion_routine)) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetCompletionRoutine(irp, routine, context, on_success, on_error, on_cancel);
  return STATUS_SUCCESS;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  // With two locations the counter goes 3, 2, 1 over two calls; a third would index before the
  // stack.
  if (irp->CurrentLocation <= 1) BugCheck("IRP has no stack location left for the next driver");
  --irp->CurrentLocation;
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  current->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[current->MajorFunction];
  // The IRP is completed here on the driver's behalf. It may be freed by then, so the status is
  // returned as a constant and not read back from it.
  if (dispatch == nullptr) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

namespace platform::io::detail {
// The I/O manager's last step for a request from user mode (user_io.cc).
void complete_user_request(PIRP irp);
}  // namespace platform::io::detail

void IoCompleteRequest(PIRP irp, CHAR) {
  // A finished walk leaves the counter at StackCount + 1, the same value as an IRP never sent, so
  // a second completion stops here.
  if (irp->CurrentLocation > irp->StackCount) BugCheck("IRP completed that no driver owns (completed twice?)");
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
    BugCheck("IRP completed with its cancel routine still set");
  }
  // Walk up from the completing driver's location, calling each routine the
  // driver above set; a routine that wants the IRP back stops the walk.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    // Step up before calling the routine, so that it sees its own driver's location as current. If
    // it keeps the IRP, a later IoCompleteRequest resumes from there.
    ++irp->CurrentLocation;
    // The routine gets the device of the driver that set it. For the topmost location the setter
    // is the IRP's creator, which has no location, so the device is null.
    PDEVICE_OBJECT above =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    const NTSTATUS status = irp->IoStatus.Status;
    // The cancel flag counts regardless of status: a cancelled IRP that still succeeded runs a
    // routine registered for cancel only.
    const bool invoke = location->CompletionRoutine != nullptr &&
                        ((NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_SUCCESS)) ||
                         (!NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_ERROR)) ||
                         (IoIsIrpCancelled(irp) && (location->Control & SL_INVOKE_ON_CANCEL)));
    // After this answer the routine owns the IRP and may already have freed it, as
    // PowerRequestDone does, so nothing may touch it any more.
    if (invoke && location->CompletionRoutine(above, irp, location->Context) == STATUS_MORE_PROCESSING_REQUIRED) {
      return;
    }
    // Without a routine nobody else would pass the pending mark up. A routine that did run has to
    // call IoMarkIrpPending itself. The bound keeps the topmost step from writing past the stack.
    if (!invoke && irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  }
  if (irp->IoManager != nullptr) {
    platform::io::detail::complete_user_request(irp);
    return;
  }
  // The order matters: status first, then the event pointer is saved, the IRP freed, and the event
  // set last. The waiter may discard status block and event as soon as it wakes.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  const bool free_it = irp->FreeOnCompletion;
  if (free_it) IoFreeIrp(irp);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// The IRP frees itself on completion, so the caller must not free it, and must keep event, status
// block and buffers alive until then. Null when no IRP could be allocated.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG input_length,
                                   PVOID output, ULONG output_length, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK status_block) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  irp->UserIosb = status_block;
  irp->UserEvent = event;
  irp->FreeOnCompletion = TRUE;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = input_length;
  next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  // Buffered: one system buffer carries the input in and the output back.
  next->Parameters.DeviceIoControl.Type3InputBuffer = input;
  irp->AssociatedIrp.SystemBuffer = input ? input : output;
  if (input && output && input != output) {
    // The model keeps in and out apart: the bus reads Type3InputBuffer and writes SystemBuffer.
    irp->AssociatedIrp.SystemBuffer = output;
  }
  return irp;
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

// Returns the previous routine. The atomic swap decides who owns the cancellation: whoever gets
// the non-null pointer back, driver or canceller, is the only one to act on it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_ACQ_REL);
}

BOOLEAN IoIsIrpCancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken: a driver that installs its routine too late for the swap
  // below then finds Cancel set when it checks.
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  // No routine to call, but the IRP stays marked as cancelled; FALSE only says that nothing was
  // invoked.
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine needs this level to release the lock taken above.
  irp->CancelIrql = irql;
  // The routine releases the cancel spin lock.
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return TRUE;
}

// Attaches above the current top, not directly above target, and returns that top: the device to
// send IRPs to and to pass to IoDetachDevice later.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(target);
  top->AttachedDevice = source;
  source->LowerDevice = top;
  // One location per driver in the stack: on top of a device with StackSize 1 the new one gets 2.
  source->StackSize = static_cast<CHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, as returned by the attach. The upper one's back link is cleared first
// because it is reached through the pointer cleared next.
void IoDetachDevice(PDEVICE_OBJECT lower) {
  if (lower->AttachedDevice) lower->AttachedDevice->LowerDevice = nullptr;
  lower->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT top = device;
  while (top->AttachedDevice) top = top->AttachedDevice;
  return top;
}

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG, ULONG) {
  // The extra count keeps the event unset while idle. With one request running and the remover's
  // own hold the count is 3; IoReleaseRemoveLockAndWait takes it to 1 and the request's release to
  // 0, which sets the event.
  lock->IoCount = 1;
  lock->Removed = FALSE;
  KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  // Count first, then look at Removed: the remover either waits for this hold or its flag is seen
  // here. The other order would leave a gap between the two.
  InterlockedIncrement(&lock->IoCount);
  if (__atomic_load_n(&lock->Removed, __ATOMIC_ACQUIRE)) {
    // This short-lived hold may be the last one, the remover having dropped its two already, so it
    // must signal too. After STATUS_DELETE_PENDING the caller holds nothing and must not release.
    if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// The caller must hold the lock through its own IoAcquireRemoveLock, since two counts are dropped
// here. The flag goes up first so that no new holder gets in while it waits.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag) {
  __atomic_store_n(&lock->Removed, TRUE, __ATOMIC_RELEASE);
  IoReleaseRemoveLock(lock, tag);  // the caller's hold
  IoReleaseRemoveLock(lock, tag);  // the initial count
  KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID, PVOID, ULONG, SIZE_T size, ULONG tag,
                                     USHORT) {
  InitializeListHead(&list->Free);
  KeInitializeSpinLock(&list->Lock);
  list->Depth = 0;
  list->MaximumDepth = kLookasideMaximumDepth;
  // A cached block stores its list links in its own first bytes, so it must be large enough for
  // them: with 8-byte pointers a request for 8 bytes becomes 16.
  list->Size = size < sizeof(LIST_ENTRY) ? sizeof(LIST_ENTRY) : size;
  list->Tag = tag;
}

// Frees the cached blocks only; those handed out remain with their users, who must not return them
// to the list afterwards.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  while (PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&list->Free, &list->Lock)) {
    ExFreePoolWithTag(entry, list->Tag);
  }
  list->Depth = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
  PLIST_ENTRY entry = IsListEmpty(&list->Free) ? nullptr : RemoveHeadList(&list->Free);
  if (entry) --list->Depth;
  KeReleaseSpinLock(&list->Lock, irql);
  // An empty list falls back to the pool, outside the spin lock, and may yield null. A recycled
  // block is not cleared and still holds old data and links.
  return entry ? static_cast<PVOID>(entry) : ExAllocatePoolWithTag(NonPagedPoolNx, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID block) {
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
  // Decided under the lock so that concurrent frees cannot push Depth past the maximum; the
  // surplus block goes back to the pool after the lock is released.
  const bool keep = list->Depth < list->MaximumDepth;
  if (keep) {
    InsertHeadList(&list->Free, static_cast<PLIST_ENTRY>(block));
    ++list->Depth;
  }
  KeReleaseSpinLock(&list->Lock, irql);
  if (!keep) ExFreePoolWithTag(block, list->Tag);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG key_type, ACCESS_MASK access, PHANDLE key) {
  std::u16string path;
  {
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.instance_keys.find(device);
    if (it == s.instance_keys.end() || key_type != PLUGPLAY_REGKEY_DEVICE) return STATUS_INVALID_DEVICE_REQUEST;
    // Copied out so that the registry call below runs without the state lock.
    path = it->second + u"\\Device Parameters";
  }
  UNICODE_STRING name;
  // The name only points into path, which therefore has to outlive ZwCreateKey.
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr);
}

namespace {

// A property as the OS returns it: UTF-16 with its terminator, a
// multi-string ending in an empty string.
std::u16string PropertyValue(const platform::io::NodeInfo& node, DEVICE_REGISTRY_PROPERTY property, bool* known) {
  *known = true;
  std::u16string value;
  switch (property) {
    case DevicePropertyHardwareID:
      // Two ids "A" and "BC" give A, 0, B, C, 0, 0: six units, 12 bytes. With no ids a lone
      // terminator remains.
      for (const auto& id : node.hardware_ids) {
        value += id;
        value.push_back(0);
      }
      value.push_back(0);
      return value;
    case DevicePropertyDeviceDescription:
      value = node.description;
      value.push_back(0);
      return value;
    case DevicePropertyEnumeratorName: {
      // The part before the first backslash, so "USB\X\1" gives "USB"; without a backslash the
      // whole id is used.
      value = node.instance_id.substr(0, node.instance_id.find(u'\\'));
      value.push_back(0);
      return value;
    }
    default:
      *known = false;
      return value;
  }
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG buffer_length,
                             PVOID buffer, PULONG result_length) {
  std::u16string value;
  {
    IoState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.nodes.find(pdo);
    if (it == s.nodes.end()) return STATUS_INVALID_DEVICE_REQUEST;
    bool known = false;
    // Built under the lock, because the node may be replaced or forgotten as soon as it is
    // released.
    value = PropertyValue(it->second, property, &known);
    if (!known) return STATUS_INVALID_PARAMETER_2;
  }
  const ULONG bytes = static_cast<ULONG>(value.size() * sizeof(char16_t));
  // Reported before the size check, so a call with a null buffer learns the bytes needed,
  // terminators included. The earlier error returns leave it untouched.
  if (result_length) *result_length = bytes;
  if (buffer == nullptr || buffer_length < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.data(), bytes);
  return STATUS_SUCCESS;
}

namespace {

// Carries the requester's callback through the IRP; created by PoRequestPowerIrp and deleted by
// PowerRequestDone.
struct PowerRequest {
  PREQUEST_POWER_COMPLETE complete;
  PVOID context;
  PDEVICE_OBJECT device;
};

// Registered for success, error and cancel, so it runs whatever the outcome. It frees both the
// request and the IRP, and its return value keeps IoCompleteRequest from touching the freed IRP.
// The status block passed to the callback lies inside the IRP and is valid only during that call.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  // The location the driver below the request's top used holds what was asked.
  const IO_STACK_LOCATION& first = irp->Stack[irp->StackCount - 1];
  if (request->complete) {
    request->complete(request->device, first.MinorFunction, first.Parameters.Power.State, request->context,
                      &irp->IoStatus);
  }
  delete request;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }

// Does nothing: power IRPs are not queued one behind another here, so there is no next one to
// release.
void PoStartNextPowerIrp(PIRP) {}

// Records nothing and hands the given state straight back.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) { return state; }

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE complete,
                           PVOID context, PIRP* out) {
  // Other minor codes are refused before anything is allocated, and the callback is not called for
  // them.
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  // The power manager's requests come from its reserves.
  PIRP irp = platform::io::allocate_reserved_irp(top->StackSize);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = state;
  IoSetCompletionRoutine(irp, PowerRequestDone, new PowerRequest{complete, context, device}, TRUE, TRUE, TRUE);
  // Stored before the call because the IRP may complete, and be freed, inside it. The pointer is
  // good only until the callback has run.
  if (out) *out = irp;
  PoCallDriver(top, irp);
  // Returned even if the IRP has already completed; the real outcome reaches the caller through
  // the callback.
  return STATUS_PENDING;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return;
  ExFreePool(string->Buffer);
  // Cleared so that a second call on the same string does nothing.
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Length is in bytes and is compared first, so no terminator is needed. Ignoring case folds only a
// to z; other letters must match exactly.
BOOLEAN RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, BOOLEAN case_insensitive) {
  if (a->Length != b->Length) return FALSE;
  const size_t n = a->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = a->Buffer[i], y = b->Buffer[i];
    if (case_insensitive) {
      if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - u'a' + u'A');
      if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - u'a' + u'A');
    }
    if (x != y) return FALSE;
  }
  return TRUE;
}

namespace platform::io {

void set_instance_key(PDEVICE_OBJECT pdo, const std::u16string& path) {
  // Done before the lock is taken, so registry work does not run under it, and the key exists
  // before IoOpenDeviceRegistryKey can find its path.
  platform::registry::create_key(path);
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.instance_keys[pdo] = path;
}

// Drops only the mapping; the registry key itself is left in place.
void forget_instance_key(PDEVICE_OBJECT pdo) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.instance_keys.erase(pdo);
}

// Stores a copy and replaces earlier info for the same device.
void set_node_info(PDEVICE_OBJECT pdo, const NodeInfo& info) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.nodes[pdo] = info;
}

void forget_node_info(PDEVICE_OBJECT pdo) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.nodes.erase(pdo);
}

// Arms a single failure of IoSetCompletionRoutineEx; arming again before it is used still gives
// one.
void fail_next_completion_routine() {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_completion_routine = true;
}

// Hits the next IoAllocateIrp with a valid stack size, including the one inside
// IoBuildDeviceIoControlRequest.
void fail_next_irp() {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_irp = true;
}

// Takes Length / 2 characters, so the source needs no terminator; a null buffer gives an empty
// string.
std::u16string text(const UNICODE_STRING& s) {
  if (s.Buffer == nullptr) return {};
  return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

namespace detail {
// The node of a PDO, for the interface routines (io_names.cc).
bool node_instance_id(PDEVICE_OBJECT pdo, std::u16string* id) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.nodes.find(pdo);
  // The caller's string is left unchanged when the device has no node.
  if (it == s.nodes.end()) return false;
  *id = it->second.instance_id;
  return true;
}

// Erases both entries under one hold of the lock; a device that has neither is fine.
void forget_device(PDEVICE_OBJECT device) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.instance_keys.erase(device);
  s.nodes.erase(device);
}
}  // namespace detail

}  // namespace platform::io
