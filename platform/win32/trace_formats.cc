#include "platform/win32/trace_formats.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernel/etw.h"
#include "platform/kernel/utf8.h"

namespace platform::win32::trace_formats {
namespace {

platform::etw::ArgumentKind EtwKind(Kind k) {
  switch (k) {
    case Kind::kSigned32:
      return platform::etw::ArgumentKind::kSigned32;
    case Kind::kUnsigned32:
      return platform::etw::ArgumentKind::kUnsigned32;
    case Kind::kSigned64:
      return platform::etw::ArgumentKind::kSigned64;
    case Kind::kUnsigned64:
      return platform::etw::ArgumentKind::kUnsigned64;
    case Kind::kWideString:
      break;
  }
  // User mode's wchar_t: UTF-16 on the OS, 32 bits wide on the host.
  return sizeof(wchar_t) == 2 ? platform::etw::ArgumentKind::kUtf16String : platform::etw::ArgumentKind::kUtf32String;
}

}  // namespace

void define(const GUID& guid, uint16_t number, const char* provider, const char* function, const wchar_t* format,
            uint32_t flag, uint8_t level, const Kind* kinds, size_t count) {
  platform::etw::MessageFormat f;
  f.provider = provider;
  f.function = function;
  f.format = platform::Utf8(format);
  f.flag = flag;
  f.level = level;
  for (size_t i = 0; i < count; ++i) f.kinds.push_back(EtwKind(kinds[i]));
  if (const platform::etw::MessageFormat* there = platform::etw::FindFormat(guid, number)) {
    if (there->provider != f.provider || there->function != f.function || there->format != f.format) {
      std::fprintf(stderr, "two trace sites under message %s #%u: %s \"%s\" and %s \"%s\"\n",
                   platform::etw::GuidText(guid).c_str(), static_cast<unsigned>(number), there->function.c_str(),
                   there->format.c_str(), f.function.c_str(), f.format.c_str());
      std::abort();
    }
    return;
  }
  platform::etw::RegisterFormat(guid, number, std::move(f));
}

}  // namespace platform::win32::trace_formats
