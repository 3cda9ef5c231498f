// The I/O model as the driver uses it: driver and device objects, device
// stacks, IRPs with stack locations and completion routines, remove locks,
// lookaside lists and device registry keys.
#pragma once

#include <atomic>
#include <string>

#include "platform/kernel/ke.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/pool.h"

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

struct DRIVER_OBJECT {
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_ADD_DEVICE AddDevice;
  PVOID Context;                // the model's own use (the stack a bus driver serves)
};

struct DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // in the driver's list
  PDEVICE_OBJECT AttachedDevice;  // the device above in the stack
  PDEVICE_OBJECT LowerDevice;     // the device below (the model's link)
  PVOID DeviceExtension;
  ULONG DeviceType;
  ULONG Flags;
  CHAR StackSize;
};

struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  void (*InterfaceReference)(PVOID context);
  void (*InterfaceDereference)(PVOID context);
};
using PINTERFACE = INTERFACE*;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      ULONG Length;
      ULONG Key;
      LONGLONG ByteOffset;
    } Read;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 when no driver owns a location yet
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  BOOLEAN FreeOnCompletion;  // built by IoBuildDeviceIoControlRequest
  LIST_ENTRY ListEntry;      // for queues of the driver that owns the IRP
  PVOID DriverContext[4];
  IO_STACK_LOCATION* Stack;  // StackCount locations
};

PIRP IoAllocateIrp(CHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoMarkIrpPending(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                            BOOLEAN on_error, BOOLEAN on_cancel);
// Fails when the completion routine cannot be set (never in this model,
// unless injected with platform::io::fail_next_completion_routine).
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                  BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel);
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void IoCompleteRequest(PIRP irp, CHAR priority_boost);
// A synchronous device-control request: completes into the status block and
// sets the event; the IRP is freed by its completion.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG input_length,
                                   PVOID output, ULONG output_length, BOOLEAN internal, PKEVENT event,
                                   PIO_STATUS_BLOCK status_block);

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// Attaches source above the top of target's stack; returns the device it attached to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT lower);

// Remove locks.
struct IO_REMOVE_LOCK {
  LONG volatile IoCount;  // 1 + holders while not removed
  BOOLEAN Removed;
  KEVENT RemoveEvent;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG max_locked_minutes, ULONG high_watermark,
                              ULONG size);
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Marks the lock removed, drops the caller's hold and waits for every other.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);

// Lookaside lists of fixed-size blocks.
constexpr USHORT kLookasideMaximumDepth = 256;

struct NPAGED_LOOKASIDE_LIST {
  LIST_ENTRY Free;
  KSPIN_LOCK Lock;
  USHORT Depth;
  USHORT MaximumDepth;
  SIZE_T Size;
  ULONG Tag;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID allocate, PVOID free, ULONG flags,
                                     SIZE_T size, ULONG tag, USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
// Keeps the block for reuse, or frees it when the list holds its maximum depth.
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID block);

// Device registry keys and object names.
constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG key_type, ACCESS_MASK access, PHANDLE key);

struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;  // the text follows the structure
};
using POBJECT_NAME_INFORMATION = OBJECT_NAME_INFORMATION*;
// The full name of a referenced object (a registry key). STATUS_INFO_LENGTH_MISMATCH
// with the needed length in *returned when the buffer is too small.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION info, ULONG length, PULONG returned);

namespace platform::io {
// The device instance key of a device node (the key that holds its
// FriendlyName); its "Device Parameters" subkey is the device hardware key.
void set_instance_key(PDEVICE_OBJECT pdo, const std::u16string& path);
void forget_instance_key(PDEVICE_OBJECT pdo);
// The next IoSetCompletionRoutineEx fails (STATUS_INSUFFICIENT_RESOURCES).
void fail_next_completion_routine();
// The next IoAllocateIrp fails.
void fail_next_irp();
}  // namespace platform::io
