// The C runtime of the PC's programs where it is not the host's: the locale
// that converts wide text to octets, console output into the process's
// standard output, and files of the PC's disk. Streams opened here are the
// host's FILE (setvbuf and fclose work on them) in the runtime's text mode:
// "\n" is written as "\r\n". Formats follow the runtime's rules: in a wide
// function %s takes a wide string, in a narrow one a narrow string; %ls is
// wide and %hs narrow in both.
#pragma once

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/win32/win_types.h"

// Sets (or, with a null locale, reads) the locale of the process: "C", ""
// (the PC's ANSI code page), a name ("chs", "english", ...) or ".<code page>".
// Null for a locale the runtime does not know.
wchar_t* _wsetlocale(int category, const wchar_t* locale);
// Opens a file of the PC's disk ("r", "w", "a", with "+", "t", "b"), shared
// with other openers; null with errno set when it cannot.
FILE* _wfopen(const wchar_t* file_name, const wchar_t* mode);
// Wide text converted to the locale's code page; -1 on a bad format or stream.
int fwprintf_s(FILE* stream, const wchar_t* format, ...);
// To the process's standard output; wide arguments in the locale's code page.
int printf_s(const char* format, ...) __attribute__((format(printf, 1, 2)));
int _wcsicmp(const wchar_t* a, const wchar_t* b);

namespace platform::win32 {

// The code page the calling process's runtime converts with (0: the "C" locale).
UINT crt_code_page();

}  // namespace platform::win32
