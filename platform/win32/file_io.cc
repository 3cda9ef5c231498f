#include "platform/win32/file_io.h"

#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/kernel/user_io.h"
#include "platform/win32/device_control_log.h"
#include "platform/win32/file_openers.h"
#include "platform/win32/file_system.h"  // ERROR_INVALID_NAME
#include "platform/win32/sync.h"

namespace platform::win32 {

BOOL FileHandle::device_io_control(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

BOOL FileHandle::read(LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

BOOL FileHandle::write(LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

// Zero means nothing was found to cancel, which CancelIoEx turns into ERROR_NOT_FOUND while
// CancelIo still succeeds.
size_t FileHandle::cancel(bool, LPOVERLAPPED) { return 0; }

namespace {

// Orders an overlapped request's completion (status, then event) before the
// next request issued on the same OVERLAPPED.
std::mutex& CompletionLock() {
  // Allocated and not destroyed, so a completion that arrives while static objects are being torn
  // down still finds a valid lock.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

struct OpenerTable {
  std::mutex lock;
  struct Entry {
    std::wstring prefix;  // folded
    Opener opener;
  };
  // Keyed by token, so iteration follows registration order; CreateFileW relies on that to settle
  // ties.
  std::map<int, Entry> openers;
  int next = 1;
};

// Maps one character to one character, so lengths and positions are unchanged and a folded prefix
// can be compared with the start of a folded name.
std::wstring Fold(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

using platform::user_io::kStatusPending;

// What a request's final status tells its caller.
BOOL Result(int32_t status, uint64_t information, LPDWORD transferred) {
  // The count is stored for any status that is not an error, even one that does not count as
  // success. Such a caller gets FALSE together with the number of octets it did receive.
  if (transferred) *transferred = platform::user_io::is_error(status) ? 0 : static_cast<DWORD>(information);
  if (platform::user_io::succeeded(status)) return TRUE;
  SetLastError(platform::user_io::win32_error(status));
  return FALSE;
}

// A file of a device, opened through the I/O manager.
class DeviceFile final : public FileHandle {
 public:
  DeviceFile(platform::user_io::File* file, bool overlapped) : file_(file), overlapped_(overlapped) {}
  // The object owns file_. Cleanup runs when the last handle closes, but release waits until the
  // last reference is gone, so a call still in progress keeps a usable file.
  ~DeviceFile() override { platform::user_io::release(file_); }

  DISPATCHER_HEADER* wait_header() override { return platform::user_io::file_event(file_); }
  void on_last_handle_closed() override { platform::user_io::cleanup(file_); }

  BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                         LPOVERLAPPED overlapped) override {
    // Logged before the request starts, because the completion may run before device_control
    // returns and needs the id by then.
    const uint64_t logged = detail::log_device_control(code, in, in_size);
    return Run(overlapped, returned, [&](const platform::user_io::Issuer& issuer, platform::user_io::Completion done) {
      if (logged == 0) {
        return platform::user_io::device_control(file_, code, in, in_size, out, out_size, issuer, std::move(done));
      }
      // The caller's buffer holds the answer until the completion reaches it.
      return platform::user_io::device_control(
          file_, code, in, in_size, out, out_size, issuer,
          [logged, out, out_size, done = std::move(done)](int32_t status, uint64_t information) {
            // Must come before done: once done has published the result, the caller may reuse or
            // free the output buffer that is copied here.
            detail::log_device_control_done(logged, status, information, out, out_size);
            done(status, information);
          });
    });
  }

  BOOL read(LPVOID buffer, DWORD size, LPDWORD done_bytes, LPOVERLAPPED overlapped) override {
    // OffsetHigh 1 and Offset 0x10 give 0x100000010. Widening before the shift keeps the high
    // half; without an OVERLAPPED the offset is 0.
    const uint64_t offset = overlapped ? (uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : 0;
    return Run(overlapped, done_bytes, [&](const platform::user_io::Issuer& issuer, platform::user_io::Completion done) {
      return platform::user_io::read(file_, buffer, size, offset, issuer, std::move(done));
    });
  }

  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done_bytes, LPOVERLAPPED overlapped) override {
    const uint64_t offset = overlapped ? (uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : 0;
    return Run(overlapped, done_bytes, [&](const platform::user_io::Issuer& issuer, platform::user_io::Completion done) {
      return platform::user_io::write(file_, buffer, size, offset, issuer, std::move(done));
    });
  }

  size_t cancel(bool this_thread, LPOVERLAPPED overlapped) override {
    // An empty filter matches everything. Both filters compare with the Issuer that Run builds,
    // which carries the issuing thread and the OVERLAPPED address as key.
    std::optional<uint32_t> thread;
    std::optional<const void*> key;
    if (this_thread) thread = GetCurrentThreadId();
    if (overlapped) key = overlapped;
    return platform::user_io::cancel(file_, thread, key);
  }

 private:
  // Shared by the waiting caller and the completion, so the completion does not write into a stack
  // frame that has already returned.
  struct Wait {
    HANDLE event = nullptr;
    int32_t status = kStatusPending;
    uint64_t information = 0;
  };

  // Issues one request through start and reports it the Win32 way. An overlapped request needs
  // both a handle opened for it and an OVERLAPPED; in every other case the caller blocks here
  // until the completion has run.
  template <typename Start>
  BOOL Run(LPOVERLAPPED overlapped, LPDWORD transferred, Start start) {
    platform::user_io::Issuer issuer{GetCurrentThreadId(), overlapped};
    if (overlapped_ && overlapped) {
      // Copied now because the caller may reuse the OVERLAPPED as soon as its status changes, and
      // the completion must still signal the event this request was issued with.
      HANDLE event = overlapped->hEvent;
      {
        // A caller that saw its last request on this OVERLAPPED complete may
        // issue the next before that completion has set the event: it waits
        // until it has, so the event it resets stays reset.
        std::lock_guard<std::mutex> guard(CompletionLock());
        __atomic_store_n(&overlapped->InternalHigh, 0, __ATOMIC_RELAXED);
        // Pending must be in place before start, since a completion that runs inside start would
        // otherwise have its final status overwritten.
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(kStatusPending), __ATOMIC_RELEASE);
        if (event) ResetEvent(event);
      }
      const int32_t returned = start(issuer, [overlapped, event](int32_t status, uint64_t information) {
        // The status and the event change together, as the OS does both in
        // the issuing thread's completion.
        std::lock_guard<std::mutex> guard(CompletionLock());
        // The count goes first and the status follows with release order, so a reader that sees a
        // final status through an acquiring load also sees the matching count.
        __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(information), __ATOMIC_RELAXED);
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(status)),
                         __ATOMIC_RELEASE);
        if (event) SetEvent(event);
      });
      // On this path transferred is left unwritten; the caller gets the count later from
      // GetOverlappedResult.
      if (returned == kStatusPending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
      }
      // The result comes from the OVERLAPPED and not from the returned value, so this relies on
      // the completion having run whenever start returns something other than pending.
      const auto status = static_cast<int32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE));
      return Result(status, __atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED), transferred);
    }
    // A synchronous request: the caller waits until it completes.
    auto wait = std::make_shared<Wait>();
    // A manual-reset event keeps its signal, so a completion that runs before the wait begins is
    // not missed. If creation fails, no request has been started.
    wait->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wait->event == nullptr) return FALSE;
    // The return value is not needed because the completion delivers the status. It has to be
    // called even for a request that fails at once, or the wait below does not end.
    start(issuer, [wait](int32_t status, uint64_t information) {
      wait->status = status;
      wait->information = information;
      SetEvent(wait->event);
    });
    WaitForSingleObject(wait->event, INFINITE);
    CloseHandle(wait->event);
    return Result(wait->status, wait->information, transferred);
  }

  platform::user_io::File* file_;
  bool overlapped_;
};

HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD, DWORD disposition, DWORD flags) {
  // A device cannot be created or truncated by opening it, so only the dispositions that accept an
  // existing object pass.
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // \\.\X and \\?\X are \??\X of the object namespace.
  std::u16string kernel_name = u"\\??\\";
  // Skipping four characters is valid because this opener is registered only under prefixes of
  // that length. A character above 0xFFFF does not fit the single UTF-16 unit written for it, so
  // the name is refused.
  for (const wchar_t* p = name + 4; *p; ++p) {
    if (static_cast<uint32_t>(*p) > 0xFFFF) {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_HANDLE_VALUE;
    }
    kernel_name.push_back(static_cast<char16_t>(*p));
  }
  platform::user_io::File* file = nullptr;
  const int32_t status = platform::user_io::open(kernel_name, access, &file);
  if (!platform::user_io::succeeded(status)) {
    SetLastError(platform::user_io::win32_error(status));
    return INVALID_HANDLE_VALUE;
  }
  return platform::create_handle(new DeviceFile(file, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

OpenerTable& Openers() {
  // The device openers are added during the static's one-time initialization, so they are present
  // before any lookup and take tokens 1 and 2.
  static OpenerTable* table = [] {
    auto* t = new OpenerTable;
    t->openers[t->next++] = {L"\\\\.\\", OpenDevice};
    t->openers[t->next++] = {L"\\\\?\\", OpenDevice};
    return t;
  }();
  return *table;
}

// The object of a file handle, referenced for the duration of a call.
class FileRef {
 public:
  explicit FileRef(HANDLE handle)
      : object_(platform::reference_handle(handle)), file_(dynamic_cast<FileHandle*>(object_)) {}
  ~FileRef() {
    if (object_) object_->release();
  }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  FileHandle* operator->() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  platform::PlatformObject* object_;
  FileHandle* file_;
};

}  // namespace

// The same prefix may be registered twice; the earlier one keeps serving until it is unregistered.
int register_opener(const std::wstring& prefix, Opener opener) {
  OpenerTable& t = Openers();
  std::lock_guard<std::mutex> guard(t.lock);
  const int token = t.next++;
  t.openers[token] = {Fold(prefix), std::move(opener)};
  return token;
}

// An open that has already copied the opener can still call it after this returns, so whatever the
// opener captures must outlive such calls.
void unregister_opener(int token) {
  OpenerTable& t = Openers();
  std::lock_guard<std::mutex> guard(t.lock);
  t.openers.erase(token);
}

}  // namespace platform::win32

HANDLE WINAPI CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                          DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (file_name == nullptr || *file_name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring folded = platform::win32::Fold(file_name);
  platform::win32::Opener opener;
  {
    auto& t = platform::win32::Openers();
    std::lock_guard<std::mutex> guard(t.lock);
    size_t best = 0;
    for (const auto& [token, entry] : t.openers) {
      if (entry.prefix.size() > best && folded.compare(0, entry.prefix.size(), entry.prefix) == 0) {
        best = entry.prefix.size();
        opener = entry.opener;
      }
    }
  }
  if (!opener) return platform::win32::fs::open_file(file_name, desired_access, share_mode, creation_disposition,
                                                      flags_and_attributes);
  return opener(file_name, desired_access, share_mode, creation_disposition, flags_and_attributes);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                            LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
  platform::win32::FileRef file(device);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return file->device_io_control(io_control_code, in_buffer, in_buffer_size, out_buffer, out_buffer_size,
                                 bytes_returned, overlapped);
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  platform::win32::FileRef file(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return file->read(buffer, bytes_to_read, bytes_read, overlapped);
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
                      LPOVERLAPPED overlapped) {
  platform::win32::FileRef file(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return file->write(buffer, bytes_to_write, bytes_written, overlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto status = [&] { return static_cast<int32_t>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)); };
  // Checked again after each wait, because the file's own signal may belong to a different request
  // on the same handle.
  while (status() == platform::user_io::kStatusPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // The request's event, or the file itself, which any completion on it signals.
    if (WaitForSingleObject(overlapped->hEvent ? overlapped->hEvent : handle, INFINITE) == WAIT_FAILED) return FALSE;
  }
  return platform::win32::Result(status(), __atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED),
                                 bytes_transferred);
}

BOOL WINAPI CancelIo(HANDLE handle) {
  platform::win32::FileRef file(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The null key selects all requests this thread issued on the file. Having none is still success
  // here.
  file->cancel(true, nullptr);
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
  platform::win32::FileRef file(handle);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (file->cancel(false, overlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
