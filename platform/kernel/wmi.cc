/*
 * Implements the kernel's tracing routines on top of platform::etw. Both registration routes, WMI
 * and classic, end in etw::RegisterProvider with a lambda that turns a session's enable or disable
 * into the driver's own callback. The WMI route first asks the driver which GUIDs it controls, and
 * the driver reads the enabled level and flags back through WmiQueryTraceInformation.
 * WmiTraceMessage goes the other way, from a logger handle to a message written to that session.
 * The state's lock covers the tables and the handle counter, and is released before drivers or the
 * etw registration calls run.
 */
#include "platform/kernel/wmi.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/etw.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread_local.h"

namespace {

// The System process, whose threads a kernel-mode message names.
constexpr uint32_t kSystemProcessId = 4;
// WMI asks a provider for its registration information with this much room
// first, then again with the size the provider says it needs.
constexpr ULONG kFirstRegInfoSize = offsetof(WMIREGINFOW, WmiRegGuid);
// Room WMI gives a provider's registration information at most.
constexpr ULONG kMaxRegInfoSize = 64 * 1024;

struct WmiRegistration {
  std::vector<platform::etw::RegistrationId> providers;
};

struct State {
  std::mutex lock;
  std::map<const void*, WmiRegistration> wmi;  // by the WMIENTRY variable's address
  std::map<REGHANDLE, platform::etw::RegistrationId> classic;
  // Starts at 1 and only rises, so 0 is no registration's handle and an old handle doesn't come to
  // name a newer provider.
  REGHANDLE next_classic = 1;
};

State& state() {
  static State* s = new State;
  return *s;
}

// The enable request a WMI callback is answering on this thread, for
// WmiQueryTraceInformation.
struct Request {
  const WNODE_HEADER* wnode;
  platform::etw::EnableState enable;
};
// Points into the stack frame of SendEnableRequest, so it holds only while that call runs.
platform::ThreadLocal<const Request*> current_request;

// Numbers threads on first use: 8, then 12, 16 and so on, with 0 meaning not yet numbered. Relaxed
// order is enough, as the ids only have to differ.
uint32_t CurrentThreadId() {
  static std::atomic<uint32_t> next{8};
  static platform::ThreadLocal<uint32_t> ids;
  uint32_t& id = *ids;
  if (id == 0) id = next.fetch_add(4, std::memory_order_relaxed);
  return id;
}

// Asks the provider for its registration information: the GUIDs it controls.
NTSTATUS QueryRegInfo(WMIENTRY entry, void* context, std::vector<GUID>* controls) {
  std::vector<uint8_t> buffer(kFirstRegInfoSize);
  ULONG size = 0;
  NTSTATUS status = entry(IRP_MN_REGINFO, nullptr, static_cast<ULONG>(buffer.size()), buffer.data(), context, &size);
  if (status == STATUS_BUFFER_TOO_SMALL) {
    ULONG needed = 0;
    // A provider short of room puts the size it needs in the buffer's first ULONG. The buffer
    // starts zeroed, so one that writes nothing yields 0 and is refused below.
    std::memcpy(&needed, buffer.data(), sizeof(needed));
    // A size no larger than the one just tried can't help, and the upper limit bounds the
    // allocation.
    if (needed <= buffer.size() || needed > kMaxRegInfoSize) return STATUS_INVALID_PARAMETER;
    buffer.assign(needed, 0);
    size = 0;
    status = entry(IRP_MN_REGINFO, nullptr, needed, buffer.data(), context, &size);
  }
  if (!NT_SUCCESS(status)) return status;
  // The size comes from the provider, so it must cover the header and stay inside the buffer
  // before GuidCount is read.
  if (size < kFirstRegInfoSize || size > buffer.size()) return STATUS_INVALID_PARAMETER;
  ULONG count = 0;
  std::memcpy(&count, buffer.data() + offsetof(WMIREGINFOW, GuidCount), sizeof(count));
  // Dividing avoids the overflow that multiplying a huge count could cause. With 8-octet pointers
  // the header takes 24 octets and an entry 32, so a size of 88 has room for (88 - 24) / 32 = 2
  // entries and a count of 3 is refused.
  if (count > (size - kFirstRegInfoSize) / sizeof(WMIREGGUIDW)) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    WMIREGGUIDW g;
    std::memcpy(&g, buffer.data() + kFirstRegInfoSize + i * sizeof(WMIREGGUIDW), sizeof(g));
    // Sessions enable control GUIDs only; other entries are passed over.
    if (g.Flags & WMIREG_FLAG_TRACE_CONTROL_GUID) controls->push_back(g.Guid);
  }
  return STATUS_SUCCESS;
}

