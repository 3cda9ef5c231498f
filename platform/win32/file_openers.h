// How CreateFileW finds what a name means: openers registered by the
// prefix of the names they serve (devices under \\.\ and \\?\ are the I/O
// manager's; named pipes, files of the PC's drives come from other parts of
// the model), the longest prefix first. A handle they make is a FileHandle,
// which the file functions call.
#pragma once

#include <functional>
#include <string>

#include "platform/kernel/object.h"
#include "platform/win32/win_types.h"

namespace platform::win32 {

class FileHandle : public platform::PlatformObject {
 public:
  // Each answers as the Win32 function does: TRUE, or FALSE with the last
  // error set. The defaults refuse with ERROR_INVALID_FUNCTION.
  virtual BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                                 LPOVERLAPPED overlapped);
  virtual BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
  virtual BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
  // Requests of the calling thread (this_thread), of one OVERLAPPED, or all;
  // how many were asked to cancel.
  virtual size_t cancel(bool this_thread, LPOVERLAPPED overlapped);
  const char16_t* type_name() const override { return u"File"; }
};

// The opener makes a handle for the whole name, or returns
// INVALID_HANDLE_VALUE with the last error set.
using Opener = std::function<HANDLE(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags)>;
// Prefixes compare without regard to case. A token for unregistering.
int register_opener(const std::wstring& prefix, Opener opener);
void unregister_opener(int token);

}  // namespace platform::win32
