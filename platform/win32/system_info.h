// The operating system the virtual PC runs, as a program sees it: its
// version, whether it is 64-bit (32-bit programs then run under WOW64),
// what kernel32 exports at run time, its ANSI code page and its clock.
#pragma once

#include "platform/win32/win_types.h"

struct HWND__;
using HWND = HWND__*;
using FARPROC = INT_PTR(WINAPI*)();

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// The version the PC reports (as to a program whose manifest names the OS).
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW version);
// kernel32 is loaded in every process; other modules are not found.
HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
HANDLE WINAPI GetCurrentProcess();
// TRUE in *wow64 for a 32-bit process on the 64-bit OS.
BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64);
void WINAPI GetLocalTime(LPSYSTEMTIME time);
UINT WINAPI GetACP();

namespace platform::win32 {

class Process;

struct PcSystem {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  WORD service_pack = 0;
  bool x64 = true;
  // kernel32 of early OS versions has no IsWow64Process.
  bool exports_is_wow64_process = true;
  UINT ansi_code_page = 1252;
  BYTE processors = 4;

  static PcSystem Windows7(bool x64 = true);
  static PcSystem Windows10(bool x64 = true);
};

void set_pc_system(const PcSystem& system);
PcSystem pc_system();
// The PC's clock shows `now` (local time) at the current platform time and
// runs on with the platform clock.
void set_local_time(const SYSTEMTIME& now);
// The PC's system time (UTC, 100-ns units since 1601) at a platform time.
LONGLONG system_time_at(int64_t platform_ns);
// Back to Windows 10, 64-bit, with the local time at the platform's system time.
void reset_pc_system();

// Whether the process runs under WOW64.
bool runs_under_wow64(const Process& process);

}  // namespace platform::win32
