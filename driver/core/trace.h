// The driver's trace sites: module flags and the emission macro.
#pragma once

#include "platform/kernel/trace.h"

constexpr ULONG TRACE_A2DP = 0x001;            // role contexts and media paths
constexpr ULONG TRACE_AVDTP = 0x002;           // signalling and streams
constexpr ULONG TRACE_BTH = 0x004;             // Bluetooth transport
constexpr ULONG TRACE_CORE = 0x008;            // entry, PnP, power, control device, IOCTLs, adapter
constexpr ULONG TRACE_TOPOLOGY = 0x010;        // topology filter
constexpr ULONG TRACE_WORKITEM = 0x100;        // work-item thread
constexpr ULONG TRACE_WAVERT_STREAM = 0x400;   // render stream
constexpr ULONG TRACE_WAVERT_MINIPORT = 0x800; // render miniport and wave filter properties

// A site forms its message only when its module flag is enabled at its level.
#define TraceEvents(level, flag, ...)                                  \
  do {                                                                 \
    if (platform::trace::enabled((level), (flag)))                     \
      platform::trace::emit((level), (flag), __func__, __VA_ARGS__);   \
  } while (0)
