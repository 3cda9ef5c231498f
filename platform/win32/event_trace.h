// Event tracing from user mode, as a classic provider uses it: a program
// registers its control GUID with a control callback (RegisterTraceGuidsW),
// hears a session's enable and disable through that callback, takes the
// logger handle, level and flags from what the callback got, and writes
// messages with their arguments as (pointer, size) pairs (TraceMessage).
//
// The control callback runs on a thread of the registering process with no
// lock of the model held: before RegisterTraceGuidsW returns when a session
// has the provider enabled already (its answer is then RegisterTraceGuidsW's),
// on a thread of its own for each later change. The logger handle is the session's enable context (logger ID,
// level, flags), as the OS packs it.
#pragma once

#include <cstdint>

#include "platform/win32/win_types.h"

using TRACEHANDLE = uint64_t;
using PTRACEHANDLE = TRACEHANDLE*;
using LPCGUID = const GUID*;
using LPGUID = GUID*;

enum WMIDPREQUESTCODE {
  WMI_GET_ALL_DATA = 0,
  WMI_GET_SINGLE_INSTANCE = 1,
  WMI_SET_SINGLE_INSTANCE = 2,
  WMI_SET_SINGLE_ITEM = 3,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
  WMI_ENABLE_COLLECTION = 6,
  WMI_DISABLE_COLLECTION = 7,
  WMI_REGINFO = 8,
  WMI_EXECUTE_METHOD = 9,
};

using WMIDPREQUEST = ULONG(WINAPI*)(WMIDPREQUESTCODE request_code, PVOID request_context, ULONG* buffer_size,
                                    PVOID buffer);

struct TRACE_GUID_REGISTRATION {
  LPCGUID Guid;
  HANDLE RegHandle;
};
using PTRACE_GUID_REGISTRATION = TRACE_GUID_REGISTRATION*;

// What the control callback's buffer starts with.
struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  union {
    ULONG64 HistoricalContext;  // the logger handle
    struct {
      ULONG Version;
      ULONG Linkage;
    };
  };
  union {
    ULONG CountLost;
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;
constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;

constexpr UCHAR TRACE_LEVEL_NONE = 0;
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x01;
constexpr ULONG TRACE_MESSAGE_GUID = 0x02;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x04;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x08;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;
constexpr ULONG TRACE_MESSAGE_FLAG_MASK = 0xFFFF;

ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST request_address, PVOID request_context, LPCGUID control_guid,
                                 ULONG guid_count, PTRACE_GUID_REGISTRATION trace_guid_reg, LPCWSTR mof_image_path,
                                 LPCWSTR mof_resource_name, PTRACEHANDLE registration_handle);
ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registration_handle);
// INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE when the buffer carries no
// logger handle.
TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer);
// 0 with ERROR_INVALID_HANDLE for a handle of no session.
UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE logger);
ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE logger);
// The arguments: (PVOID, size_t) pairs, ended by a null pointer.
// ERROR_INVALID_HANDLE when the logger handle is of no session.
ULONG TraceMessage(TRACEHANDLE logger, ULONG message_flags, LPCGUID message_guid, USHORT message_number, ...);

namespace platform::win32::event_trace {

// TraceMessage calls made in any process since the program began, answered
// or not: what reached the system.
uint64_t message_calls();

}  // namespace platform::win32::event_trace
