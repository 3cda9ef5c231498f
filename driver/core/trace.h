// The driver's trace provider: module flags, the control block a session's
// enable fills, TraceStart/TraceStop, and the emission macro. A site sends
// its arguments as binary (pointer, length) pairs; a consumer formats them
// with the site's format text, which the site registers on its first reach.
#pragma once

#include <atomic>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "driver/core/nt_status_name.h"
#include "driver/core/trace_guid.h"
#include "platform/kernel/etw.h"
#include "platform/kernel/io.h"
#include "platform/kernel/trace.h"
#include "platform/kernel/wmi.h"

constexpr ULONG TRACE_A2DP = 0x001;            // role contexts and media paths
constexpr ULONG TRACE_AVDTP = 0x002;           // signalling and streams
constexpr ULONG TRACE_BTH = 0x004;             // Bluetooth transport
constexpr ULONG TRACE_CORE = 0x008;            // entry, PnP, power, control device, IOCTLs, adapter
constexpr ULONG TRACE_TOPOLOGY = 0x010;        // topology filter
constexpr ULONG TRACE_WORKITEM = 0x100;        // work-item thread
constexpr ULONG TRACE_WAVERT_STREAM = 0x400;   // render stream
constexpr ULONG TRACE_WAVERT_MINIPORT = 0x800; // render miniport and wave filter properties

// Trace-routine modes.
constexpr ULONG TRACE_MODE_WMI = 2;
constexpr ULONG TRACE_MODE_CLASSIC = 4;

// Sequence, GUID, time stamp and system information.
constexpr ULONG TRACE_MESSAGE_FLAGS =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

// One for the driver. Sites read the enable state without a lock: a stale
// read only drops or adds a message.
struct TRACE_CONTROL_BLOCK {
  WMIENTRY Callback;  // mode 2 only; WMI calls through the block's address
  GUID ControlGuid;
  TRACE_CONTROL_BLOCK* Next;
  std::atomic<ULONG64> Logger;  // 0 while disabled
  std::atomic<UCHAR> Level;
  std::atomic<ULONG> Flags;
  REGHANDLE RegHandle;
};

using PWMI_TRACE_MESSAGE = NTSTATUS (*)(ULONG64, ULONG, const GUID*, USHORT, ...);

// The registered control block (null before TraceStart and after TraceStop)
// and the WmiTraceMessage the OS exports.
struct TRACE_STATE {
  std::atomic<TRACE_CONTROL_BLOCK*> Control{nullptr};
  std::atomic<PWMI_TRACE_MESSAGE> TraceMessage{nullptr};
};
inline TRACE_STATE& TraceState() {
  static constinit TRACE_STATE state;
  return state;
}

