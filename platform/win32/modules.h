// The modules of a process as a program asks about them: the module that
// holds an address, its file, and the version resource of a module's file;
// the temporary folder of the process's account.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// By address (FLAG_FROM_ADDRESS: name is an address in the module) or by
// file name; kernel32 is in every process.
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_APP = 0x1;
constexpr DWORD VFT_DLL = 0x2;

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// The version resource of a program or library file on the PC's disk: a
// VS_VERSIONINFO block with the fixed file information (no string tables).
// A file without one: 0 / FALSE with ERROR_RESOURCE_TYPE_NOT_FOUND.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR file_name, DWORD handle, DWORD length, LPVOID data);
// "\\" is the block's VS_FIXEDFILEINFO; other names are not found.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);

// The account's temporary folder with its trailing backslash: the system's
// for LocalSystem, the user's own under the profile otherwise. The length
// written, or the size needed when the buffer is too small.
DWORD WINAPI GetTempPathW(DWORD length, LPWSTR buffer);

namespace platform::win32 {

class Process;
struct LoadedModule;

// The module of the process that holds address, or null.
const LoadedModule* module_at(const Process& process, ULONG_PTR address);
// The temporary folder GetTempPathW gives the process.
std::wstring temp_folder(const Process& process);

}  // namespace platform::win32
