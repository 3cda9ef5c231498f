// The render endpoint's notices. The endpoint itself (its filters, the jack
// and the 48 kHz format tables) is not built yet; until it is, the notices
// are traced and change nothing.
#include "driver/core/a2dp_endpoint.h"

#include "driver/core/trace.h"

void EndpointStreamOpened(PDEVICE_OBJECT device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream opened",
              static_cast<void*>(device));
}

void EndpointStreamClosed(PDEVICE_OBJECT device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint of device %p: stream closed",
              static_cast<void*>(device));
}

void SwitchTo48kHz() { TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint format: 48000 Hz"); }
