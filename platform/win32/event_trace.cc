#include "platform/win32/event_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/etw.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait_signal.h"

namespace {

// The enable context a logger handle is: logger ID in the low 16 bits, the
// level above it, the enable flags in the high 32 bits.
constexpr int kLevelShift = 16;
constexpr int kFlagsShift = 32;
constexpr uint64_t kLoggerIdMask = 0xFFFF;

// The session of a logger handle, or 0.
uint64_t LoggerOf(TRACEHANDLE handle) {
  if (handle == static_cast<TRACEHANDLE>(reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE))) return 0;
  return platform::etw::LoggerOfId(static_cast<uint16_t>(handle & kLoggerIdMask));
}

TRACEHANDLE HandleOf(const platform::etw::EnableState& e) {
  return (e.logger & kLoggerIdMask) | static_cast<uint64_t>(e.level) << kLevelShift |
         static_cast<uint64_t>(e.flags) << kFlagsShift;
}

struct Change {
  WMIDPREQUESTCODE code;
  TRACEHANDLE logger;
};

struct Registration {
  WMIDPREQUEST callback;
  PVOID context;
  GUID control;
  std::shared_ptr<platform::win32::Process> process;
  platform::etw::RegistrationId provider = 0;
  std::mutex lock;
  std::deque<Change> queue;
  bool delivering = false;
  bool closed = false;
  platform::win32::detail::WaitSignal idle{true};
};

struct Registrations {
  std::mutex lock;
  std::map<TRACEHANDLE, std::shared_ptr<Registration>> by_handle;
  TRACEHANDLE next = 0x7E000;
};

Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

std::atomic<uint64_t> calls{0};
platform::ThreadLocal<Registration*> delivering_for;

ULONG Deliver(Registration& r, const Change& c) {
  WNODE_HEADER header;
  std::memset(&header, 0, sizeof(header));
  header.BufferSize = sizeof(header);
  header.HistoricalContext = c.logger;
  header.Guid = r.control;
  header.Flags = WNODE_FLAG_TRACED_GUID;
  ULONG size = sizeof(header);
  return r.callback(c.code, r.context, &size, &header);
}

// Hears the registration's changes in order until none is left; the first
// one's answer.
ULONG DeliveryLoop(const std::shared_ptr<Registration>& r) {
  Registration* outer = *delivering_for;
  *delivering_for = r.get();
  ULONG first = ERROR_SUCCESS;
  for (bool heard = false;; heard = true) {
    Change c;
    {
      std::lock_guard<std::mutex> guard(r->lock);
      if (r->queue.empty() || r->closed) {
        r->queue.clear();
        r->delivering = false;
        r->idle.set();
        break;
      }
      c = r->queue.front();
      r->queue.pop_front();
    }
    const ULONG answer = Deliver(*r, c);
    if (!heard) first = answer;
  }
  *delivering_for = outer;
  return first;
}

// From the session's side: queued, and heard on a thread of the process
// unless a delivery is under way already.
void OnEnableChange(const std::shared_ptr<Registration>& r, bool enable, const platform::etw::EnableState& e) {
  const Change c{enable ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, HandleOf(e)};
  if (r->process && r->process->ended()) return;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    if (r->closed) return;
    r->queue.push_back(c);
    if (r->delivering) return;
    r->delivering = true;
    r->idle.reset();
  }
  if (!platform::win32::detail::start_thread(
          r->process, [r] { DeliveryLoop(r); }, "trace control")) {
    std::lock_guard<std::mutex> guard(r->lock);
    r->queue.clear();
    r->delivering = false;
    r->idle.set();
  }
}

