#include "driver/a2dp/a2dp_init.h"

#include <new>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_workitem.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

void FreeContext(A2dpDeviceContext* dev, A2dpContext* context) {
  if (dev->ConnectDpc) CVN_FREE(dev->ConnectDpc);
  if (dev->ConnectTimer) CVN_FREE(dev->ConnectTimer);
  dev->ConnectDpc = nullptr;
  dev->ConnectTimer = nullptr;
  if (context) {
    if (context->Codec) CVN_FREE(context->Codec);
    CVN_FREE(context);
  }
  dev->A2dpContext = nullptr;
}

NTSTATUS CreateRoleContext(PDEVICE_OBJECT device, bool sink_role) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  auto* context = static_cast<A2dpContext*>(CVN_ALLOC(sizeof(A2dpContext)));
  auto* codec = static_cast<A2dpCodecContext*>(CVN_ALLOC(sizeof(A2dpCodecContext)));
  if (context == nullptr || codec == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no memory for the role context");
    if (codec) CVN_FREE(codec);
    if (context) CVN_FREE(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  new (context) A2dpContext{};
  context->Device = device;
  A2dpContextInitFields(context, codec, sink_role);
  dev->A2dpContext = context;

  AvdtpContext* signalling = nullptr;
  NTSTATUS status = AvdtpInitEx(device, dev->DeviceInfo.address, context, sink_role ? TRUE : FALSE, &signalling);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "not attached to the remote's signalling: %s (0x%08X)",
                NtStatusName(status), status);
    FreeContext(dev, context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  context->Signalling = signalling;

  dev->ConnectTimer = static_cast<PKTIMER>(CVN_ALLOC(sizeof(KTIMER)));
  dev->ConnectDpc = static_cast<PKDPC>(CVN_ALLOC(sizeof(KDPC)));
  if (dev->ConnectTimer == nullptr || dev->ConnectDpc == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no memory for the connect watchdog");
    AvdtpDetach(device, sink_role ? TRUE : FALSE, &context->Signalling);
    FreeContext(dev, context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeTimer(dev->ConnectTimer);
  KeInitializeDpc(dev->ConnectDpc, A2dpConnectWatchdogDpc, device);
  dev->WatchdogStage = 0;

  status = CvnWiInitThread(&dev->WorkThread, kTrackedTag, device);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no work-item thread: %s (0x%08X)", NtStatusName(status), status);
    AvdtpDetach(device, sink_role ? TRUE : FALSE, &context->Signalling);
    FreeContext(dev, context);
  }
  return status;
}

}  // namespace

NTSTATUS A2dpInit(PDEVICE_OBJECT device) { return CreateRoleContext(device, false); }

NTSTATUS A2dpSinkInit(PDEVICE_OBJECT device) { return CreateRoleContext(device, true); }

void A2dpContextDestroy(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  A2dpContext* context = dev->A2dpContext;
  if (context != nullptr) {
    // No watchdog action may be queued for the device once it has left. A
    // watchdog DPC already running may set its timer once more: stopped,
    // flushed, and cancelled again. An expiry already queued runs on the
    // signalling thread ahead of the detach.
    A2dpStopConnectWatchdog(device);
    KeFlushQueuedDpcs();
    if (dev->ConnectTimer) KeCancelTimer(dev->ConnectTimer);
    const BOOLEAN sink_role = dev->A2dpRole == A2DP_ROLE_SINK ? TRUE : FALSE;
    // The detach stops the device's work-item thread before it leaves the
    // remote's context.
    if (context->Signalling) {
      AvdtpDetach(device, sink_role, &context->Signalling);
    } else if (dev->WorkThread.Thread.load()) {
      CvnWiStopThread(&dev->WorkThread);
    }
    if (context->Codec) A2dpCodecFinish(context->Codec);
    FreeContext(dev, context);
  }
  // Nothing of the driver is in flight on the device any more, and nothing
  // can be sent through it.
  BthRunDownRequests(device);
}
