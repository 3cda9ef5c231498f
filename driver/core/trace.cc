// The trace provider's registration by either route the OS offers, the
// callbacks through which sessions enable it, and the sites' format texts.
#include "driver/core/trace.h"

#include <cstddef>
#include <vector>

#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kRegisterWithCallback = WMIREG_FLAG_CALLBACK | WMIREG_FLAG_TRACE_PROVIDER | WMIREG_ACTION_REGISTER;
constexpr ULONG kDeregister = WMIREG_FLAG_CALLBACK | WMIREG_ACTION_DEREGISTER;
// The size up to the GUID array, without the element declared in the struct, so that adding count
// entries gives the exact length of the answer.
constexpr ULONG kRegInfoHeader = offsetof(WMIREGINFOW, WmiRegGuid);

using PPS_GET_VERSION = BOOLEAN (*)(PULONG, PULONG, PULONG, PUNICODE_STRING);
using PWMI_QUERY_TRACE_INFORMATION = NTSTATUS (*)(TRACE_INFORMATION_CLASS, PVOID, ULONG, PULONG, PVOID);
using PETW_REGISTER_CLASSIC_PROVIDER = NTSTATUS (*)(const GUID*, ULONG, PETW_CLASSIC_CALLBACK, PVOID, PREGHANDLE);
using PETW_UNREGISTER = NTSTATUS (*)(REGHANDLE);

struct TraceRoutines {
  ULONG Mode = 0;
  PWMI_QUERY_TRACE_INFORMATION QueryTraceInformation = nullptr;
  PETW_UNREGISTER Unregister = nullptr;
  TRACE_CONTROL_BLOCK Control{};
};

TraceRoutines& Routines() {
  static TraceRoutines routines;
  return routines;
}

// Looks a kernel routine up by name at run time and returns null where the running system does not
// export it, so the driver needs no import that would keep it from loading there.
PVOID Routine(const char16_t* name) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name);
  return MmGetSystemRoutineAddress(&u);
}

void Disable(TRACE_CONTROL_BLOCK* block) {
  block->Flags.store(0, std::memory_order_relaxed);
  block->Level.store(0, std::memory_order_relaxed);
  block->Logger.store(0, std::memory_order_relaxed);
}

void Enable(TRACE_CONTROL_BLOCK* block, ULONG64 logger, UCHAR level, ULONG flags) {
  block->Logger.store(logger, std::memory_order_relaxed);
  block->Level.store(level, std::memory_order_relaxed);
  block->Flags.store(flags, std::memory_order_relaxed);  // last: the flags gate every site
}

TRACE_CONTROL_BLOCK* FindBlock(TRACE_CONTROL_BLOCK* first, const GUID& guid) {
  for (TRACE_CONTROL_BLOCK* b = first; b != nullptr; b = b->Next) {
    if (b->ControlGuid == guid) return b;
  }
  return nullptr;
}

