// The shell's special folders of the virtual PC and its folder creation
// with every missing parent.
#pragma once

#include <string>

#include "platform/win32/system_info.h"
#include "platform/win32/win_types.h"

constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// path receives MAX_PATH characters. E_FAIL when the folder does not exist
// (unless CSIDL_FLAG_CREATE asks to make it), E_INVALIDARG for a CSIDL the
// PC does not have.
HRESULT WINAPI SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);
// Creates the folder and every missing parent: ERROR_SUCCESS, or
// ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS (a file has the name),
// ERROR_BAD_PATHNAME (not a full path), ERROR_PATH_NOT_FOUND.
int WINAPI SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);

namespace platform::win32 {

// The PC's folder for the CSIDL as the calling process sees it (a 32-bit
// process on the 64-bit OS is given the 32-bit program files folder); empty
// for a CSIDL the PC does not have.
std::wstring special_folder(int csidl);

}  // namespace platform::win32
