// Minimal bodies of the signalling engine's entry points and the sink media
// path: they trace what reached them and nothing more.
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_signal.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/trace.h"

void AvdtpProcessSignal(PDEVICE_OBJECT device, const UCHAR* packet, ULONG length) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  // A device without a context or an empty packet ends here, so AvdtpReassemble runs only with a
  // context and at least one octet.
  if (context == nullptr || length == 0) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "signalling packet of %u octets not handled", length);
    return;
  }
  // Fragments of an unfinished message stop here; the context's Reassembly is read only once
  // AvdtpReassemble reports a whole message.
  if (AvdtpReassemble(context, packet, length) != AVDTP_REASSEMBLY_COMPLETE) return;
  const AvdtpReassembly& message = context->Reassembly;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "signal 0x%02X type %u label %u complete, %u octets",
              message.Signal, message.MessageType, message.Label, message.Length);
}

// Neither argument is used, so no timer state is read or changed by this work.
void AvdtpResponseTimeoutWork(PDEVICE_OBJECT, PVOID) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "response timeout");
}

void AvdtpIdleSuspendWork(PDEVICE_OBJECT, PVOID) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "idle-suspend timeout");
}

void AvdtpDiscoverTimeoutWork(PDEVICE_OBJECT, PVOID) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "discover timeout");
}
