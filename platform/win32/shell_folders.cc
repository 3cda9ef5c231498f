/*
 * Maps CSIDL numbers to fixed folder paths and creates folders together with their missing
 * parents. SHGetFolderPathW asks special_folder for the path as the calling process sees it,
 * checks that it exists, and calls SHCreateDirectoryExW only when the caller set the create flag.
 * The result depends on both the modelled system and the process, so it is worked out anew on each
 * call.
 */
#include "platform/win32/shell_folders.h"

#include <string>

#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace platform::win32 {

std::wstring special_folder(int csidl) {
  const bool x64 = pc_system().x64;
  const bool wow64 = runs_under_wow64(current_process());
  // The create flag is masked off so that it does not affect the choice: 0x8023 selects the same
  // case as 0x0023.
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_WINDOWS:
      return L"C:\\Windows";
    case CSIDL_SYSTEM:
      return wow64 ? L"C:\\Windows\\SysWOW64" : L"C:\\Windows\\System32";
    case CSIDL_COMMON_APPDATA:
      return L"C:\\ProgramData";
    case CSIDL_PROGRAM_FILES:
      return wow64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86:
      return x64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files";
    default:
      return {};
  }
}

}  // namespace platform::win32

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = 0;
  const std::wstring folder = platform::win32::special_folder(csidl);
  if (folder.empty()) return E_INVALIDARG;
  if (!platform::win32::fs::exists(folder)) {
    // Without the flag a missing folder fails at once, as the || skips the creation.
    if ((csidl & CSIDL_FLAG_CREATE) == 0 || SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) != ERROR_SUCCESS) {
      return E_FAIL;
    }
  }
  // The extra character is the terminating null.
  std::wmemcpy(path, folder.c_str(), folder.size() + 1);
  return S_OK;
}

int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  using platform::win32::fs::Location;
  if (path == nullptr || std::wcslen(path) < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) {
    SetLastError(ERROR_BAD_PATHNAME);
    return ERROR_BAD_PATHNAME;
  }
  DWORD error;
  const std::wstring full = platform::win32::fs::full_path(path, &error);
  if (full.empty()) {
    SetLastError(error);
    return static_cast<int>(error);
  }
  Location l;
  if (!platform::win32::fs::locate(full, &l, &error)) {
    SetLastError(error);
    return static_cast<int>(error);
  }
  if (l.exists) {
    error = l.directory ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    SetLastError(error);
    return static_cast<int>(error);
  }
  // Each missing folder from the drive down.
  for (size_t slash = full.find(L'\\', 3);; slash = full.find(L'\\', slash + 1)) {
    const std::wstring part = slash == std::wstring::npos ? full : full.substr(0, slash);
    if (GetFileAttributesW(part.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(part.c_str(), nullptr)) {
      error = GetLastError();
      return static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_PATH_NOT_FOUND : error);
    }
    if (GetFileAttributesW(part.c_str()) != FILE_ATTRIBUTE_DIRECTORY) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return ERROR_PATH_NOT_FOUND;
    }
    if (slash == std::wstring::npos) break;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}
