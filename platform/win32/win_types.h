// Win32 base types, constants and calling-convention macros as the model
// build of the user-mode deliverables sees them. Sizes are those of the real
// OS's 64-bit user mode (DWORD and LONG are 32 bits); wide characters are
// the host's wchar_t, so L"" literals and the C library's wide functions work.
#pragma once

#ifdef CVN_KERNEL_TYPES
#error "kernel headers and the user-mode facade do not mix in one translation unit"
#endif
// Supplies aliases, record layouts, constants and macros only, so there is nothing here to link
// against. The calling-convention macros expand to nothing, while HANDLE, LONG, ULONG and the like
// come from basetypes.h. Values and field order are those of the real API, and code built for both
// depends on them.
#define CVN_WIN32_FACADE 1

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "platform/kernel/basetypes.h"

#define WINAPI
#define CALLBACK
#define APIENTRY
#define WINBASEAPI
#define DECLSPEC_IMPORT
#define DECLSPEC_EXPORT

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int;
using INT = int;
using UINT = unsigned int;
using SHORT = int16_t;
using FLOAT = float;
using DWORD64 = uint64_t;
using DWORDLONG = uint64_t;
using DWORD_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HRESULT = int32_t;

using WCHAR = wchar_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWCHAR = WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using LPSTR = char*;
using LPCSTR = const char*;

using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PWORD = WORD*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PBOOL = BOOL*;
using PUINT = UINT*;
using LPBOOL = BOOL*;
using PLONG = LONG*;
using LPLONG = LONG*;
using LPHANDLE = HANDLE*;

// Left incomplete here, as is HKEY__: each gives its handle a pointer type of its own, so the
// compiler rejects an HKEY passed as an HMODULE.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using HLOCAL = HANDLE;

// LOWORD(0x12345678) is 0x5678 and HIWORD of it is 0x1234; bits above the low 32 are dropped.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))

// A macro because reinterpret_cast cannot appear in a constexpr initialiser. The value has all
// bits set and is not null, so a null test does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Counts the terminating null: a buffer of this size holds 259 characters of path.
constexpr DWORD MAX_PATH = 260;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The offset is split in two halves: 0x100000010 is Offset 0x10 and OffsetHigh 1. Pointer shares
// their storage, so setting one overwrites the other. The record has to stay in place until its
// request has finished.
struct OVERLAPPED {
  ULONG_PTR Internal;      // the request's status while pending and after
  ULONG_PTR InternalHigh;  // octets transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// One 64-bit count of 100 ns units in two halves: high 1 and low 0 is 4294967296 units, about
// 429.5 seconds. The struct is aligned to 4 octets only, so combine the halves by shifting rather
// than by casting the pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// The day of the week (0 is Sunday) stands before the day of the month, which matters to a
// positional initialiser: month 5, then 3, then 1 means Wednesday, 1 May.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID parameter);

// Error codes (GetLastError and the results that carry them).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// Not a failure: the overlapped request was accepted and finishes later.
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_INVALID_STATE = 5023;
// Differs from WAIT_TIMEOUT (258), which is what a wait returns.
constexpr DWORD ERROR_TIMEOUT = 1460;

// Access rights.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; SYNCHRONIZE is not part of it.
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;

// Waits and threads.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
// A wait on several handles adds the handle's index to the base. With at most 64 handles,
// signalled results are 0 to 63 and abandoned ones 0x80 to 0xBF, so the ranges never meet each
// other or WAIT_TIMEOUT.
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Same number as ERROR_NO_MORE_ITEMS. A thread that exits with 259 cannot be told from a running
// one by its exit code.
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD CREATE_SUSPENDED = 0x4;

// HRESULTs.
constexpr HRESULT S_OK = 0;
// A success code: SUCCEEDED(S_FALSE) is true, so code that must tell the two apart compares with
// S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
// Carries a Win32 code in its low 16 bits: 0x57 is 87, ERROR_INVALID_PARAMETER.
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
// Tests the sign bit. Without the cast, a failure held in a DWORD would compare as positive. A
// plain Win32 error such as 5 also counts as success here.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
