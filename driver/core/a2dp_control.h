// The control device \Device\CvnA2dpDn (\\.\CvnA2dpSn in user mode): its
// extension with the status record, the queue of SinkStream reads that
// decoded sink PCM completes, and the queue of held control requests.
#pragma once

#include <atomic>

#include "driver/core/a2dp_device.h"
#include "platform/bth/bthddi.h"
#include "platform/kernel/csq.h"
#include "platform/kernel/io.h"

inline constexpr WCHAR A2DP_CONTROL_DEVICE[] = u"\\Device\\CvnA2dpDn";
inline constexpr WCHAR A2DP_CONTROL_LINK[] = u"\\DosDevices\\CvnA2dpSn";
inline constexpr WCHAR A2DP_SINK_STREAM_FILE[] = u"\\SinkStream";

// Which held slot a control request takes.
enum A2dpHeldKind : ULONG { A2dpHeldConnect = 1, A2dpHeldDisconnect = 2 };

struct ControlDeviceExtension {
  std::atomic<BTH_ADDR> LastAddress;  // the device that last entered or left the open state
  BTH_ADDR StatusAddress;             // the status record: under StatusGuard
  UCHAR StatusReserved;
  ULONG StatusCode;
  A2dpDeviceContext* StatusDevice;
  KEVENT StatusGuard;                 // synchronization: a post and the read that disables its interface
  LIST_ENTRY PendingReads;
  KSPIN_LOCK ReadLock;
  IO_CSQ ReadQueue;
  // Held connect and disconnect requests, at most one of each per device:
  // cancellable by their issuer, answered by the device's connection events.
  LIST_ENTRY HeldRequests;
  KSPIN_LOCK HeldLock;
  IO_CSQ HeldQueue;
};

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver);
void DeleteControlDevice();
bool A2dpIsControlDevice(PDEVICE_OBJECT device);
// The control device's extension, or null while it does not exist.
ControlDeviceExtension* A2dpControlExtension();

NTSTATUS A2dpReadDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS A2dpCleanupDispatch(PDEVICE_OBJECT device, PIRP irp);

// Holds the request for the device: STATUS_PENDING (the request is held, or
// was cancelled meanwhile and completed), or STATUS_DEVICE_BUSY when the
// device's slot of that kind is taken and nothing was held.
NTSTATUS A2dpHoldRequest(PDEVICE_OBJECT device, PIRP irp, A2dpHeldKind kind);
// The device's held request of that kind, taken off the queue; null when
// there is none or its cancellation is under way.
PIRP A2dpTakeHeldRequest(PDEVICE_OBJECT device, A2dpHeldKind kind);
