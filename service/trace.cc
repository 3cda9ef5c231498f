// The service's trace provider: registered at program entry, enabled and
// disabled by a trace session through the control callback.
#include "service/trace.h"

CVN_PROCESS_WIDE(TraceControlBlock, TraceControl);

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE request_code, PVOID context, ULONG*, PVOID buffer) {
  auto* block = static_cast<TraceControlBlock*>(context);
  switch (request_code) {
    case WMI_ENABLE_EVENTS: {
      const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      block->logger.store(logger, std::memory_order_relaxed);
      block->level.store(GetTraceEnableLevel(logger), std::memory_order_relaxed);
      block->flags.store(GetTraceEnableFlags(logger), std::memory_order_relaxed);
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      block->logger.store(0, std::memory_order_relaxed);
      block->level.store(0, std::memory_order_relaxed);
      block->flags.store(0, std::memory_order_relaxed);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void RegisterTraceProvider() {
  TraceControlBlock& t = TraceControl;
  TRACE_GUID_REGISTRATION guid = {&kTraceControlGuid, nullptr};
  // Without a registration the service runs untraced.
  t.registration = 0;
  RegisterTraceGuidsW(TraceControlCallback, &t, &kTraceControlGuid, 1, &guid, nullptr, nullptr, &t.registration);
}

void UnregisterTraceProvider() {
  TraceControlBlock& t = TraceControl;
  if (t.registration == 0) return;
  UnregisterTraceGuids(t.registration);
  t.registration = 0;
}
