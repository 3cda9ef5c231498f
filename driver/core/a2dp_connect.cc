// The driver-core operations behind the control requests: connect and
// disconnect, the answers held requests get when the connection opens,
// fails or goes idle, status posts, and the connect watchdog.
#include <cstring>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_control.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_driver.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_workitem.h"
#include "platform/kernel/status.h"

namespace {

constexpr LONGLONG kWatchdogPeriod = -90'000'000;  // 9 s in 100-ns units, relative

void SetInterface(PUNICODE_STRING link, bool enable, const char* name) {
  if (link->Buffer == nullptr) return;
  const NTSTATUS status = IoSetDeviceInterfaceState(link, enable ? TRUE : FALSE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%s interface not %s: %s (0x%08X)", name,
                enable ? "enabled" : "disabled", NtStatusName(status), status);
  }
}

// The reply of a link request: Result, role and address, 16 octets.
void CompleteLinkReply(PIRP irp, LONG result, UCHAR role, BTH_ADDR address) {
  // The fields go out one at a time to fixed offsets: Result at 0, Role at 4, Address at 8. The
  // system buffer must therefore hold at least 16 octets, which the code that held the request has
  // to have ensured.
  A2dpLinkRequest reply{};
  reply.Result = result;
  reply.Role = role;
  reply.Address = address;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  std::memcpy(buffer, &reply.Result, sizeof(reply.Result));
  buffer[4] = reply.Role;
  std::memcpy(buffer + 8, &reply.Address, sizeof(reply.Address));
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = sizeof(A2dpLinkRequest);
  // The request belongs to the I/O manager from here on and must not be touched again.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void AnswerHeld(PDEVICE_OBJECT device, A2dpHeldKind kind, LONG result) {
  // Taking the request off the cancel-safe queue makes this thread its only owner. Null means that
  // none was held or that a cancellation got there first, and then there is nothing to answer.
  PIRP irp = A2dpTakeHeldRequest(device, kind);
  if (irp == nullptr) return;
  const A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "held %s request answered: %d",
              kind == A2dpHeldConnect ? "connect" : "disconnect", result);
  CompleteLinkReply(irp, result, dev->A2dpRole, dev->DeviceInfo.address);
}

void WatchdogExpired(PDEVICE_OBJECT device, PVOID data) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  const auto generation = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data));
  // Only the watch of the attempt still unanswered tears it down.
  ULONG armed = generation;
  // An attempt may be answered and a new one armed while this work waits in the queue. If
  // generation 5 expired and 6 is armed by now, the exchange fails and attempt 6 is left alone. On
  // a match the watch is disarmed in the same step.
  if (!dev->WatchdogArmed.compare_exchange_strong(armed, 0)) return;
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) return;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "connection attempt not open after 18 s: torn down");
  // Stored before the teardown starts, so that the reason is in place while the teardown runs.
  context->TeardownReason = A2DP_STATUS_WATCHDOG;
  AvdtpTeardown(device, context);
}

}  // namespace

int A2dpConnect(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  A2dpContext* a2dp = dev->A2dpContext;
  if (a2dp == nullptr || a2dp->Signalling == nullptr) return -1;
  if (a2dp->State.load() > 2) return 1;
  const NTSTATUS status = AvdtpQueueWork(a2dp->Signalling, AvdtpConnectWorker, device, a2dp->Signalling, FALSE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "connect work not queued: %s (0x%08X)", NtStatusName(status), status);
    return -1;
  }
  return 2;
}

int A2dpDisconnect(PDEVICE_OBJECT device) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) return -1;
  const NTSTATUS status = AvdtpQueueWork(context, AvdtpCloseStreamWorker, device, context, FALSE);
  if (!NT_SUCCESS(status)) {
    // No work-item thread takes the work (none yet, or its stop has begun).
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CORE, "disconnect work not queued: %s (0x%08X)", NtStatusName(status),
                status);
    return 0;
  }
  return 2;
}

// Address and role must both match, because one remote can be present as a sink-role and as a
// source-role device. Returning false from the callback ends the walk at the first match; null
// means no match.
PDEVICE_OBJECT FindLinkDevice(BTH_ADDR address, UCHAR role) {
  PDEVICE_OBJECT found = nullptr;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT device) {
    const A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
    if (dev->DeviceInfo.address == address && dev->A2dpRole == role) {
      found = device;
      return false;
    }
    return true;
  });
  return found;
}