// One GUID entry per control block.
NTSTATUS AnswerRegInfo(TRACE_CONTROL_BLOCK* first, ULONG buffer_size, PVOID buffer, PULONG size) {
  ULONG count = 0;
  for (TRACE_CONTROL_BLOCK* b = first; b != nullptr; b = b->Next) ++count;
  const ULONG needed = kRegInfoHeader + count * static_cast<ULONG>(sizeof(WMIREGGUIDW));
  if (buffer == nullptr || buffer_size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  // The caller learns the length it needs from the first ULONG and can ask again with a larger
  // buffer. This is why anything shorter than a ULONG was refused above.
  if (buffer_size < needed) {
    *static_cast<PULONG>(buffer) = needed;
    *size = sizeof(ULONG);
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<WMIREGINFOW*>(buffer);
  std::memset(info, 0, needed);
  info->BufferSize = needed;
  info->GuidCount = count;
  WMIREGGUIDW* entry = info->WmiRegGuid;
  for (TRACE_CONTROL_BLOCK* b = first; b != nullptr; b = b->Next, ++entry) {
    entry->Guid = b->ControlGuid;
    entry->Flags = WMIREG_FLAG_TRACE_CONTROL_GUID | WMIREG_FLAG_TRACED_GUID;
  }
  *size = needed;
  return STATUS_SUCCESS;
}

NTSTATUS AnswerEnable(TRACE_CONTROL_BLOCK* first, bool enable, ULONG buffer_size, PVOID buffer) {
  if (buffer == nullptr || buffer_size < sizeof(WNODE_HEADER)) return STATUS_INVALID_PARAMETER;
  auto* wnode = static_cast<WNODE_HEADER*>(buffer);
  // The GUID in the header chooses the block to switch, and for enabling, HistoricalContext
  // carries the logger handle.
  TRACE_CONTROL_BLOCK* block = FindBlock(first, wnode->Guid);
  if (block == nullptr) return STATUS_WMI_GUID_NOT_FOUND;
  if (!enable) {
    Disable(block);
    return STATUS_SUCCESS;
  }
  UCHAR level = 0;
  ULONG flags = 0;
  // If the query routine is absent or a query fails, that value becomes 0 rather than whatever the
  // call left behind. With flags of 0 the block has a logger, but the sites stay closed.
  if (PWMI_QUERY_TRACE_INFORMATION query = Routines().QueryTraceInformation) {
    if (!NT_SUCCESS(query(TraceEnableLevelClass, &level, sizeof(level), nullptr, wnode))) level = 0;
    if (!NT_SUCCESS(query(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, wnode))) flags = 0;
  }
  Enable(block, wnode->HistoricalContext, level, flags);
  return STATUS_SUCCESS;
}

}  // namespace

// The classic route's callback, given the control block as its context when TraceStart registers.
// Control codes other than enable and disable change nothing, nor does an enable without a
// context.
void TraceEnableCallback(const GUID*, UCHAR control_code, PVOID enable_context, PVOID callback_context) {
  auto* block = static_cast<TRACE_CONTROL_BLOCK*>(callback_context);
  if (block == nullptr) return;
  if (control_code == EVENT_CONTROL_CODE_ENABLE_PROVIDER && enable_context != nullptr) {
    // The 8 octets are the logger handle too.
    ULONG64 logger = 0;
    std::memcpy(&logger, enable_context, sizeof(logger));
    const auto* context = static_cast<const TRACE_ENABLE_CONTEXT*>(enable_context);
    Enable(block, logger, context->Level, context->EnableFlags);
  } else if (control_code == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
    Disable(block);
  }
}

NTSTATUS TraceWmiCallback(UCHAR minor_function, PVOID, ULONG buffer_size, PVOID buffer, PVOID context, PULONG size) {
  ULONG ignored = 0;
  // A caller that passes no size gets a local one, so the code below can write the length without
  // testing the pointer each time.
  if (size == nullptr) size = &ignored;
  *size = 0;
  auto* first = static_cast<TRACE_CONTROL_BLOCK*>(context);
  if (first == nullptr) return STATUS_WMI_GUID_NOT_FOUND;
  switch (minor_function) {
    case IRP_MN_REGINFO:
    case IRP_MN_REGINFO_EX:
      return AnswerRegInfo(first, buffer_size, buffer, size);
    case IRP_MN_ENABLE_EVENTS:
      return AnswerEnable(first, true, buffer_size, buffer);
    case IRP_MN_DISABLE_EVENTS:
      return AnswerEnable(first, false, buffer_size, buffer);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void TraceStart(PDRIVER_OBJECT, PUNICODE_STRING) {
  TraceRoutines& r = Routines();
  TRACE_STATE& state = TraceState();
  // A control block already published means that registration has been done; TraceStop clears it,
  // after which starting again is possible.
  if (state.Control.load() != nullptr) return;  // started already
  auto get_version = reinterpret_cast<PPS_GET_VERSION>(Routine(u"PsGetVersion"));
  state.TraceMessage.store(reinterpret_cast<PWMI_TRACE_MESSAGE>(Routine(u"WmiTraceMessage")));
  r.QueryTraceInformation = reinterpret_cast<PWMI_QUERY_TRACE_INFORMATION>(Routine(u"WmiQueryTraceInformation"));
  r.Mode = TRACE_MODE_WMI;
  r.Unregister = nullptr;
  ULONG major = 0;
  if (get_version != nullptr) get_version(&major, nullptr, nullptr, nullptr);
  PETW_REGISTER_CLASSIC_PROVIDER register_classic = nullptr;
  // If PsGetVersion is not found, major stays 0 and the WMI route is used. It is also used when
  // the version is high enough but the classic registration routine is missing.
  if (major >= 6) {
    register_classic = reinterpret_cast<PETW_REGISTER_CLASSIC_PROVIDER>(Routine(u"EtwRegisterClassicProvider"));
    if (register_classic != nullptr) {
      r.Unregister = reinterpret_cast<PETW_UNREGISTER>(Routine(u"EtwUnregister"));
      r.Mode = TRACE_MODE_CLASSIC;
    }
  }
  TRACE_CONTROL_BLOCK* block = &r.Control;
  block->Callback = nullptr;
  block->ControlGuid = CvnA2dpTraceControlGuid;
  block->Next = nullptr;
  Disable(block);
  // Published once the block is filled in and disabled. The release order lets a reader that loads
  // the pointer with acquire see those fields complete.
  state.Control.store(block, std::memory_order_release);
  if (r.Mode == TRACE_MODE_CLASSIC) {
    block->RegHandle = 0;
    register_classic(&block->ControlGuid, 0, TraceEnableCallback, block, &block->RegHandle);
  } else {
    // With WMIREG_FLAG_CALLBACK the argument is not a device object: the control block is passed
    // in its place, so its Callback must be set before the registration.
    block->Callback = TraceWmiCallback;
    IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(block), kRegisterWithCallback);
  }
}

void TraceStop() {
  TraceRoutines& r = Routines();
  TRACE_STATE& state = TraceState();
  TRACE_CONTROL_BLOCK* first = state.Control.load();
  if (first == nullptr) return;
  // The block must be withdrawn by the route it was registered on. Disabling comes after that,
  // because an enable callback arriving in between could otherwise open the sites again.
  if (r.Mode == TRACE_MODE_CLASSIC) {
    for (TRACE_CONTROL_BLOCK* b = first; b != nullptr; b = b->Next) {
      if (r.Unregister != nullptr) r.Unregister(b->RegHandle);
    }
  } else {
    IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(first), kDeregister);
  }
  state.Control.store(nullptr, std::memory_order_release);
  Disable(first);
}

ULONG TraceMode() { return Routines().Mode; }

namespace cvn_trace {

GUID RegisterSite(const char* file, const char* function, ULONG line, UCHAR level, ULONG flag, const char* format,
                  const ArgumentKind* kinds, size_t count) {
  // Only the name after the last slash or backslash goes into the GUID, so "driver/core/trace.cc"
  // and "trace.cc" give the same one wherever the source was built. Files with the same base name
  // therefore share a GUID.
  const char* name = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  const GUID guid = platform::etw::GuidFromName(name);
  // The GUID and the line number together identify a site's text. The line is cut to 16 bits, so
  // the numbers repeat in a source longer than 65,535 lines. The argument kinds are copied into a
  // vector of their own.
  platform::etw::RegisterFormat(
      guid, static_cast<USHORT>(line),
      {"CvnA2dp", function, format, flag, level, std::vector<ArgumentKind>(kinds, kinds + count)});
  return guid;
}

}  // namespace cvn_trace
