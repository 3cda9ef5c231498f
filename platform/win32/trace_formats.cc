/*
 * Registers a trace site's format as UTF-8 under its GUID and number, copying just the first count
 * kinds and so dropping the filler entry Define appends.
 */
#include "platform/win32/trace_formats.h"

#include "platform/kernel/utf8.h"

namespace platform::win32::trace_formats {

void define(const GUID& guid, uint16_t number, const char* provider, const char* function, const wchar_t* format,
            uint32_t flag, uint8_t level, const etw::ArgumentKind* kinds, size_t count) {
  etw::RegisterFormat(
      guid, number,
      {provider, function, platform::Utf8(format), flag, level, std::vector<etw::ArgumentKind>(kinds, kinds + count)});
}

}  // namespace platform::win32::trace_formats
