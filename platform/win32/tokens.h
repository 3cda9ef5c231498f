// A program's own access token: opened from its process for query, the
// user's SID read from it, and a SID in its string form (S-1-5-...), as a
// program builds a descriptor that names its own user.
#pragma once

#include "platform/win32/win_types.h"

using PSID = PVOID;
constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

// The calling process's token (GetCurrentProcess() only).
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token);
// TokenUser: a TOKEN_USER whose SID lies in the same buffer; FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size needed when it does not fit.
BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                                DWORD length, PDWORD return_length);
// The text is freed with LocalFree.
BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text);
