// The format of a trace site: what a consumer needs to turn the site's
// binary message back into text. On the OS the build's trace preprocessor
// writes each site's format into the program's format file and the program
// carries none of it; here the site hands its format to the platform the
// first time it is reached, before its first message:
//
//   CVN_TRACE_FORMAT(message_guid, number, "CvnBtAudioServ", flag, level, L"format %lu", args...);
//
// The arguments are not evaluated: only their types count (the kinds the
// consumer decodes). Two sites under one message GUID and number are a fault
// of the program and end it.
#pragma once

#ifdef _WIN32
#define CVN_TRACE_FORMAT(...) ((void)0)
#else
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/kernel/etw.h"
#include "platform/win32/win_types.h"

namespace platform::win32::trace_formats {

template <typename... T>
struct Types {};

// Declared only, for decltype: the decayed types of a site's arguments.
template <typename... A>
Types<std::decay_t<A>...> TypesOf(A&&...);

template <typename T>
constexpr etw::ArgumentKind KindOf() {
  if constexpr (std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>) {
    // User mode's wchar_t: UTF-16 on the OS, 32 bits wide on the host.
    return sizeof(wchar_t) == 2 ? etw::ArgumentKind::kUtf16String : etw::ArgumentKind::kUtf32String;
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "a trace argument is an integer or a wide string");
    using I = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T> >::type;
    if constexpr (sizeof(I) <= 4) {
      return std::is_signed_v<I> ? etw::ArgumentKind::kSigned32 : etw::ArgumentKind::kUnsigned32;
    } else {
      return std::is_signed_v<I> ? etw::ArgumentKind::kSigned64 : etw::ArgumentKind::kUnsigned64;
    }
  }
}

void define(const GUID& guid, uint16_t number, const char* provider, const char* function, const wchar_t* format,
            uint32_t flag, uint8_t level, const etw::ArgumentKind* kinds, size_t count);

template <typename... T>
bool Define(const GUID& guid, int number, const char* provider, const char* function, const wchar_t* format,
            uint32_t flag, uint8_t level, Types<T...>) {
  constexpr etw::ArgumentKind kinds[sizeof...(T) + 1] = {KindOf<T>()..., etw::ArgumentKind::kSigned32};
  define(guid, static_cast<uint16_t>(number), provider, function, format, flag, level, kinds, sizeof...(T));
  return true;
}

}  // namespace platform::win32::trace_formats

#define CVN_TRACE_FORMAT(guid, number, provider, flag, level, format, ...)                                            \
  do {                                                                                                                \
    static const bool cvn_format_defined =                                                                            \
        ::platform::win32::trace_formats::Define((guid), (number), (provider), __func__, (format), (flag), (level),   \
                                                 decltype(::platform::win32::trace_formats::TypesOf(__VA_ARGS__)){}); \
    (void)cvn_format_defined;                                                                                         \
  } while (0)
#endif