// The held connect request is answered last, so its issuer finds the interface state and
// LastAddress already updated when the reply arrives.
void A2dpOnConnectResult(PDEVICE_OBJECT device, BOOLEAN opened) {
  if (device == nullptr) return;
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "device %p: connection %s", static_cast<void*>(device),
              opened ? "opened" : "not opened");
  if (ControlDeviceExtension* x = A2dpControlExtension()) x->LastAddress = dev->DeviceInfo.address;
  SetInterface(&dev->ConnectionLink, opened != 0, "ConnectionInterface");
  // The attempt has its result: nothing is left to watch.
  A2dpStopConnectWatchdog(device);
  AnswerHeld(device, A2dpHeldConnect, opened ? 0 : -1);
}

// Answers only a held disconnect; a connect request held for the same device stays in the queue.
void A2dpOnStreamIdle(PDEVICE_OBJECT device) {
  if (device == nullptr) return;
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "device %p: stream idle", static_cast<void*>(device));
  if (ControlDeviceExtension* x = A2dpControlExtension()) x->LastAddress = dev->DeviceInfo.address;
  SetInterface(&dev->ConnectionLink, false, "ConnectionInterface");
  AnswerHeld(device, A2dpHeldDisconnect, 0);
}

void A2dpPostStatus(PDEVICE_OBJECT device, ULONG code) {
  ControlDeviceExtension* x = A2dpControlExtension();
  if (x == nullptr || device == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CORE, "device %p: status 0x%08X not posted: no control device",
                static_cast<void*>(device), code);
    return;
  }
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "device %p: status 0x%08X posted", static_cast<void*>(device), code);
  // A post and the read that disables its interface do not interleave, so
  // no post goes unannounced.
  KeWaitForSingleObject(&x->StatusGuard, Executive, KernelMode, FALSE, nullptr);
  // There is one record for all devices, so a new post replaces one that has not been read yet.
  x->StatusAddress = dev->DeviceInfo.address;
  x->StatusCode = code;
  // A borrowed pointer: A2dpForgetStatusDevice has to clear it before the device context is freed.
  x->StatusDevice = dev;
  SetInterface(&dev->StatusLink, true, "StatusInterface");
  KeSetEvent(&x->StatusGuard, IO_NO_INCREMENT, FALSE);
}

void A2dpForgetStatusDevice(PDEVICE_OBJECT device) {
  ControlDeviceExtension* x = A2dpControlExtension();
  if (x == nullptr) return;
  KeWaitForSingleObject(&x->StatusGuard, Executive, KernelMode, FALSE, nullptr);
  // The record may already belong to another device's later post, which must stay. The address and
  // the code are kept either way.
  if (x->StatusDevice == A2dpGetDeviceContext(device)) x->StatusDevice = nullptr;
  KeSetEvent(&x->StatusGuard, IO_NO_INCREMENT, FALSE);
}

void A2dpArmConnectWatchdog(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  if (dev->ConnectTimer == nullptr) return;
  ULONG generation = ++dev->WatchdogGeneration;
  // When the counter wraps from 0xFFFFFFFF to 0, the second increment gives 1, so an armed watch
  // does not look like a disarmed one.
  if (generation == 0) generation = ++dev->WatchdogGeneration;  // 0 means not armed
  dev->WatchdogStage = 0;
  // Written before the timer is set, since the DPC takes a zero here as an answered attempt and
  // gives up the watch.
  dev->WatchdogArmed = generation;
  LARGE_INTEGER due;
  due.QuadPart = kWatchdogPeriod;
  KeSetTimer(dev->ConnectTimer, due, dev->ConnectDpc);
}

void A2dpStopConnectWatchdog(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  // Disarmed before the cancel, because KeCancelTimer does not stop a DPC that is already queued
  // or running. Should such a DPC set the timer once more, its next run finds 0 and returns.
  dev->WatchdogArmed = 0;
  if (dev->ConnectTimer) KeCancelTimer(dev->ConnectTimer);
  dev->WatchdogStage = 0;
}

void A2dpConnectWatchdogDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* device = static_cast<PDEVICE_OBJECT>(context);
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  const ULONG generation = dev->WatchdogArmed.load();
  if (generation == 0) return;  // answered since the timer fired
  if (dev->WatchdogStage.load() == 0) {
    dev->WatchdogStage = 1;
    LARGE_INTEGER due;
    due.QuadPart = kWatchdogPeriod;
    KeSetTimer(dev->ConnectTimer, due, dev->ConnectDpc);
    return;
  }
  A2dpContext* a2dp = dev->A2dpContext;
  if (a2dp && a2dp->Signalling) {
    // On the signalling thread of the remote, in order with its other work.
    const NTSTATUS status = AvdtpQueueWork(a2dp->Signalling, WatchdogExpired, device,
                                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(generation)), FALSE);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "watchdog action lost: %s (0x%08X)", NtStatusName(status), status);
  }
  dev->WatchdogStage = 0;
}
