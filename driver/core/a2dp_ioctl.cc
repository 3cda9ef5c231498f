// The control-code dispatch of the control device: every code's buffer
// checks, what it does and what it answers.
#include <cstring>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_control.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_driver.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kRecordSize = sizeof(A2dpLinkRequest);
constexpr ULONG kLinkCountsSize = 4;

struct Request {
  PIRP Irp;
  ULONG InputLength;
  ULONG OutputLength;
  UCHAR* Buffer;  // the system buffer: input in, output back
};

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool Sized(const Request& r, ULONG input, ULONG output) { return r.InputLength >= input && r.OutputLength >= output; }

UCHAR RoleOf(const Request& r) { return r.Buffer[4]; }

BTH_ADDR AddressOf(const Request& r, ULONG offset = 8) {
  BTH_ADDR address;
  std::memcpy(&address, r.Buffer + offset, sizeof(address));
  return address;
}

// Result, role and address into the A2dpLinkRequest; 16 octets.
NTSTATUS Reply(const Request& r, LONG result, UCHAR role, BTH_ADDR address) {
  std::memcpy(r.Buffer, &result, sizeof(result));
  r.Buffer[4] = role;
  std::memcpy(r.Buffer + 8, &address, sizeof(address));
  return Finish(r.Irp, STATUS_SUCCESS, kRecordSize);
}

NTSTATUS Echo(const Request& r, LONG result) { return Reply(r, result, RoleOf(r), AddressOf(r)); }

// The started device of the request's address and role, or null.
PDEVICE_OBJECT StartedDevice(const Request& r) {
  PDEVICE_OBJECT device = FindLinkDevice(AddressOf(r), RoleOf(r));
  if (device == nullptr || A2dpGetDeviceContext(device)->DeviceState.load() != DeviceStarted) return nullptr;
  return device;
}

// A held request whose operation answered at once gets that answer instead,
// unless its cancellation got it first. Marked pending when it was held, it
// is reported pending either way.
NTSTATUS AnswerNow(const Request& r, PDEVICE_OBJECT device, A2dpHeldKind kind, LONG result) {
  if (A2dpTakeHeldRequest(device, kind) != nullptr) Echo(r, result);  // the slot gave r.Irp back
  return STATUS_PENDING;
}

NTSTATUS Connect(const Request& r) {
  PDEVICE_OBJECT device = StartedDevice(r);
  if (device == nullptr) return Echo(r, -1);
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  const A2dpContext* a2dp = dev->A2dpContext;
  // The request is held before the attempt is queued, so that no answer of
  // the attempt can come before there is a request to answer.
  const bool configured = a2dp != nullptr && a2dp->State.load() == A2DP_STATE_CONFIGURED;
  if (A2dpHoldRequest(device, r.Irp, A2dpHeldConnect) != STATUS_PENDING) {
    // One connect is held already: while a connection is being set up it
    // is answered 1; otherwise this one is refused, the first one kept.
    return Echo(r, configured ? 1 : -1);
  }
  A2dpArmConnectWatchdog(device);
  if (configured) return STATUS_PENDING;
  const int result = A2dpConnect(device);
  if (result == 2) return STATUS_PENDING;
  A2dpStopConnectWatchdog(device);
  return AnswerNow(r, device, A2dpHeldConnect, result);
}

NTSTATUS Disconnect(const Request& r) {
  PDEVICE_OBJECT device = StartedDevice(r);
  if (device == nullptr) return Echo(r, -1);
  if (A2dpHoldRequest(device, r.Irp, A2dpHeldDisconnect) != STATUS_PENDING) {
    return Echo(r, -1);  // one disconnect is held already: it is kept
  }
  const int result = A2dpDisconnect(device);
  if (result == 2) return STATUS_PENDING;
  return AnswerNow(r, device, A2dpHeldDisconnect, result);
}

NTSTATUS GetStatus(const Request& r) {
  ControlDeviceExtension* x = A2dpControlExtension();
  KeWaitForSingleObject(&x->StatusGuard, Executive, KernelMode, FALSE, nullptr);
  const LONG code = static_cast<LONG>(x->StatusCode);
  const BTH_ADDR address = x->StatusAddress;
  A2dpDeviceContext* poster = x->StatusDevice;
  if (poster && poster->StatusLink.Buffer) {
    // The read disables the interface, so that the next post arrives anew.
    const NTSTATUS status = IoSetDeviceInterfaceState(&poster->StatusLink, FALSE);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "StatusInterface not disabled: %s (0x%08X)", NtStatusName(status),
                  status);
  }
  KeSetEvent(&x->StatusGuard, IO_NO_INCREMENT, FALSE);
  return Reply(r, code, 0, address);
}

NTSTATUS Abort(const Request& r) {
  PDEVICE_OBJECT device = StartedDevice(r);
  if (device == nullptr) return Echo(r, -1);
  if (AvdtpContext* context = AvdtpGetDeviceContext(device)) AvdtpTeardown(device, context);
  return Finish(r.Irp, STATUS_SUCCESS, 0);
}

NTSTATUS GetRenderAddress(const Request& r) {
  BTH_ADDR address = 0;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT device) {
    if (!AvdtpIsSourceStreaming(device)) return true;
    address = A2dpGetDeviceContext(device)->DeviceInfo.address;
    return false;
  });
  return Reply(r, 1, 0, address);
}

NTSTATUS SourceStreamControl(const Request& r, void (*request)(AvdtpContext*)) {
  PDEVICE_OBJECT device = StartedDevice(r);
  if (device == nullptr) return Echo(r, -1);
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) return Echo(r, -1);
  request(context);
  return Echo(r, 1);
}