// The OS takes back the registrations of a process that ends without
// unregistering them (a crash, ExitProcess).
void UnregisterAllOf(platform::win32::Process& process) {
  std::vector<std::shared_ptr<Registration>> ended;
  {
    std::lock_guard<std::mutex> guard(registrations().lock);
    for (auto it = registrations().by_handle.begin(); it != registrations().by_handle.end();) {
      if (it->second->process.get() == &process) {
        ended.push_back(it->second);
        it = registrations().by_handle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : ended) {
    platform::etw::UnregisterProvider(r->provider);
    std::lock_guard<std::mutex> guard(r->lock);
    r->closed = true;
    r->queue.clear();
  }
}

}  // namespace

ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST request_address, PVOID request_context, LPCGUID control_guid,
                                 ULONG guid_count, PTRACE_GUID_REGISTRATION trace_guid_reg, LPCWSTR, LPCWSTR,
                                 PTRACEHANDLE registration_handle) {
  if (request_address == nullptr || control_guid == nullptr || registration_handle == nullptr ||
      (guid_count != 0 && trace_guid_reg == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < guid_count; ++i) {
    if (trace_guid_reg[i].Guid == nullptr) return ERROR_INVALID_PARAMETER;
  }
  static std::once_flag cleanup_once;
  std::call_once(cleanup_once, [] { platform::win32::detail::add_exit_cleanup(&UnregisterAllOf); });
  auto r = std::make_shared<Registration>();
  r->callback = request_address;
  r->context = request_context;
  r->control = *control_guid;
  r->process = platform::win32::current_process_ref();
  // This thread hears an enable that is there already, before it returns.
  r->delivering = true;
  r->idle.reset();
  TRACEHANDLE handle;
  {
    std::lock_guard<std::mutex> guard(registrations().lock);
    handle = registrations().next += 8;
    registrations().by_handle[handle] = r;
  }
  std::weak_ptr<Registration> weak = r;
  r->provider =
      platform::etw::RegisterProvider(*control_guid, [weak](bool enable, const platform::etw::EnableState& e) {
        if (auto reg = weak.lock()) OnEnableChange(reg, enable, e);
      });
  for (ULONG i = 0; i < guid_count; ++i) trace_guid_reg[i].RegHandle = reinterpret_cast<HANDLE>(handle + 1 + i);
  *registration_handle = handle;
  // The answer to an enable heard here is the registration's.
  return DeliveryLoop(r);
}

ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registration_handle) {
  std::shared_ptr<Registration> r;
  {
    std::lock_guard<std::mutex> guard(registrations().lock);
    auto it = registrations().by_handle.find(registration_handle);
    if (it == registrations().by_handle.end()) return ERROR_INVALID_HANDLE;
    r = it->second;
    registrations().by_handle.erase(it);
  }
  platform::etw::UnregisterProvider(r->provider);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->closed = true;
    r->queue.clear();
  }
  // A callback under way finishes first (unless this is that callback).
  if (*delivering_for != r.get()) r->idle.wait(std::nullopt);
  return ERROR_SUCCESS;
}

TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID buffer) {
  const TRACEHANDLE invalid = reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE);
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return invalid;
  }
  const TRACEHANDLE handle = static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
  if (handle == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return invalid;
  }
  return handle;
}

UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE logger) {
  if (LoggerOf(logger) == 0) {  // no session has it
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<UCHAR>(logger >> kLevelShift);
}

ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE logger) {
  if (LoggerOf(logger) == 0) {  // no session has it
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<ULONG>(logger >> kFlagsShift);
}

ULONG TraceMessage(TRACEHANDLE logger, ULONG message_flags, LPCGUID message_guid, USHORT message_number, ...) {
  calls.fetch_add(1, std::memory_order_relaxed);
  platform::etw::Message m;
  m.logger = LoggerOf(logger);
  if (m.logger == 0) return ERROR_INVALID_HANDLE;
  m.message_flags = message_flags & TRACE_MESSAGE_FLAG_MASK;
  if (m.message_flags & TRACE_MESSAGE_GUID) {
    if (message_guid == nullptr) return ERROR_INVALID_PARAMETER;
    m.guid = *message_guid;
  }
  m.number = message_number;
  if (m.message_flags & TRACE_MESSAGE_SYSTEMINFO) {
    m.process_id = GetCurrentProcessId();
    m.thread_id = GetCurrentThreadId();
  }
  va_list args;
  va_start(args, message_number);
  platform::etw::TakeArguments(args, m);
  va_end(args);
  return platform::etw::Write(std::move(m)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform::win32::event_trace {

uint64_t message_calls() { return calls.load(std::memory_order_relaxed); }

}  // namespace platform::win32::event_trace
