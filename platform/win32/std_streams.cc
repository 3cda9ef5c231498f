// The standard streams of a modelled process as file handles.
#include <string>

#include "platform/win32/file_openers.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace {

// Passes what is written to the current process's stream, with which_ telling output from error.
class StdStream final : public platform::win32::FileHandle {
 public:
  explicit StdStream(DWORD which) : which_(which) {}
  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) override {
    if (buffer == nullptr && size != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The bytes are copied by length, so embedded nulls are kept; a write of zero bytes touches no
    // stream but still succeeds.
    if (size) platform::win32::current_process().write_stream(which_, std::string(static_cast<const char*>(buffer), size));
    if (done) *done = size;
    return TRUE;
  }

 private:
  DWORD which_;
};

struct Handles {
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

platform::win32::ProcessWide<Handles> std_handles;

}  // namespace

HANDLE WINAPI GetStdHandle(DWORD which) {
  if (which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Handles& h = std_handles;
  // The slot is a reference, so the handle made on the first request is stored and later requests
  // for that stream get the same one.
  HANDLE& slot = which == STD_OUTPUT_HANDLE ? h.out : h.err;
  if (slot == nullptr) slot = platform::create_handle(new StdStream(which));
  return slot;
}
