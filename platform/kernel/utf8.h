// UTF-8 for the texts the model shows (decoded traces, debug output, the
// applications' lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends the code point as UTF-8; what is no code point (a lone surrogate,
// a value past U+10FFFF) as U+FFFD.
inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// User mode's wide characters (code points here) as UTF-8.
inline std::string Utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t c : w) AppendUtf8(out, static_cast<uint32_t>(c));
  return out;
}

inline std::string Utf8(const wchar_t* w) { return w ? Utf8(std::wstring_view(w)) : std::string(); }

}  // namespace platform