// A session's enable or disable, as WMI's request to the provider.
void SendEnableRequest(WMIENTRY entry, void* context, const GUID& control, bool enable,
                       const platform::etw::EnableState& e) {
  WNODE_HEADER wnode{};
  wnode.BufferSize = sizeof(wnode);
  wnode.HistoricalContext = e.logger;
  wnode.Guid = control;
  wnode.Flags = WNODE_FLAG_TRACED_GUID;
  // A copy, because the callback takes its data path as a non-const pointer.
  GUID path = control;
  const Request request{&wnode, e};
  // Saved and put back afterwards, so that a callback which sets off another request on this
  // thread finds its own request current again.
  const Request* outer = *current_request;
  *current_request = &request;
  ULONG size = 0;
  entry(enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS, &path, sizeof(wnode), &wnode, context, &size);
  *current_request = outer;
}

NTSTATUS RegisterWmi(DEVICE_OBJECT* device) {
  // Read once, at registration: the lambdas keep this callback, while the variable's address
  // serves as table key and callback context.
  const WMIENTRY entry = *reinterpret_cast<WMIENTRY*>(device);
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.wmi.count(device)) return STATUS_OBJECT_NAME_COLLISION;
  }
  std::vector<GUID> controls;
  const NTSTATUS status = QueryRegInfo(entry, device, &controls);
  if (!NT_SUCCESS(status)) return status;
  WmiRegistration registration;
  for (const GUID& control : controls) {
    // One etw provider per control GUID, each with its own lambda so the callback is told which
    // GUID is meant. A driver that reports none still registers successfully, with an empty list.
    registration.providers.push_back(platform::etw::RegisterProvider(
        control, [entry, device, control](bool enable, const platform::etw::EnableState& e) {
          SendEnableRequest(entry, device, control, enable, e);
        }));
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.wmi[device] = std::move(registration);
  return STATUS_SUCCESS;
}

NTSTATUS DeregisterWmi(DEVICE_OBJECT* device) {
  State& s = state();
  WmiRegistration registration;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.wmi.find(device);
    if (it == s.wmi.end()) return STATUS_INVALID_PARAMETER;
    // Taken out under the lock, so of two concurrent calls only one unregisters the providers and
    // the other gets STATUS_INVALID_PARAMETER.
    registration = std::move(it->second);
    s.wmi.erase(it);
  }
  for (auto id : registration.providers) platform::etw::UnregisterProvider(id);
  return STATUS_SUCCESS;
}

}  // namespace

// Each pointer is tested by itself. The service pack text is made empty through Length alone; its
// Buffer and MaximumLength stay as the caller set them.
BOOLEAN PsGetVersion(PULONG major_version, PULONG minor_version, PULONG build_number, PUNICODE_STRING csd_version) {
  const platform::kernel::OsVersion v = platform::kernel::os_version();
  if (major_version) *major_version = v.major;
  if (minor_version) *minor_version = v.minor;
  if (build_number) *build_number = v.build;
  if (csd_version) csd_version->Length = 0;
  return FALSE;
}

