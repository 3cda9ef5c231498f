// Code pages of the virtual PC: wide text to and from the octets of a code
// page, as the C runtime's locale, the profile files and the PC's disk need
// them. Model-internal.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/win_types.h"

namespace platform::win32 {

// The C runtime's "C" locale: the characters U+0000 to U+00FF are their own
// octet, nothing else is carried.
constexpr UINT kCodePageCLocale = 0;
constexpr UINT kCodePageUtf8 = 65001;

// Whether the host can convert the code page (936, 1252, 65001, ...).
bool code_page_known(UINT code_page);
// Wide text to the code page's octets; a character the code page cannot
// carry is written as '?', as Windows' conversions do by default.
std::string encode(UINT code_page, std::wstring_view text);
// Octets of the code page to wide text; an invalid or cut sequence is U+FFFD.
std::wstring decode(UINT code_page, std::string_view octets);

// Upper case as the PC compares names (files, sections, keys): the whole of
// Unicode's simple case mapping, not only ASCII.
std::wstring upper_case(std::wstring_view text);

// UTF-16 (the kernel's and the files' wide strings) and the model's wchar_t.
std::wstring from_utf16(std::u16string_view text);
std::u16string to_utf16(std::wstring_view text);

}  // namespace platform::win32
