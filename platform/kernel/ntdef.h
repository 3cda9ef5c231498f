// Basic kernel types and list helpers as the driver uses them. Kernel
// strings are UTF-16 (char16_t). A translation unit holds either this side
// or the user-mode facade (platform/win32/win32.h), never both.
#pragma once

#ifdef CVN_WIN32_FACADE
#error "kernel headers and the user-mode facade do not mix in one translation unit"
#endif
#define CVN_KERNEL_TYPES 1

#include "platform/kernel/basetypes.h"

using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// The number of leading octets that are equal.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);
