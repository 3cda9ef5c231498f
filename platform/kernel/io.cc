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
constexpr ULONG kDeviceTag = PoolTag("Devi");

struct IoState {
  std::mutex lock;
  std::map<PDEVICE_OBJECT, std::u16string> instance_keys;
  bool fail_completion_routine = false;
  bool fail_irp = false;
};

IoState& State() {
  static IoState* state = new IoState;
  return *state;
}

bool TakeFault(bool IoState::*flag) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const bool fail = s.*flag;
  s.*flag = false;
  return fail;
}

}  // namespace

PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN) {
  if (stack_size < 1 || TakeFault(&IoState::fail_irp)) return nullptr;
  const SIZE_T size = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<SIZE_T>(stack_size);
  auto* irp = static_cast<PIRP>(ExAllocatePoolZero(NonPagedPoolNx, size, kIrpTag));
  if (irp == nullptr) return nullptr;
  irp->StackCount = stack_size;
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  irp->Stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
  return irp;
}

void IoFreeIrp(PIRP irp) { ExFreePoolWithTag(irp, kIrpTag); }

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  const CHAR count = irp->StackCount;
  IO_STACK_LOCATION* stack = irp->Stack;
  std::memset(irp, 0, sizeof(IRP));
  std::memset(stack, 0, sizeof(IO_STACK_LOCATION) * static_cast<SIZE_T>(count));
  irp->StackCount = count;
  irp->CurrentLocation = static_cast<CHAR>(count + 1);
  irp->Stack = stack;
  irp->IoStatus.Status = status;
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 1]; }

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return &irp->Stack[irp->CurrentLocation - 2]; }

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = *IoGetCurrentIrpStackLocation(irp);
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

void IoSkipCurrentIrpStackLocation(PIRP irp) { ++irp->CurrentLocation; }

void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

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
  if (TakeFault(&IoState::fail_completion_routine)) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetCompletionRoutine(irp, routine, context, on_success, on_error, on_cancel);
  return STATUS_SUCCESS;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (irp->CurrentLocation <= 1) {
    std::fprintf(stderr, "io: IRP has no stack location left for the next driver\n");
    std::abort();
  }
  --irp->CurrentLocation;
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  current->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[current->MajorFunction];
  if (dispatch == nullptr) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, CHAR) {
  // Walk up from the completing driver's location, calling each routine the
  // driver above set; a routine that wants the IRP back stops the walk.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    ++irp->CurrentLocation;
    PDEVICE_OBJECT above =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    const NTSTATUS status = irp->IoStatus.Status;
    const bool invoke = location->CompletionRoutine != nullptr &&
                        ((NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_SUCCESS)) ||
                         (!NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_ERROR)) ||
                         (irp->Cancel && (location->Control & SL_INVOKE_ON_CANCEL)));
    if (invoke && location->CompletionRoutine(above, irp, location->Context) == STATUS_MORE_PROCESSING_REQUIRED) {
      return;
    }
    if (!invoke && irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  const bool free_it = irp->FreeOnCompletion;
  if (free_it) IoFreeIrp(irp);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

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

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING, ULONG type, ULONG,
                        BOOLEAN, PDEVICE_OBJECT* device) {
  auto* d = static_cast<PDEVICE_OBJECT>(
      ExAllocatePoolZero(NonPagedPoolNx, sizeof(DEVICE_OBJECT) + extension_size, kDeviceTag));
  if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->StackSize = 1;
  d->DeviceExtension = extension_size ? static_cast<PVOID>(d + 1) : nullptr;
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  PDRIVER_OBJECT driver = device->DriverObject;
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  platform::io::forget_instance_key(device);
  ExFreePoolWithTag(device, kDeviceTag);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = source;
  source->LowerDevice = top;
  source->StackSize = static_cast<CHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT lower) {
  if (lower->AttachedDevice) lower->AttachedDevice->LowerDevice = nullptr;
  lower->AttachedDevice = nullptr;
}

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG, ULONG) {
  lock->IoCount = 1;
  lock->Removed = FALSE;
  KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  InterlockedIncrement(&lock->IoCount);
  if (__atomic_load_n(&lock->Removed, __ATOMIC_ACQUIRE)) {
    if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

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
  list->Size = size < sizeof(LIST_ENTRY) ? sizeof(LIST_ENTRY) : size;
  list->Tag = tag;
}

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
  return entry ? static_cast<PVOID>(entry) : ExAllocatePoolWithTag(NonPagedPoolNx, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID block) {
  KIRQL irql;
  KeAcquireSpinLock(&list->Lock, &irql);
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
    path = it->second + u"\\Device Parameters";
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr);
}

namespace platform::io {

void set_instance_key(PDEVICE_OBJECT pdo, const std::u16string& path) {
  platform::registry::create_key(path);
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.instance_keys[pdo] = path;
}

void forget_instance_key(PDEVICE_OBJECT pdo) {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.instance_keys.erase(pdo);
}

void fail_next_completion_routine() {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_completion_routine = true;
}

void fail_next_irp() {
  IoState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_irp = true;
}

}  // namespace platform::io
