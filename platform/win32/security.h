// Security descriptors as the deliverables build them (the SDDL string form),
// and the access check of a token against one. Named objects, services and
// pipes keep a descriptor and check every open against the opener's token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

using PSECURITY_DESCRIPTOR = PVOID;
constexpr DWORD SDDL_REVISION_1 = 1;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG size);
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL WINAPI LocalFree(HLOCAL memory);
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

namespace platform::win32 {

struct Token;

struct Ace {
  bool allow;
  DWORD mask;  // may hold generic rights, mapped at the check
  std::wstring sid;
};

struct GenericMapping {
  DWORD read;
  DWORD write;
  DWORD execute;
  DWORD all;
};

// A DACL; no DACL at all grants everything.
struct Security {
  bool has_dacl = false;
  std::vector<Ace> dacl;

  // The default an object gets without a descriptor: full access for the
  // creator, SYSTEM and (for a service) administrators.
  static Security Default(const Token& creator);
};

// The descriptor behind a PSECURITY_DESCRIPTOR of the deliverables, or null
// when it is not one (a null pointer is "no descriptor").
const Security* security_of(PSECURITY_DESCRIPTOR descriptor);

// The rights the token gets of `desired` (generic rights mapped; MAXIMUM_ALLOWED
// not supported); false when any wanted right is denied or not granted.
bool access_check(const Security& security, const Token& token, DWORD desired, const GenericMapping& mapping,
                  DWORD* granted);

DWORD map_generic(DWORD mask, const GenericMapping& mapping);

}  // namespace platform::win32
