// The PnP and power dispatch of the audio devices: surprise removal,
// removal and its teardown order, stop, and the sleep and resume hooks of
// auto-connect. Every request goes on to the audio framework afterwards.
#include "driver/a2dp/a2dp_init.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_autoconnect.h"
#include "driver/core/a2dp_control.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_driver.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_devinfo.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/status.h"

namespace {

// Acts on the PnP and power requests of an audio device before PcDispatchIrp gets them; requests
// to the control device go straight there. A2dpPnpDispatch holds the device list exclusively until
// it returns, so the framework's own handling runs under that lock too, while A2dpPowerDispatch
// does not take it. Surprise removal answers held requests and marks the device, and the later
// removal takes its context, names and adapter apart. The power path hands wake and sleep to the
// reconnect code and only traces the results.
constexpr ULONG kRemoveLockTag = kTrackedTag;

void Disable(PUNICODE_STRING link, const char* name) {
  if (link->Buffer == nullptr) return;
  const NTSTATUS status = IoSetDeviceInterfaceState(link, FALSE);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%s not disabled: %s (0x%08X)", name, NtStatusName(status), status);
}

class DeviceListExclusive {
 public:
  DeviceListExclusive() {
    // Normal kernel APCs must be off before the resource is taken, or the owner could be suspended
    // while holding it. The destructor undoes the two steps in reverse.
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&A2dpDriver().DeviceListLock, TRUE);
  }
  ~DeviceListExclusive() {
    ExReleaseResourceLite(&A2dpDriver().DeviceListLock);
    KeLeaveCriticalRegion();
  }
  DeviceListExclusive(const DeviceListExclusive&) = delete;
  DeviceListExclusive& operator=(const DeviceListExclusive&) = delete;
};

// The context, adapter and link strings stay, because a remove request still follows and Removal
// needs them.
void SurpriseRemoval(PDEVICE_OBJECT device, A2dpDeviceContext* dev) {
  dev->DeviceState = DeviceSurpriseRemoved;
  Disable(&dev->StatusLink, "StatusInterface");
  A2dpOnStreamIdle(device);
  A2dpOnConnectResult(device, FALSE);
  AvdtpMarkRemoved(device);
}

// Clearing the pointer makes a second call harmless: after a stop, the later removal finds null
// here and also skips DropEndpoint. Subdevices go first, while this reference still holds the
// adapter.
void ReleaseAdapter(A2dpDeviceContext* dev) {
  if (dev->Adapter == nullptr) return;
  dev->Adapter->ReleaseSubdevices();
  dev->Adapter->Release();
  dev->Adapter = nullptr;
}

bool LastAudioDevice(PDEVICE_OBJECT device) {
  // Starts true, so a walk that visits no device also counts as the last one leaving.
  bool last = true;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT other) {
    last = other == device;
    return last;
  });
  return last;
}

void Removal(PDEVICE_OBJECT device, A2dpDeviceContext* dev) {
  dev->DeviceState = DeviceRemoved;
  Disable(&dev->ConnectionLink, "ConnectionInterface");
  Disable(&dev->StatusLink, "StatusInterface");
  // Requests held for the device are answered before it goes (as at a
  // surprise removal), its reconnect thread ends, and the status record
  // forgets it.
  A2dpOnStreamIdle(device);
  A2dpOnConnectResult(device, FALSE);
  A2dpStopReconnect(device);
  A2dpForgetStatusDevice(device);
  // This has to come before ReleaseAdapter, which the dispatch calls after Removal and which
  // clears the pointer.
  if (dev->A2dpRole == A2DP_ROLE_SOURCE && dev->Adapter) dev->Adapter->DropEndpoint(&A2dpRenderEndpoint);
  A2dpContextDestroy(device);
  if (LastAudioDevice(device)) {
    DeleteControlDevice();
    AvdtpQueueRelease();
  }
  if (dev->RemoveLock) ExFreePoolWithTag(dev->RemoveLock, kRemoveLockTag);
  dev->RemoveLock = nullptr;
  BthDeleteFriendlyName(dev->Pdo);
  // Freed only now, since Disable needed the names above.
  RtlFreeUnicodeString(&dev->ConnectionLink);
  RtlFreeUnicodeString(&dev->StatusLink);
  if (dev->JackDescription) CVN_FREE(dev->JackDescription);
  dev->JackDescription = nullptr;
}

}  // namespace

NTSTATUS A2dpPnpDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (A2dpIsControlDevice(device)) return PcDispatchIrp(device, irp);
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  DeviceListExclusive list;
  switch (minor) {
    case IRP_MN_SURPRISE_REMOVAL:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "surprise removal");
      SurpriseRemoval(device, dev);
      break;
    case IRP_MN_REMOVE_DEVICE:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "removal");
      Removal(device, dev);
      ReleaseAdapter(dev);
      break;
    case IRP_MN_STOP_DEVICE:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "stop");
      ReleaseAdapter(dev);
      break;
    default:
      TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "PnP minor 0x%02X", minor);
      break;
  }
  // The IRP belongs to the framework from here on, so minor and dev are used up before the call.
  // The list destructor that runs afterwards touches just the driver-wide lock.
  return PcDispatchIrp(device, irp);
}

NTSTATUS A2dpPowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (A2dpIsControlDevice(device)) return PcDispatchIrp(device, irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& power = stack->Parameters.Power;
  // S0 and D0 share the value 1.
  const ULONG state = power.State.SystemState;
  // The power state is a union, so a set-power to D0 also reads as 1 and resumes reconnecting just
  // as S0 does.
  if (stack->MinorFunction == IRP_MN_SET_POWER && state == 1) {
    const int result = ResumeReconnect(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "set power %s0: resume %d",
                power.Type == SystemPowerState ? "S" : "D", result);
  } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && power.Type == SystemPowerState &&
             state > PowerSystemSleeping1) {
    // PowerSystemSleeping1 is 2, so S1 is left out and S2 and deeper states prepare for sleep. For
    // S3 the value is 4, traced as 4 - 1.
    const int result = PrepareForSleep(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "query power S%u: sleep %d", state - 1, result);
  } else {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "power minor 0x%02X, type %u, state %u", stack->MinorFunction,
                power.Type, state);
  }
  return PcDispatchIrp(device, irp);
}
