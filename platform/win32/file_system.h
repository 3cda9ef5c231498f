// The PC's drives as files of the host: drive C: is the folder C under a
// host folder. Names compare without regard to case, as on the PC; a full
// path never leaves its drive's folder. The file functions programs call
// (existence, folders, copies) and the model's own access for the world.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win_types.h"

constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

DWORD WINAPI GetFileAttributesW(LPCWSTR file_name);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL WINAPI CopyFileW(LPCWSTR existing_file_name, LPCWSTR new_file_name, BOOL fail_if_exists);

namespace platform::win32::fs {

// Maps the PC's drives (letters, e.g. L"C") under host_root, creating a
// folder per drive. Until then every path is ERROR_PATH_NOT_FOUND.
void mount(const std::string& host_root, std::wstring_view drives = L"C");
void unmount();

// The full path of a PC path (GetFullPathNameW's rules: separators, ".",
// "..", trailing dots and spaces of a name; relative to the folder of the
// calling process's program). Empty with *error for a name the PC refuses.
std::wstring full_path(std::wstring_view path, DWORD* error);

struct Location {
  std::string host;    // the host path
  bool exists = false;
  bool directory = false;
  bool parent_is_directory = false;
};
// Where a PC path lives on the host; false with *error (the path is invalid
// or its drive is not mapped).
bool locate(std::wstring_view path, Location* location, DWORD* error);

// CreateFileW of a name no opener serves: a file of the PC's drives, read
// and written from the handle's position (sharing is not modelled).
HANDLE open_file(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// The world's own access to the PC's files: folders are made as needed.
bool write_file(std::wstring_view path, std::string_view octets);
std::optional<std::string> read_file(std::wstring_view path);
bool make_folders(std::wstring_view path);
bool exists(std::wstring_view path);
// Removes a file, or a folder with everything in it.
bool remove(std::wstring_view path);

}  // namespace platform::win32::fs
