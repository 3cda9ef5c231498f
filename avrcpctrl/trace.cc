// The library's trace sink until its trace provider exists: each message
// goes out as debug output, with its area and level in front.
#include <stdarg.h>
#include <wchar.h>

#include "avrcpctrl/rar_internal.h"

namespace {
// Longest message text; longer ones are cut.
constexpr size_t kTraceTextLength = 400;
}  // namespace

void RarTraceMessage(UCHAR level, ULONG area, const char* function, const wchar_t* format, ...) {
  wchar_t text[kTraceTextLength];
  va_list args;
  va_start(args, format);
  const int n = vswprintf(text, kTraceTextLength, format, args);
  va_end(args);
  if (n < 0) text[kTraceTextLength - 1] = 0;
  wchar_t name[64];
  size_t i = 0;
  for (; function && function[i] && i + 1 < sizeof(name) / sizeof(name[0]); ++i) {
    name[i] = static_cast<wchar_t>(function[i]);
  }
  name[i] = 0;
  wchar_t line[kTraceTextLength + 128];
  swprintf(line, sizeof(line) / sizeof(line[0]), L"RarOrodeDuror[%03lX:%u] %ls: %ls\n",
           static_cast<unsigned long>(area), static_cast<unsigned>(level), name, text);
  OutputDebugStringW(line);
}
