// The unhandled-exception filter: a minidump of the process in a folder
// named after the faulting module under the temporary folder, then the
// system's own handling (the process ends).
#include "service/service.h"

namespace {

// Paths of the module, the temporary folder and the dump: MAX_PATH characters.
constexpr DWORD kPathLength = MAX_PATH;
// Handle data, memory scan, unloaded modules, indirectly referenced memory,
// process and thread data, thread information.
constexpr MINIDUMP_TYPE kDumpType = static_cast<MINIDUMP_TYPE>(
    MiniDumpWithHandleData | MiniDumpScanMemory | MiniDumpWithUnloadedModules | MiniDumpWithIndirectlyReferencedMemory |
    MiniDumpWithProcessThreadData | MiniDumpWithThreadInfo);
static_assert(kDumpType == 0x1174);

// The fixed file version of the module's file; all 0 without version information.
void ModuleVersion(const wchar_t* path, WORD* major, WORD* minor, WORD* build, WORD* revision) {
  *major = *minor = *build = *revision = 0;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return;
  void* block = HeapAlloc(GetProcessHeap(), 0, size);
  if (block == nullptr) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(path, 0, size, block) &&
      VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) && fixed != nullptr &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    *major = HIWORD(fixed->dwFileVersionMS);
    *minor = LOWORD(fixed->dwFileVersionMS);
    *build = HIWORD(fixed->dwFileVersionLS);
    *revision = LOWORD(fixed->dwFileVersionLS);
  }
  HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace

LONG WINAPI CrashDumpFilter(EXCEPTION_POINTERS* exception) {
  SetErrorMode(SEM_NOGPFAULTERRORBOX);

  wchar_t module_path[kPathLength] = L"";
  HMODULE module = nullptr;
  const void* address = exception && exception->ExceptionRecord ? exception->ExceptionRecord->ExceptionAddress : nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module)) {
    GetModuleFileNameW(module, module_path, kPathLength);
  }
  module_path[kPathLength - 1] = 0;
  const wchar_t* module_name = module_path;
  for (const wchar_t* p = module_path; *p; ++p) {
    if (*p == L'\\') module_name = p + 1;
  }

  WORD major, minor, build, revision;
  ModuleVersion(module_path, &major, &minor, &build, &revision);
  wchar_t version[32];
  swprintf(version, sizeof(version) / sizeof(version[0]), L"v%hu.%hu.%hu.%hu", major, minor, build, revision);

  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t temp[kPathLength] = L"";
  if (GetTempPathW(kPathLength, temp) >= kPathLength) temp[0] = 0;

  wchar_t folder[kPathLength];
  swprintf(folder, kPathLength, L"%ls%ls", temp, module_name);
  CreateDirectoryW(folder, nullptr);  // an existing folder is fine; other failures show at the file

  wchar_t dump_path[kPathLength];
  const int length = swprintf(dump_path, kPathLength, L"%ls%ls\\%ls-%04d%02d%02d-%02d%02d%02d-P%ld-T%ld.dmp", temp, module_name, version,
           now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
           static_cast<long>(GetCurrentProcessId()), static_cast<long>(GetCurrentThreadId()));
  // A name cut at the limit would be another file's: then there is none.
  HANDLE file = length < 0 ? INVALID_HANDLE_VALUE
                           : CreateFileW(dump_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

  MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, TRUE};
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, &info, nullptr, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return EXCEPTION_CONTINUE_SEARCH;
}