NTSTATUS GetSinkFormat(const Request& r) {
  PDEVICE_OBJECT device = FindLinkDevice(AddressOf(r), RoleOf(r));
  A2dpContext* a2dp = device ? A2dpGetDeviceContext(device)->A2dpContext : nullptr;
  if (a2dp == nullptr) return Echo(r, -1);
  return Echo(r, static_cast<LONG>(A2dpGetStreamFormat(a2dp)));
}

NTSTATUS GetLinkCounts(const Request& r) {
  ULONG sinks = 0, sources = 0;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT device) {
    (A2dpGetDeviceContext(device)->A2dpRole == A2DP_ROLE_SINK ? sinks : sources)++;
    return true;
  });
  const ULONG counts = (sinks & 0xFFFF) << 16 | (sources & 0xFFFF);
  std::memcpy(r.Buffer, &counts, sizeof(counts));
  return Finish(r.Irp, STATUS_SUCCESS, kLinkCountsSize);
}

UCHAR StateOf(const A2dpDeviceContext* dev) {
  return dev->A2dpContext ? static_cast<UCHAR>(dev->A2dpContext->State.load() & 0xFF) : 0;
}

NTSTATUS GetLinkList(const Request& r) {
  const ULONG wanted = r.Buffer[0];
  if (r.OutputLength < wanted * kRecordSize) return Finish(r.Irp, STATUS_BUFFER_TOO_SMALL, 0);
  ULONG written = 0;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT device) {
    if (written >= wanted) return false;
    const A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
    UCHAR* entry = r.Buffer + written * kRecordSize;
    entry[0] = dev->A2dpRole;
    entry[1] = StateOf(dev);
    std::memcpy(entry + 8, &dev->DeviceInfo.address, sizeof(BTH_ADDR));
    ++written;
    return true;
  });
  return Finish(r.Irp, STATUS_SUCCESS, written * kRecordSize);
}

NTSTATUS GetLinkState(const Request& r) {
  // The record is an A2dpLinkEntry: role at 0, state at 1, address at 8.
  PDEVICE_OBJECT device = FindLinkDevice(AddressOf(r), r.Buffer[0]);
  if (device != nullptr && A2dpGetDeviceContext(device)->DeviceState.load() == DeviceStarted) {
    r.Buffer[1] = StateOf(A2dpGetDeviceContext(device));
  }
  return Finish(r.Irp, STATUS_SUCCESS, kRecordSize);
}

NTSTATUS CloseLink(const Request& r) {
  PDEVICE_OBJECT device = StartedDevice(r);
  if (device == nullptr) return Echo(r, -1);
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) return Echo(r, -1);
  // The resume after a sleep reconnects the device that asked to close.
  if (AvdtpIsMediaChannelOpen(context)) context->CloseRequester = device;
  AvdtpDisconnect(device, context);
  return Echo(r, 1);
}

struct Code {
  ULONG Value;
  ULONG InputMinimum;
  ULONG OutputMinimum;
  NTSTATUS (*Handle)(const Request& r);
};

// Minimum lengths are checked once here; the handlers read within them.
const Code kCodes[] = {
    {IOCTL_A2DP_CONNECT, kRecordSize, kRecordSize, Connect},
    {IOCTL_A2DP_DISCONNECT, kRecordSize, kRecordSize, Disconnect},
    {IOCTL_A2DP_GET_STATUS, 0, kRecordSize, GetStatus},
    {IOCTL_A2DP_ABORT, kRecordSize, kRecordSize, Abort},
    {IOCTL_A2DP_GET_RENDER_ADDRESS, 0, kRecordSize, GetRenderAddress},
    {IOCTL_A2DP_SUSPEND, kRecordSize, kRecordSize, [](const Request& r) { return SourceStreamControl(r, AvdtpPauseRequest); }},
    {IOCTL_A2DP_RESUME, kRecordSize, kRecordSize, [](const Request& r) { return SourceStreamControl(r, AvdtpResumeRequest); }},
    {IOCTL_A2DP_GET_SINK_FORMAT, kRecordSize, kRecordSize, GetSinkFormat},
    {IOCTL_A2DP_GET_LINK_COUNTS, 0, kLinkCountsSize, GetLinkCounts},
    {IOCTL_A2DP_GET_LINK_LIST, 1, 0, GetLinkList},
    {IOCTL_A2DP_GET_LINK_STATE, kRecordSize, kRecordSize, GetLinkState},
    {IOCTL_A2DP_CLOSE_LINK, kRecordSize, kRecordSize, CloseLink},
};

NTSTATUS Dispatch(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const Request r{irp, stack->Parameters.DeviceIoControl.InputBufferLength,
                  stack->Parameters.DeviceIoControl.OutputBufferLength,
                  static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer)};
  const ULONG value = stack->Parameters.DeviceIoControl.IoControlCode;
  for (const Code& code : kCodes) {
    if (code.Value != value) continue;
    if (!Sized(r, code.InputMinimum, code.OutputMinimum) || (r.Buffer == nullptr && code.InputMinimum + code.OutputMinimum)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "control code 0x%06X: buffers %u/%u too small", value, r.InputLength,
                  r.OutputLength);
      return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "control code 0x%06X", value);
    return code.Handle(r);
  }
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "unknown control code 0x%08X", value);
  return Finish(irp, STATUS_INVALID_PARAMETER, 0);
}

}  // namespace

NTSTATUS A2dpDeviceControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (!A2dpIsControlDevice(device)) return PcDispatchIrp(device, irp);
  A2dpDriverState& d = A2dpDriver();
  KeEnterCriticalRegion();
  ExAcquireResourceSharedLite(&d.DeviceListLock, TRUE);
  const NTSTATUS status = Dispatch(irp);
  ExReleaseResourceLite(&d.DeviceListLock);
  KeLeaveCriticalRegion();
  return status;
}
