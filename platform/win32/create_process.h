// Programs starting programs: CreateProcessW as the OS finds the program in
// a command line, the process object that a wait ends on when the process
// has ended, its exit code, and the command line a program was given.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win_types.h"

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Without an application name the program is the command line's first
// token: the quoted text, or else the shortest run of space-separated words
// that names a program (".exe" added to a name without an extension; a bare
// name is looked for in the caller's folder and the Windows folders). The new
// process runs with the caller's token. Handle inheritance, the environment,
// the folder and the creation flags are not modelled.
BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                           LPPROCESS_INFORMATION process_information);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
LPWSTR WINAPI GetCommandLineW();

namespace platform::win32 {

class Process;

// The arguments the C runtime makes of a command line (argv, program first).
std::vector<std::wstring> split_command_line(std::wstring_view line);
// A command line that splits back into the path and arguments.
std::wstring compose_command_line(const std::wstring& path, const std::vector<std::wstring>& arguments);
// The process of a handle CreateProcessW returned, or null.
std::shared_ptr<Process> process_of_handle(HANDLE handle);

}  // namespace platform::win32
