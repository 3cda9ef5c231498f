// A program's own access token: opened from its process for query, the
// user's SID read from it, and a SID in its string form (S-1-5-...), as a
// program builds a descriptor that names its own user.
#pragma once

#include <string>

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

// The well-known SIDs a program compares against.
enum WELL_KNOWN_SID_TYPE { WinLocalSystemSid = 22, WinBuiltinAdministratorsSid = 26 };
BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);

// How far a server may act as the client that opened its pipe: CreateFileW's
// flags carry the level when SECURITY_SQOS_PRESENT is set (SecurityImpersonation
// without it).
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
};
constexpr DWORD SECURITY_ANONYMOUS = SecurityAnonymous << 16;
constexpr DWORD SECURITY_IDENTIFICATION = SecurityIdentification << 16;
constexpr DWORD SECURITY_IMPERSONATION = SecurityImpersonation << 16;
constexpr DWORD SECURITY_DELEGATION = SecurityDelegation << 16;
constexpr DWORD SECURITY_CONTEXT_TRACKING = 0x00040000;
constexpr DWORD SECURITY_EFFECTIVE_ONLY = 0x00080000;
constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000;

// An object's owner, read through a handle opened with READ_CONTROL; only
// pipe handles (SE_KERNEL_OBJECT) and OWNER_SECURITY_INFORMATION are modelled.
// Returns an error code; *descriptor holds the owner and is freed with LocalFree.
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 };
using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
struct ACL;
using PACL = ACL*;
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                             PSID* group, PACL* dacl, PACL* sacl, PVOID* descriptor);

namespace platform::win32 {

// A SID of the model from its text: its size, and the octets written at `at`.
size_t sid_size(const std::wstring& text);
void write_sid(const std::wstring& text, void* at);
// The text of a SID of the model; false when it is not one.
bool sid_text(PSID sid, std::wstring* text);

}  // namespace platform::win32
