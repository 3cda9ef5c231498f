#include "driver/core/a2dp_autoconnect.h"

#include "driver/a2dp/a2dp_settings.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/trace.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kMajorClassMask = 0x1F00;
constexpr ULONG kMajorAudioVideo = 0x0400;
constexpr ULONG kMajorPeripheral = 0x0500;
constexpr LONGLONG kReconnectDelay = -40'000'000;  // 4 s in 100-ns units, relative

// The context's reference to a reconnect thread is handed over whole: who
// takes it out of the slot dereferences it.
PKTHREAD ExchangeResumeWorker(AvdtpContext* context, PKTHREAD thread) {
  return __atomic_exchange_n(&context->ResumeWorker, thread, __ATOMIC_ACQ_REL);
}

}  // namespace

// Only bits 8 to 12 decide: 0x240404 masks to 0x0400 and passes, 0x5A020C masks to 0x0200 and does
// not.
bool IsAudioClassOfDevice(ULONG class_of_device) {
  const ULONG major = class_of_device & kMajorClassMask;
  return major == kMajorAudioVideo || major == kMajorPeripheral;
}

void StartAutoConnect(PDEVICE_OBJECT device) {
  const A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  if (!A2dpSettingAutoConnect()) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "auto-connect off");
    return;
  }
  if (!IsAudioClassOfDevice(dev->DeviceInfo.classOfDevice)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "no auto-connect: class of device 0x%06X",
                dev->DeviceInfo.classOfDevice);
    return;
  }
  // A2dpConnect only queues work, so the traced number tells whether an attempt was queued (2),
  // not whether the link opened.
  const int result = A2dpConnect(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "auto-connect at start: %d", result);
}

int PrepareForSleep(PDEVICE_OBJECT device) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CORE, "sleep: no AVDTP context");
    return -1;
  }
  const AvdtpLocalSep* current = context->CurrentSep;
  // Without a current SEP the sink device counts as the streamer.
  PDEVICE_OBJECT streamer = current && current->Seid == AVDTP_SEID_SOURCE ? context->SourceDevice : context->SinkDevice;
  if (device != streamer) return 1;
  if (AvdtpIsMediaChannelOpen(context)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "sleep: closing the stream");
    // Set before the close: ResumeReconnect later reconnects only the device it finds here.
    context->CloseRequester = device;
    AvdtpCloseStream(device, context);
  }
  return 0;
}

int ResumeReconnect(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  if (!A2dpSettingResumeReconnect()) return 1;
  if (!IsAudioClassOfDevice(dev->DeviceInfo.classOfDevice)) return 1;
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CORE, "resume: no AVDTP context");
    return -1;
  }
  if (context->CloseRequester != device) return 1;
  context->CloseRequester = nullptr;
  if (KeReadStateEvent(&dev->ReconnectDone) == 0) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "resume: a reconnect is already on its way");
    return 1;
  }
  KeClearEvent(&dev->ReconnectStop);
  KeClearEvent(&dev->ReconnectDone);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReconnectThread,
                                         device);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "resume: no reconnect thread: %s (0x%08X)", NtStatusName(status),
                status);
    KeSetEvent(&dev->ReconnectDone, IO_NO_INCREMENT, FALSE);
    return 1;
  }
  PVOID thread = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "resume: reconnect thread not referenced: %s (0x%08X)",
                NtStatusName(status), status);
    thread = nullptr;
  }
  if (PKTHREAD old = ExchangeResumeWorker(context, static_cast<PKTHREAD>(thread))) ObDereferenceObject(old);
  return 1;
}

void ReconnectThread(PVOID data) {
  auto* device = static_cast<PDEVICE_OBJECT>(data);
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  LARGE_INTEGER delay;
  delay.QuadPart = kReconnectDelay;
  // The delay ends early when the device is removed meanwhile.
  if (KeWaitForSingleObject(&dev->ReconnectStop, Executive, KernelMode, FALSE, &delay) == STATUS_TIMEOUT) {
    // Reached only when the full delay has passed; a set ReconnectStop gives another wait status
    // and skips the attempt.
    const int result = A2dpConnect(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "reconnect after resume: %d", result);
  }
  if (AvdtpContext* context = AvdtpGetDeviceContext(device)) {
    if (PKTHREAD self = ExchangeResumeWorker(context, nullptr)) ObDereferenceObject(self);
  }
  KeSetEvent(&dev->ReconnectDone, IO_NO_INCREMENT, FALSE);  // the last touch of the device
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Must run where blocking is allowed. ReconnectDone starts out signalled, so without a reconnect
// thread the wait returns at once.
void A2dpStopReconnect(PDEVICE_OBJECT device) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  KeSetEvent(&dev->ReconnectStop, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&dev->ReconnectDone, Executive, KernelMode, FALSE, nullptr);
}