NTSTATUS IoWMIRegistrationControl(DEVICE_OBJECT* device, ULONG action) {
  // Only the callback route is modelled: the driver's trace provider uses no other.
  if (device == nullptr || (action & WMIREG_FLAG_CALLBACK) == 0) return STATUS_INVALID_PARAMETER;
  // The action is in the low octet, beneath the flags: 0x80010001 is callback, trace provider and
  // register, and gives 1.
  switch (action & 0xFF) {
    case WMIREG_ACTION_REGISTER:
      return RegisterWmi(device);
    case WMIREG_ACTION_DEREGISTER:
      return DeregisterWmi(device);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS information_class, PVOID trace_information,
                                  ULONG trace_information_length, PULONG required_length, PVOID buffer) {
  if (buffer == nullptr || trace_information == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* wnode = static_cast<const WNODE_HEADER*>(buffer);
  platform::etw::EnableState e;
  // Inside the callback, the same header is answered from the request itself, whatever the
  // session's state is by then. For a header used later or copied, the provider's current state
  // counts, and its logger must still be the one in the header: one from logger 1 is refused once
  // logger 2 has the provider.
  if (*current_request != nullptr && (*current_request)->wnode == wnode) {
    e = (*current_request)->enable;
  } else {
    e = platform::etw::EnableStateOf(wnode->Guid);
    if (e.logger == 0 || e.logger != wnode->HistoricalContext) return STATUS_INVALID_HANDLE;
  }
  switch (information_class) {
    case TraceEnableFlagsClass:
      // Set before the length check, so a caller with too little room still learns the size.
      if (required_length) *required_length = sizeof(ULONG);
      if (trace_information_length < sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
      std::memcpy(trace_information, &e.flags, sizeof(ULONG));
      return STATUS_SUCCESS;
    case TraceEnableLevelClass:
      if (required_length) *required_length = sizeof(UCHAR);
      if (trace_information_length < sizeof(UCHAR)) return STATUS_INFO_LENGTH_MISMATCH;
      *static_cast<UCHAR*>(trace_information) = e.level;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS EtwRegisterClassicProvider(const GUID* provider_guid, ULONG type, PETW_CLASSIC_CALLBACK enable_callback,
                                    PVOID callback_context, PREGHANDLE reg_handle) {
  if (provider_guid == nullptr || enable_callback == nullptr || reg_handle == nullptr || type != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // Copied so that later callbacks don't depend on the caller's GUID staying in memory.
  const GUID control = *provider_guid;
  State& s = state();
  REGHANDLE handle;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Reserved ahead of the registration because the driver needs it first; the table entry
    // follows once the etw id is known.
    handle = s.next_classic++;
  }
  // The handle is the provider's before the callback may hear an enable.
  *reg_handle = handle;
  const auto id = platform::etw::RegisterProvider(
      control, [enable_callback, callback_context, control](bool enable, const platform::etw::EnableState& e) {
        // Stays zero for a disable. It lives only for the duration of the callback, so a driver
        // must copy what it wants to keep.
        TRACE_ENABLE_CONTEXT context{};
        if (enable) {
          context.LoggerId = static_cast<USHORT>(e.logger);
          context.Level = e.level;
          context.EnableFlags = e.flags;
        }
        enable_callback(&control, enable ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                        &context, callback_context);
      });
  std::lock_guard<std::mutex> guard(s.lock);
  s.classic[handle] = id;
  return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE reg_handle) {
  State& s = state();
  platform::etw::RegistrationId id;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.classic.find(reg_handle);
    if (it == s.classic.end()) return STATUS_INVALID_HANDLE;
    id = it->second;
    // Removed before the provider is unregistered, so a second call with this handle returns
    // STATUS_INVALID_HANDLE.
    s.classic.erase(it);
  }
  platform::etw::UnregisterProvider(id);
  return STATUS_SUCCESS;
}

NTSTATUS WmiTraceMessage(ULONG64 logger_handle, ULONG message_flags, const GUID* message_guid, USHORT message_number,
                         ...) {
  // Only the low 16 bits count, so a driver may pass its whole enable context as the handle:
  // LoggerId 3, Level 5 and EnableFlags 0x10 read on a little-endian machine as
  // 0x0000001000050003, whose low 16 bits are 3.
  const uint64_t logger = logger_handle == 0 ? 0 : platform::etw::LoggerOfId(static_cast<uint16_t>(logger_handle));
  if (logger == 0) return STATUS_INVALID_HANDLE;
  platform::etw::Message m;
  m.logger = logger;
  m.message_flags = message_flags;
  // Needs both the flag and a pointer; otherwise the message keeps its default GUID.
  if ((message_flags & TRACE_MESSAGE_GUID) && message_guid != nullptr) m.guid = *message_guid;
  m.number = message_number;
  if (message_flags & TRACE_MESSAGE_SYSTEMINFO) {
    m.process_id = kSystemProcessId;
    m.thread_id = CurrentThreadId();
  }
  m.kernel = true;
  va_list args;
  // The OS's own signature ends its named parameters with a USHORT; the
  // compilers' va_start finds the pairs behind it all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, message_number);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  // Reads the pointer and size pairs up to the null pointer, so a caller must pass that end mark
  // even with no arguments.
  platform::etw::TakeArguments(args, m);
  va_end(args);
  // A failed write is reported like an unknown logger.
  return platform::etw::Write(std::move(m)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
