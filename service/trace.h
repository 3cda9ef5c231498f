// The service's trace provider: the control block a trace session's enable
// fills, and the emission at each trace site. A site sends its arguments as
// they are, each as a (pointer, size) pair; the consumer turns them into text
// with the site's format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cwchar>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/win32/win32.h"

// Trace areas and levels.
constexpr ULONG TRACE_SERVICE = 0x01;   // entry, install, control handler, radio check, command pipe
constexpr ULONG TRACE_SDP = 0x02;       // SDP records
constexpr ULONG TRACE_LINKS = 0x04;     // device notifications, link table, driver commands, status pipe
constexpr ULONG TRACE_PLAYBACK = 0x20;  // sink playback
constexpr ULONG TRACE_THREADS = 0x80;   // radio watch, activation, status senders
// Failures at TRACE_LEVEL_ERROR, progress at TRACE_LEVEL_INFORMATION, details
// at TRACE_LEVEL_VERBOSE; one message per wave buffer written at this:
constexpr UCHAR TRACE_LEVEL_BUFFERS = 8;

// {75456944-9B61-40CA-A1D3-A4F5D4EB55B3}
constexpr GUID kTraceControlGuid = {0x75456944, 0x9B61, 0x40CA, {0xA1, 0xD3, 0xA4, 0xF5, 0xD4, 0xEB, 0x55, 0xB3}};
constexpr ULONG kTraceMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;  // 0x2B

// Written by the control callback, read before every trace call without a lock.
struct TraceControlBlock {
  TRACEHANDLE registration;
  std::atomic<TRACEHANDLE> logger;
  std::atomic<UCHAR> level;
  std::atomic<ULONG> flags;
};
CVN_PROCESS_WIDE_EXTERN(TraceControlBlock, TraceControl);

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE request_code, PVOID context, ULONG* buffer_size, PVOID buffer);
// At program entry and exit.
void RegisterTraceProvider();
void UnregisterTraceProvider();

inline bool TraceEnabled(UCHAR level, ULONG flag) {
  TraceControlBlock& t = TraceControl;
  return (t.flags.load(std::memory_order_relaxed) & flag) != 0 && t.level.load(std::memory_order_relaxed) >= level;
}

// A source file's message GUID, from its name without folders: two FNV-1a
// hashes with the version and variant bits of a name-based GUID.
constexpr const char* TraceFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

constexpr GUID TraceFileGuid(const char* name) {
  unsigned long long a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (const char* p = name; *p; ++p) {
    a = (a ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
    b = (b ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  GUID g{};
  g.Data1 = static_cast<decltype(g.Data1)>(a >> 32);
  g.Data2 = static_cast<decltype(g.Data2)>(a >> 16);
  g.Data3 = static_cast<decltype(g.Data3)>((a & 0x0FFF) | 0x5000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b >> (8 * i));
  g.Data4[0] = static_cast<unsigned char>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// One argument as the message carries it: an integer of 32 or 64 bits (a
// smaller one widened), or a wide string with its terminator ("NULL" for a
// null one).
class TraceArgument {
 public:
  template <typename T>
  explicit TraceArgument(T value) {
    if constexpr (std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>) {
      text_ = value != nullptr ? value : L"NULL";
      size_ = (wcslen(text_) + 1) * sizeof(wchar_t);
    } else if constexpr (std::is_enum_v<T>) {
      *this = TraceArgument(static_cast<std::underlying_type_t<T>>(value));
    } else {
      static_assert(std::is_integral_v<T>, "a trace argument is an integer or a wide string");
      if constexpr (sizeof(T) <= 4) {
        small_ = static_cast<unsigned int>(value);
        size_ = 4;
      } else {
        large_ = static_cast<unsigned long long>(value);
        size_ = 8;
      }
    }
  }
  PVOID data() const {
    if (text_ != nullptr) return const_cast<wchar_t*>(text_);
    return size_ == 4 ? const_cast<unsigned int*>(&small_)
                      : static_cast<PVOID>(const_cast<unsigned long long*>(&large_));
  }
  size_t size() const { return size_; }

 private:
  const wchar_t* text_ = nullptr;
  unsigned int small_ = 0;
  unsigned long long large_ = 0;
  size_t size_ = 0;
};

template <size_t... I>
ULONG TraceSendPairs(const GUID& guid, USHORT number, const TraceArgument* args, std::index_sequence<I...>) {
  const TraceControlBlock& t = TraceControl;
  return std::apply(
      [&](auto... pair) {
        return TraceMessage(t.logger.load(std::memory_order_relaxed), kTraceMessageFlags, &guid, number, pair...,
                            static_cast<PVOID>(nullptr));
      },
      std::tuple_cat(std::make_tuple(args[I].data(), args[I].size())...));
}

template <typename... A>
ULONG TraceSend(const GUID& guid, int number, A... args) {
  const TraceArgument pairs[sizeof...(A) + 1] = {TraceArgument(args)..., TraceArgument(0)};
  return TraceSendPairs(guid, static_cast<USHORT>(number), pairs, std::index_sequence_for<A...>{});
}

// A trace site: nothing at all unless its area is enabled at its level.
#define SvcTrace(level, flag, format, ...)                                             \
  do {                                                                                 \
    if (TraceEnabled((level), (flag))) {                                               \
      static constexpr GUID cvn_message_guid = TraceFileGuid(TraceFileName(__FILE__)); \
      CVN_TRACE_FORMAT(cvn_message_guid, __LINE__, "CvnBtAudioServ", (flag), (level),  \
                       format __VA_OPT__(, ) __VA_ARGS__);                             \
      TraceSend(cvn_message_guid, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                \
    }                                                                                  \
  } while (0)
