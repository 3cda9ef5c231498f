// The I/O manager's side of file I/O from user mode: opening a name of the
// object namespace, the requests on an open file (device control, read,
// write) as IRPs with the buffers of their transfer method, cancellation,
// cleanup when the last handle goes and close when the last reference goes.
// Plain C++ types only: user mode's file functions (platform/win32/file_io.cc)
// call it, the kernel side implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct DISPATCHER_HEADER;

namespace platform::user_io {

// An open file of the kernel, held by one user-mode handle object.
struct File;

// Called once when a request completes, after its output octets were copied
// to the caller's buffer; on the completing thread.
using Completion = std::function<void(int32_t status, uint64_t information)>;

struct Issuer {
  uint32_t thread_id = 0;      // for CancelIo
  const void* key = nullptr;   // the OVERLAPPED, for CancelIoEx
};

// Opens a kernel object name (\??\X\file), sending IRP_MJ_CREATE to the
// stack of the device it names; the NTSTATUS. STATUS_OBJECT_NAME_NOT_FOUND
// when no device is there.
int32_t open(const std::u16string& name, uint32_t desired_access, File** file);
// IRP_MJ_CLEANUP: the last handle of the file is closed.
void cleanup(File* file);
// Drops the handle object's reference; IRP_MJ_CLOSE follows when no request
// holds the file any more.
void release(File* file);

constexpr int32_t kStatusPending = 0x103;
// Success or an informational status, not a warning or an error.
inline bool succeeded(int32_t status) { return status >= 0; }
// An error (not a warning): no octets are copied back.
inline bool is_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// Start a request. The result is the status the driver returned from its
// dispatch (STATUS_PENDING while the request is held); `done` is called in
// every case once the request is finished.
int32_t device_control(File* file, uint32_t code, const void* input, uint32_t input_length, void* output,
                       uint32_t output_length, const Issuer& issuer, Completion done);
int32_t read(File* file, void* buffer, uint32_t length, uint64_t offset, const Issuer& issuer, Completion done);
int32_t write(File* file, const void* buffer, uint32_t length, uint64_t offset, const Issuer& issuer,
              Completion done);

// Cancels the file's requests still in progress: those of one thread, of one
// key, or all; how many were asked to cancel.
size_t cancel(File* file, std::optional<uint32_t> thread_id, std::optional<const void*> key);

// Signalled when a request on the file completes (a wait on the file handle).
DISPATCHER_HEADER* file_event(File* file);
// Clears it, as the I/O manager does when a request starts.
void clear_file_event(File* file);

// Requests from user mode in progress and files open (tests check that
// nothing is left).
size_t requests_in_progress();
size_t files_open();

// NTSTATUS to the Win32 error code a user-mode caller sees.
uint32_t win32_error(int32_t status);

}  // namespace platform::user_io
