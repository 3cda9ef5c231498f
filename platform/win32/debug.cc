/*
 * Turns a debug string into a trace record, with trailing line ends dropped and each character
 * outside ASCII replaced by a question mark.
 */
#include "platform/win32/debug.h"

#include <cwchar>
#include <string>

#include "platform/kernel/trace_text.h"

namespace {

constexpr uint32_t kOtherArea = 0x80;
constexpr uint8_t kInformation = 4;

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

}  // namespace

void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::wstring t(text);
  while (!t.empty() && (t.back() == L'\n' || t.back() == L'\r')) t.pop_back();
  // For "svc[80:3] Open: failed" the scan starts at the bracket and yields area 0x80 and level 3.
  // What follows "] " splits at its first ": " into function "Open" and message "failed"; without
  // a ": " the function stays empty and the whole rest is the message.
  const size_t open = t.find(L'[');
  const size_t close = t.find(L"] ");
  unsigned area = 0, level = 0;
  if (open != std::wstring::npos && close != std::wstring::npos && open < close &&
      std::swscanf(t.c_str() + open, L"[%x:%u]", &area, &level) == 2) {
    std::wstring rest = t.substr(close + 2);
    const size_t colon = rest.find(L": ");
    const std::wstring function = colon == std::wstring::npos ? L"" : rest.substr(0, colon);
    const std::wstring message = colon == std::wstring::npos ? rest : rest.substr(colon + 2);
    platform::trace::emit_user_mode(static_cast<uint8_t>(level), area, Narrow(function), Narrow(message));
    return;
  }
  platform::trace::emit_user_mode(kInformation, kOtherArea, "", Narrow(t));
}
