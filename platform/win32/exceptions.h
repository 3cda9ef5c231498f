// Unhandled exceptions in a process of the virtual PC. A thread of a process
// that reaches an armed crash point (the entry of a function of one of the
// process's modules, as the platform enters it: a thread's start routine,
// the service main function and control handler, a notification or wave
// callback, the program's entry) takes an access violation there: the
// process's top-level filter (SetUnhandledExceptionFilter) runs on that
// thread with the exception's record and context, then the process ends as
// the OS ends it: its other threads end at their next wait, its handles
// close, and its exit code is the exception code. Whatever the filter
// returns, nothing continues at the fault.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win_types.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// The x64 thread context, in the OS's layout (1232 octets, 16-aligned).
constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
struct M128A {
  ULONGLONG Low;
  LONGLONG High;
};
struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  BYTE FltSave[512];
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232);
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);

// The process's filter; the previous one is returned.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// The process's error mode; the previous one is returned.
UINT WINAPI SetErrorMode(UINT mode);

namespace platform::win32 {

// The entry of a function of a module, armed for the processes of a program.
struct CrashPoint {
  std::wstring program;   // file name of the processes' program, e.g. L"CvnBtAudioServ.exe"
  std::string function;   // the function's name, without its namespace
  std::wstring module;    // the module the function belongs to; the program when empty
};
// Arms the point (it fires once); false with *error when the program's code
// has no function of that name.
bool arm_crash_point(const CrashPoint& point, std::string* error);
void disarm_crash_points();

// What the OS saw of an exception a process did not handle, for tests and
// the summary of cvnsim.
struct CrashReport {
  DWORD process_id = 0;
  DWORD thread_id = 0;
  std::wstring program;
  std::wstring module;
  std::string function;
  DWORD code = 0;
  ULONG_PTR address = 0;
  bool filter_ran = false;
  LONG filter_result = EXCEPTION_CONTINUE_SEARCH;
  UINT error_mode = 0;  // the process's error mode after the filter
};
std::vector<CrashReport> crash_reports();
void clear_crash_reports();

namespace detail {
// The platform is about to run function (code of the calling thread's
// process): an armed point there raises the exception on this thread, which
// does not return.
void enter_code(const void* function);
}  // namespace detail

}  // namespace platform::win32
