// The kernel's routes to event tracing: the OS version a driver reads with
// PsGetVersion, WMI registration of a trace provider with a callback
// (IoWMIRegistrationControl), the classic provider of the newer OS versions
// (EtwRegisterClassicProvider) and WmiTraceMessage. Drivers find the routines
// with MmGetSystemRoutineAddress, which knows only those the PC's OS version
// exports (no EtwRegisterClassicProvider or EtwUnregister before 6.0).
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/os_version.h"

struct DEVICE_OBJECT;

// Checked build: FALSE. Any of the pointers may be null.
BOOLEAN PsGetVersion(PULONG major_version, PULONG minor_version, PULONG build_number, PUNICODE_STRING csd_version);

// WMI's minor function codes, as the registration callback hears them.
constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
constexpr UCHAR IRP_MN_REGINFO = 0x08;
constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;
constexpr UCHAR IRP_MN_REGINFO_EX = 0x0B;

// IoWMIRegistrationControl actions and flags.
constexpr ULONG WMIREG_ACTION_REGISTER = 1;
constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
constexpr ULONG WMIREG_FLAG_TRACE_PROVIDER = 0x00010000;
// The "device object" is the address of a variable holding a WMIENTRY.
constexpr ULONG WMIREG_FLAG_CALLBACK = 0x80000000;

// WMIREGGUIDW flags a trace provider gives its control GUID.
constexpr ULONG WMIREG_FLAG_TRACE_CONTROL_GUID = 0x00001000;
constexpr ULONG WMIREG_FLAG_TRACED_GUID = 0x00080000;

// Called by WMI with a request: the minor function, the data path (the GUID
// asked about), the buffer and its size, the context given at registration
// (the variable's address) and where to put the size returned or needed.
using WMIENTRY = NTSTATUS (*)(UCHAR minor_function, PVOID data_path, ULONG buffer_size, PVOID buffer, PVOID context,
                              PULONG size);

struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  ULONG64 HistoricalContext;  // an enable request's logger handle
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;

constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;

struct WMIREGGUIDW {
  GUID Guid;
  ULONG Flags;
  ULONG InstanceCount;
  ULONG_PTR InstanceInfo;
};

// The answer to IRP_MN_REGINFO: a header and GuidCount entries.
struct WMIREGINFOW {
  ULONG BufferSize;
  ULONG NextWmiRegInfo;
  ULONG RegistryPath;     // offset of a counted string, 0: none
  ULONG MofResourceName;  // offset, 0: none
  ULONG GuidCount;
  WMIREGGUIDW WmiRegGuid[1];
};

// Registers (WMIREG_ACTION_REGISTER) or deregisters a WMI data provider.
// With WMIREG_FLAG_CALLBACK, `device` is the address of the provider's
// WMIENTRY; WMI asks it at once for its registration information and later
// sends it the enable and disable requests of the trace sessions.
NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* device, ULONG action);

enum TRACE_INFORMATION_CLASS {
  TraceIdClass = 0,
  TraceHandleClass = 1,
  TraceEnableFlagsClass = 2,
  TraceEnableLevelClass = 3,
};

// For an enable request's WNODE_HEADER (`buffer`): the session's enable
// flags (ULONG) or level (UCHAR) into trace_information.
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS information_class, PVOID trace_information,
                                  ULONG trace_information_length, PULONG required_length, PVOID buffer);

// The enable context a classic provider's callback receives: its 8 octets
// are also the logger handle to trace to.
struct TRACE_ENABLE_CONTEXT {
  USHORT LoggerId;
  UCHAR Level;
  UCHAR InternalFlag;
  ULONG EnableFlags;
};
static_assert(sizeof(TRACE_ENABLE_CONTEXT) == 8);

using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;
constexpr UCHAR EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
constexpr UCHAR EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
constexpr UCHAR EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

using PETW_CLASSIC_CALLBACK = void (*)(const GUID* guid, UCHAR control_code, PVOID enable_context,
                                       PVOID callback_context);

// The newer OS versions' classic provider (type 0): the callback hears each
// enable (with the TRACE_ENABLE_CONTEXT) and disable.
NTSTATUS EtwRegisterClassicProvider(const GUID* provider_guid, ULONG type, PETW_CLASSIC_CALLBACK enable_callback,
                                    PVOID callback_context, PREGHANDLE reg_handle);
NTSTATUS EtwUnregister(REGHANDLE reg_handle);

// Message flags (TRACE_MESSAGE_*).
constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x01;
constexpr ULONG TRACE_MESSAGE_GUID = 0x02;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x04;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x08;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;

// Writes a message to the session of the logger handle (its low 16 bits name
// the logger): the message GUID and number, then (PVOID, SIZE_T) pairs of
// arguments ended by a null pointer.
NTSTATUS WmiTraceMessage(ULONG64 logger_handle, ULONG message_flags, const GUID* message_guid, USHORT message_number,
                         ...);
