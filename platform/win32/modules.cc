/*
 * Answers a program's questions about modules from the process model: which module holds an
 * address or bears a name, what version a file on the model's disk has, and which temporary folder
 * the account uses. The version calls meet in VersionOf, which resolves the path and asks
 * module_file. GetFileVersionInfoW then builds a fixed-size block that VerQueryValueW takes apart
 * by the same constants, so the two must change together.
 */
#include "platform/win32/modules.h"

#include <cstring>
#include <cwctype>
#include <optional>

#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace platform::win32 {

namespace {

std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// kernel32's module in every process: its base and its size.
constexpr ULONG_PTR kKernel32Base = 0x76F10000;
constexpr ULONG_PTR kKernel32Size = 0x110000;

// VS_VERSIONINFO: length, value length, type, the key, padding to 32 bits,
// then the fixed information; no children.
constexpr wchar_t kVersionKey[] = L"VS_VERSION_INFO";
constexpr size_t kKeyChars = sizeof(kVersionKey) / sizeof(kVersionKey[0]);  // with the terminator
// The six bytes are three WORDs, and a key character takes two bytes in the block whatever the
// size of wchar_t. With 16 key characters that is 6 + 32 = 38, rounded up to 40; the 52 bytes of
// fixed information bring the block to 92.
constexpr size_t kFixedOffset = (6 + kKeyChars * 2 + 3) & ~size_t{3};
constexpr size_t kBlockSize = kFixedOffset + sizeof(VS_FIXEDFILEINFO);

void PutWord(BYTE* at, WORD w) { std::memcpy(at, &w, 2); }

// An empty result comes with *error set: a null name, a path full_path cannot resolve, a file not
// on the disk, or a file without a version. On success *error is left alone, so callers start it
// at ERROR_SUCCESS.
std::optional<FileVersion> VersionOf(LPCWSTR file_name, DWORD* error) {
  std::optional<FileVersion> version;
  DWORD full_error = ERROR_SUCCESS;
  const std::wstring full = file_name ? fs::full_path(file_name, &full_error) : std::wstring();
  if (full.empty()) {
    *error = file_name ? full_error : ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  if (!module_file(full, &version)) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  if (!version) *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  return version;
}

}  // namespace

const LoadedModule* module_at(const Process& process, ULONG_PTR address) {
  for (const LoadedModule& m : process.modules()) {
    // Subtracting after the lower bound check cannot wrap, whereas base + size could at the top of
    // the address space. The end is exclusive: base 0x400000 with size 0x100000 holds 0x4FFFFF but
    // not 0x500000.
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

std::wstring temp_folder(const Process& process) {
  if (process.token().user == kSidLocalSystem) return L"C:\\Windows\\TEMP\\";
  return L"C:\\Users\\" + process.token().account + L"\\AppData\\Local\\Temp\\";
}

}  // namespace platform::win32

using platform::win32::current_process;

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *module = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    const auto address = reinterpret_cast<ULONG_PTR>(name);
    if (const auto* m = platform::win32::module_at(current_process(), address)) {
      *module = reinterpret_cast<HMODULE>(m->base);
    } else if (address >= platform::win32::kKernel32Base &&
               address - platform::win32::kKernel32Base < platform::win32::kKernel32Size) {
      *module = reinterpret_cast<HMODULE>(platform::win32::kKernel32Base);
    }
  } else if (name == nullptr) {
    // Layout in process.cc puts the program first. An empty list leaves *module null and ends in
    // ERROR_MOD_NOT_FOUND.
    if (!current_process().modules().empty()) *module = reinterpret_cast<HMODULE>(current_process().modules()[0].base);
  } else {
    const std::wstring wanted = platform::win32::Fold(name);
    for (const auto& m : current_process().modules()) {
      const std::wstring n = platform::win32::Fold(m.name);
      if (n == wanted || n == wanted + L".DLL") *module = reinterpret_cast<HMODULE>(m.base);
    }
    if (*module == nullptr) *module = GetModuleHandleW(name);
  }
  if (*module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return 1;
}

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
  if (handle) *handle = 0;
  DWORD error = ERROR_SUCCESS;
  if (!platform::win32::VersionOf(file_name, &error)) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(platform::win32::kBlockSize);
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD length, LPVOID data) {
  using namespace platform::win32;
  DWORD error = ERROR_SUCCESS;
  const auto version = VersionOf(file_name, &error);
  if (!version) {
    SetLastError(error);
    return 0;
  }
  // Checked only after the version lookup, so a missing file is reported as such even with a null
  // buffer. A length of 92 passes, 91 does not.
  if (data == nullptr || length < kBlockSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  BYTE block[kBlockSize] = {};
  PutWord(block, static_cast<WORD>(kBlockSize));
  PutWord(block + 2, static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)));
  PutWord(block + 4, 0);  // binary
  for (size_t i = 0; i < kKeyChars; ++i) PutWord(block + 6 + 2 * i, static_cast<WORD>(kVersionKey[i]));
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  fixed.dwFileVersionMS = static_cast<DWORD>(version->major) << 16 | version->minor;
  fixed.dwFileVersionLS = static_cast<DWORD>(version->build) << 16 | version->revision;
  fixed.dwProductVersionMS = fixed.dwFileVersionMS;
  fixed.dwProductVersionLS = fixed.dwFileVersionLS;
  fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fixed.dwFileOS = VOS_NT_WINDOWS32;
  const std::wstring name = Fold(file_name);
  fixed.dwFileType = name.size() > 4 && name.compare(name.size() - 4, 4, L".DLL") == 0 ? VFT_DLL : VFT_APP;
  std::memcpy(block + kFixedOffset, &fixed, sizeof(fixed));
  std::memcpy(data, block, kBlockSize);
  return 1;
}

// On success *buffer points into the caller's own block, so it is valid only as long as that block
// is. Failures return 0 and leave the last error alone.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  using namespace platform::win32;
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) return 0;
  const auto* b = static_cast<const BYTE*>(block);
  WORD total, value_length;
  std::memcpy(&total, b, 2);
  std::memcpy(&value_length, b + 2, 2);
  for (size_t i = 0; i < kKeyChars; ++i) {
    WORD c;
    std::memcpy(&c, b + 6 + 2 * i, 2);
    if (c != static_cast<WORD>(kVersionKey[i])) return 0;
  }
  if (std::wcscmp(sub_block, L"\\") != 0 || value_length != sizeof(VS_FIXEDFILEINFO) || total < kBlockSize) return 0;
  *buffer = const_cast<BYTE*>(b + kFixedOffset);
  *length = value_length;
  return 1;
}

DWORD WINAPI GetTempPathW(DWORD length, LPWSTR buffer) {
  const std::wstring folder = platform::win32::temp_folder(current_process());
  // The two returns differ by the terminator: for C:\Windows\TEMP\, 16 characters, a buffer of 16
  // stays untouched and 17 is returned, while a buffer of 17 is filled and 16 is returned.
  if (buffer == nullptr || length <= folder.size()) return static_cast<DWORD>(folder.size() + 1);
  std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<DWORD>(folder.size());
}