// First step of DriverEntry, and TraceStop first step of the unload.
void TraceStart(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void TraceStop();
// The mode TraceStart chose (0 before it).
ULONG TraceMode();

// The enable callback (mode 4) and the WMI callback (mode 2).
void TraceEnableCallback(const GUID* guid, UCHAR control_code, PVOID enable_context, PVOID callback_context);
NTSTATUS TraceWmiCallback(UCHAR minor_function, PVOID data_path, ULONG buffer_size, PVOID buffer, PVOID context,
                          PULONG size);

namespace cvn_trace {

using platform::etw::ArgumentKind;

// The kind a consumer decodes an argument of type T as (after the default
// argument promotions a printf argument gets).
template <typename T>
constexpr ArgumentKind KindOf() {
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return ArgumentKind::kAnsiString;
  } else if constexpr (std::is_same_v<U, char16_t*> || std::is_same_v<U, const char16_t*>) {
    return ArgumentKind::kUtf16String;
  } else if constexpr (std::is_same_v<U, UNICODE_STRING*> || std::is_same_v<U, const UNICODE_STRING*>) {
    return ArgumentKind::kCountedUtf16;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return ArgumentKind::kPointer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgumentKind::kDouble;
  } else if constexpr (std::is_enum_v<U>) {
    return KindOf<std::underlying_type_t<U>>();
  } else {
    static_assert(std::is_integral_v<U>, "a trace argument is an integer, pointer, string or double");
    using P = decltype(+U{});  // promoted
    if constexpr (sizeof(P) <= 4) {
      return std::is_signed_v<P> ? ArgumentKind::kSigned32 : ArgumentKind::kUnsigned32;
    } else {
      return std::is_signed_v<P> ? ArgumentKind::kSigned64 : ArgumentKind::kUnsigned64;
    }
  }
}

template <ArgumentKind... K>
struct Kinds {
  static constexpr ArgumentKind list[] = {K..., ArgumentKind::kSigned32};  // never empty
  static constexpr size_t count = sizeof...(K);
};

// Only named in decltype: the kinds of a site's arguments, unevaluated.
template <typename... A>
Kinds<KindOf<A>()...> KindsOf(const char* format, const A&... args);

// Registers the site's format (once, from its function-local static) and
// gives its message GUID: that of the source file's name.
GUID RegisterSite(const char* file, const char* function, ULONG line, UCHAR level, ULONG flag, const char* format,
                  const ArgumentKind* kinds, size_t count);

template <typename K>
GUID RegisterSiteOf(const char* file, const char* function, ULONG line, UCHAR level, ULONG flag, const char* format) {
  return RegisterSite(file, function, line, level, flag, format, K::list, K::count);
}

inline PVOID Octets(const void* p) { return const_cast<void*>(p); }

// One argument as the pairs it is sent as.
template <typename T>
struct Scalar {
  T value;
  auto pairs() const { return std::make_tuple(Octets(&value), static_cast<SIZE_T>(sizeof(T))); }
};

struct Ansi {
  const char* text;
  auto pairs() const {
    const char* t = text ? text : "NULL";
    return std::make_tuple(Octets(t), static_cast<SIZE_T>(std::strlen(t) + 1));
  }
};

struct Utf16 {
  const char16_t* text;
  auto pairs() const {
    const char16_t* t = text ? text : u"NULL";
    SIZE_T n = 0;
    while (t[n] != 0) ++n;
    return std::make_tuple(Octets(t), static_cast<SIZE_T>((n + 1) * sizeof(char16_t)));
  }
};

struct Counted {
  const UNICODE_STRING* string;
  auto pairs() const {
    static constexpr USHORT kNullLength = 8;
    static constexpr char16_t kNull[] = u"NULL";
    if (string == nullptr || string->Buffer == nullptr) {
      return std::make_tuple(Octets(&kNullLength), static_cast<SIZE_T>(sizeof(USHORT)), Octets(kNull),
                             static_cast<SIZE_T>(kNullLength));
    }
    return std::make_tuple(Octets(&string->Length), static_cast<SIZE_T>(sizeof(USHORT)), Octets(string->Buffer),
                           static_cast<SIZE_T>(string->Length));
  }
};

template <typename A>
auto Argument(const A& a) {
  constexpr ArgumentKind k = KindOf<A>();
  if constexpr (k == ArgumentKind::kAnsiString) {
    return Ansi{a};
  } else if constexpr (k == ArgumentKind::kUtf16String) {
    return Utf16{a};
  } else if constexpr (k == ArgumentKind::kCountedUtf16) {
    return Counted{a};
  } else if constexpr (std::is_null_pointer_v<A>) {
    return Scalar<ULONG64>{0};
  } else if constexpr (k == ArgumentKind::kPointer) {
    return Scalar<ULONG64>{static_cast<ULONG64>(reinterpret_cast<uintptr_t>(a))};
  } else if constexpr (k == ArgumentKind::kDouble) {
    return Scalar<double>{static_cast<double>(a)};
  } else if constexpr (k == ArgumentKind::kSigned32) {
    return Scalar<int32_t>{static_cast<int32_t>(a)};
  } else if constexpr (k == ArgumentKind::kUnsigned32) {
    return Scalar<uint32_t>{static_cast<uint32_t>(a)};
  } else if constexpr (k == ArgumentKind::kSigned64) {
    return Scalar<int64_t>{static_cast<int64_t>(a)};
  } else {
    return Scalar<uint64_t>{static_cast<uint64_t>(a)};
  }
}

template <typename... H>
void Send(PWMI_TRACE_MESSAGE send, ULONG64 logger, const GUID* guid, USHORT number, const H&... held) {
  std::apply([&](auto... pairs) { send(logger, TRACE_MESSAGE_FLAGS, guid, number, pairs..., PVOID{nullptr}); },
             std::tuple_cat(held.pairs()...));
}

template <typename... A>
void Write(TRACE_CONTROL_BLOCK* control, const GUID* guid, USHORT number, const char*, const A&... args) {
  const PWMI_TRACE_MESSAGE send = TraceState().TraceMessage.load(std::memory_order_relaxed);
  if (send == nullptr) return;
  Send(send, control->Logger.load(std::memory_order_relaxed), guid, number, Argument(args)...);
}

// The enable check every site makes first.
inline TRACE_CONTROL_BLOCK* Enabled(UCHAR level, ULONG flag) {
  TRACE_CONTROL_BLOCK* control = TraceState().Control.load(std::memory_order_acquire);
  if (control == nullptr || (control->Flags.load(std::memory_order_relaxed) & flag) == 0 ||
      control->Level.load(std::memory_order_relaxed) < level) {
    return nullptr;
  }
  return control;
}

// Never called: lets the compiler check the format against the arguments.
inline void CheckFormat(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void CheckFormat(const char*, ...) {}

}  // namespace cvn_trace

#define CVN_TRACE_FORMAT_(format, ...) format
#define CVN_TRACE_FORMAT(...) CVN_TRACE_FORMAT_(__VA_ARGS__, 0)

// TraceEvents(level, module flag, format, arguments...): nothing is evaluated
// or registered unless a session has the module's flag enabled at the level.
#define TraceEvents(level, flag, ...)                                                                           \
  do {                                                                                                          \
    if (TRACE_CONTROL_BLOCK* cvn_trace_control_ = cvn_trace::Enabled((level), (flag))) {                        \
      if (false) cvn_trace::CheckFormat(__VA_ARGS__);                                                           \
      static const GUID cvn_trace_guid_ = cvn_trace::RegisterSiteOf<decltype(cvn_trace::KindsOf(__VA_ARGS__))>( \
          __FILE__, __func__, __LINE__, (level), (flag), CVN_TRACE_FORMAT(__VA_ARGS__));                        \
      cvn_trace::Write(cvn_trace_control_, &cvn_trace_guid_, static_cast<USHORT>(__LINE__), __VA_ARGS__);       \
    }                                                                                                           \
  } while (0)
