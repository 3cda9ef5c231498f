/*
 * Turns user-mode file calls into IRPs sent to the top of a device stack. An open resolves the
 * name and sends a create; cleanup and close go the same way, each waited for on the spot.
 * Controls, reads and writes go through Start, which ties a Request to the IRP and returns without
 * waiting; complete_user_request later copies data back, calls the Completion and signals the
 * file's event. A File lives until its handle and the requests on it have let go, and the close
 * waits for that.
 */
#include "platform/kernel/user_io.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace platform::user_io {

struct Request;

// Drivers are handed a pointer to object, and object.FileName points into name, so a File stays at
// one address and name is not changed after the open.
struct File {
  FILE_OBJECT object{};  // what drivers see
  std::u16string name;   // FileName's text
  std::atomic<int> refs{1};  // the handle's, and one per request in progress
  std::mutex lock;
  std::vector<Request*> requests;
};

struct Request {
  PIRP irp = nullptr;
  File* file = nullptr;
  Issuer issuer;
  Completion done;
  void* user_buffer = nullptr;
  uint32_t user_length = 0;
  bool copy_back = false;     // buffered input operation: system buffer to user buffer
  std::atomic<int> refs{1};   // the request's own, and one per canceller at work
};

namespace {

constexpr ULONG kSystemBufferTag = PoolTag("IoSB");
std::atomic<size_t> g_requests{0};
std::atomic<size_t> g_files{0};

[[noreturn]] void BugCheck(const char* what) {
  std::fprintf(stderr, "io: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void CheckUserThread(const char* what) {
  if (!platform::detail::on_platform_thread()) {
    std::fprintf(stderr, "io: %s from a thread that is not a platform thread (user mode runs on platform threads)\n",
                 what);
    std::abort();
  }
}

// Tests the two severity bits. Errors such as 0xC0000001 give 3; the warning
// STATUS_BUFFER_OVERFLOW, 0x80000005, gives 2, so its partial data is still copied back.
bool NtError(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

bool DeviceGone(const File* file) { return __atomic_load_n(&file->object.DeviceObject->DeletePending, __ATOMIC_ACQUIRE); }

// Create, cleanup and close: sent to the top of the stack and waited for.
template <typename Fill>
NTSTATUS SendFileRequest(File* file, UCHAR major, Fill fill) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(file->object.DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // The event and status block live on this stack frame, so the function must not return before
  // the IRP has completed.
  IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  irp->FreeOnCompletion = TRUE;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &file->object;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &file->object;
  fill(next);
  const NTSTATUS returned = IoCallDriver(top, irp);
  // A pending request is waited for without a timeout. Otherwise the completion must already have
  // set the event; if it hasn't, the driver could still write to this frame later, so the process
  // stops.
  if (returned == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  } else if (KeReadStateEvent(&event) == 0) {
    BugCheck("a dispatch routine returned without completing its request or marking it pending");
  }
  return iosb.Status;
}

// Can run from a request's completion as well as from the handle's release, whichever is last. The
// close goes out before the device reference is dropped, as sending it still needs the device.
void Release(File* file) {
  if (file->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PDEVICE_OBJECT device = file->object.DeviceObject;
  if (!DeviceGone(file)) SendFileRequest(file, IRP_MJ_CLOSE, [](PIO_STACK_LOCATION) {});
  platform::io::dereference_device(device);
  g_files.fetch_sub(1);
  delete file;
}

// A canceller may still be inside IoCancelIrp when the request completes; counting it keeps the
// IRP's memory until both are finished.
void ReleaseRequest(Request* r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  IoFreeIrp(r->irp);
  delete r;
}

// Takes over system_buffer and the duty to call done: here when the request can't be sent,
// otherwise from complete_user_request, which may run before IoCallDriver returns. Callers
// therefore must not call done again on a failed status.
template <typename Fill>
NTSTATUS Start(File* file, UCHAR major, Fill fill, PVOID system_buffer, ULONG flags, void* user_buffer,
               uint32_t user_length, const Issuer& issuer, Completion done) {
  if (DeviceGone(file)) {
    if (system_buffer) ExFreePoolWithTag(system_buffer, kSystemBufferTag);
    done(STATUS_DELETE_PENDING, 0);
    return STATUS_DELETE_PENDING;
  }
  PDEVICE_OBJECT top = IoGetAttachedDevice(file->object.DeviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    if (system_buffer) ExFreePoolWithTag(system_buffer, kSystemBufferTag);
    done(STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* r = new Request;
  r->irp = irp;
  r->file = file;
  r->issuer = issuer;
  r->done = std::move(done);
  r->user_buffer = user_buffer;
  r->user_length = user_length;
  r->copy_back = (flags & IRP_INPUT_OPERATION) && (flags & IRP_BUFFERED_IO);
  irp->IoManager = r;
  irp->Flags = flags;
  irp->RequestorMode = UserMode;
  irp->AssociatedIrp.SystemBuffer = system_buffer;
  irp->UserBuffer = user_buffer;
  irp->Tail.Overlay.OriginalFileObject = &file->object;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &file->object;
  fill(next);
  // The request's own reference, dropped at completion, so the file survives a handle released
  // meanwhile. It and the list entry come before the send because completion may happen inside
  // IoCallDriver and undoes both.
  file->refs.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(file->lock);
    file->requests.push_back(r);
  }
  // Cleared before the send; clearing afterwards could wipe out the signal of a request that
  // completed at once.
  KeClearEvent(&file->object.Event);
  g_requests.fetch_add(1);
  return IoCallDriver(top, irp);
}

}  // namespace

int32_t open(const std::u16string& name, uint32_t desired_access, File** out) {
  CheckUserThread("an open");
  *out = nullptr;
  platform::io::Resolved resolved;
  const NTSTATUS found = platform::io::resolve(name, &resolved);
  if (!NT_SUCCESS(found)) return found;
  auto* file = new File;
  file->name = resolved.remainder;
  // The device reference that comes with resolved passes to the file; Release or the failure path
  // below gives it back.
  file->object.DeviceObject = resolved.device;
  file->object.FileName.Buffer = file->name.empty() ? nullptr : file->name.data();
  // Lengths count bytes without a terminator: a remainder of four characters gives 8, an empty one
  // a null buffer and 0.
  file->object.FileName.Length = static_cast<USHORT>(file->name.size() * sizeof(char16_t));
  file->object.FileName.MaximumLength = file->object.FileName.Length;
  KeInitializeEvent(&file->object.Event, NotificationEvent, FALSE);
  const NTSTATUS status = DeviceGone(file) ? STATUS_DELETE_PENDING
                                           : SendFileRequest(file, IRP_MJ_CREATE, [&](PIO_STACK_LOCATION s) {
                                               s->Parameters.Create.Options = 0;
                                               s->Parameters.Create.ShareAccess = 0;
                                               s->Parameters.Create.SecurityContext = nullptr;
                                               (void)desired_access;
                                             });
  if (!NT_SUCCESS(status)) {
    platform::io::dereference_device(resolved.device);
    delete file;
    return status;
  }
  g_files.fetch_add(1);
  *out = file;
  return status;
}

// Tells the driver the handle is going away while requests may still be in progress. It drops no
// reference; release does that.
void cleanup(File* file) {
  if (!DeviceGone(file)) SendFileRequest(file, IRP_MJ_CLEANUP, [](PIO_STACK_LOCATION) {});
}

// Gives up the handle's reference, so call it once per open. With requests in progress, the close
// waits for the last completion.
void release(File* file) { Release(file); }

int32_t device_control(File* file, uint32_t code, const void* input, uint32_t input_length, void* output,
                       uint32_t output_length, const Issuer& issuer, Completion done) {
  CheckUserThread("a device-control request");
  const ULONG method = code & 3;
  PVOID system_buffer = nullptr;
  ULONG flags = 0;
  if (method == METHOD_BUFFERED) {
    // One system buffer of the larger length carries the input in and the output back.
    const uint32_t size = input_length > output_length ? input_length : output_length;
    if (size != 0) {
      // With 8 octets in and 32 out the buffer holds 32: the input, then 24 zero octets, so a
      // driver that writes too little returns no stale pool memory.
      system_buffer = ExAllocatePoolZero(NonPagedPoolNx, size, kSystemBufferTag);
      if (system_buffer == nullptr) {
        done(STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      if (input_length && input) std::memcpy(system_buffer, input, input_length);
      flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output_length ? IRP_INPUT_OPERATION : 0);
    }
  }
  return Start(
      file, IRP_MJ_DEVICE_CONTROL,
      [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceIoControl.IoControlCode = code;
        s->Parameters.DeviceIoControl.InputBufferLength = input_length;
        s->Parameters.DeviceIoControl.OutputBufferLength = output_length;
        s->Parameters.DeviceIoControl.Type3InputBuffer =
            method == METHOD_BUFFERED ? nullptr : const_cast<void*>(input);
      },
      system_buffer, flags, output, output_length, issuer, std::move(done));
}

namespace {

// input is true for a read, whose data travels towards the caller. Without DO_BUFFERED_IO on the
// top device, the driver gets the caller's buffer itself, so it has to stay valid until done is
// called.
int32_t Transfer(File* file, UCHAR major, void* buffer, uint32_t length, uint64_t offset, bool input,
                 const Issuer& issuer, Completion done) {
  PVOID system_buffer = nullptr;
  ULONG flags = 0;
  const bool buffered = (IoGetAttachedDevice(file->object.DeviceObject)->Flags & DO_BUFFERED_IO) != 0;
  if (buffered && length != 0) {
    system_buffer = ExAllocatePoolZero(NonPagedPoolNx, length, kSystemBufferTag);
    if (system_buffer == nullptr) {
      done(STATUS_INSUFFICIENT_RESOURCES, 0);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!input) std::memcpy(system_buffer, buffer, length);
    flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (input ? IRP_INPUT_OPERATION : 0);
  }
  return Start(
      file, major,
      [&](PIO_STACK_LOCATION s) {
        s->Parameters.Read.Length = length;
        s->Parameters.Read.ByteOffset = static_cast<LONGLONG>(offset);
      },
      system_buffer, flags, buffer, length, issuer, std::move(done));
}

}  // namespace

int32_t read(File* file, void* buffer, uint32_t length, uint64_t offset, const Issuer& issuer, Completion done) {
  CheckUserThread("a read");
  return Transfer(file, IRP_MJ_READ, buffer, length, offset, true, issuer, std::move(done));
}

int32_t write(File* file, const void* buffer, uint32_t length, uint64_t offset, const Issuer& issuer,
              Completion done) {
  CheckUserThread("a write");
  return Transfer(file, IRP_MJ_WRITE, const_cast<void*>(buffer), length, offset, false, issuer, std::move(done));
}

// An absent filter matches any request; a key that is present but null matches only requests
// issued with a null key. The result counts requests asked to cancel, including ones that complete
// normally anyway.
size_t cancel(File* file, std::optional<uint32_t> thread_id, std::optional<const void*> key) {
  std::vector<Request*> victims;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    for (Request* r : file->requests) {
      if (thread_id && r->issuer.thread_id != *thread_id) continue;
      if (key && r->issuer.key != *key) continue;
      // A listed request still has its own reference, as completion unlists it under this lock
      // before releasing it, so the count can't rise from zero.
      r->refs.fetch_add(1, std::memory_order_relaxed);
      victims.push_back(r);
    }
  }
  for (Request* r : victims) {
    // Done outside the lock because a cancel routine can complete the IRP at once, and completion
    // takes file->lock.
    IoCancelIrp(r->irp);
    ReleaseRequest(r);
  }
  return victims.size();
}

DISPATCHER_HEADER* file_event(File* file) { return &file->object.Event.Header; }

void clear_file_event(File* file) { KeClearEvent(&file->object.Event); }

size_t requests_in_progress() { return g_requests.load(); }

size_t files_open() { return g_files.load(); }

uint32_t win32_error(int32_t status) {
  struct Mapping {
    NTSTATUS status;
    uint32_t error;
  };
  static constexpr Mapping kMappings[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_PENDING, 997},                   // ERROR_IO_PENDING
      {STATUS_BUFFER_OVERFLOW, 234},           // ERROR_MORE_DATA
      {STATUS_UNSUCCESSFUL, 31},               // ERROR_GEN_FAILURE
      {STATUS_NOT_IMPLEMENTED, 1},             // ERROR_INVALID_FUNCTION
      {STATUS_INVALID_HANDLE, 6},              // ERROR_INVALID_HANDLE
      {STATUS_INVALID_PARAMETER, 87},          // ERROR_INVALID_PARAMETER
      {STATUS_INVALID_PARAMETER_2, 87},
      {STATUS_NO_SUCH_DEVICE, 2},              // ERROR_FILE_NOT_FOUND
      {STATUS_INVALID_DEVICE_REQUEST, 1},      // ERROR_INVALID_FUNCTION
      {STATUS_NO_MEMORY, 8},                   // ERROR_NOT_ENOUGH_MEMORY
      {STATUS_ACCESS_DENIED, 5},               // ERROR_ACCESS_DENIED
      {STATUS_BUFFER_TOO_SMALL, 122},          // ERROR_INSUFFICIENT_BUFFER
      {STATUS_OBJECT_NAME_INVALID, 123},       // ERROR_INVALID_NAME
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},       // ERROR_FILE_NOT_FOUND
      {STATUS_OBJECT_NAME_COLLISION, 183},     // ERROR_ALREADY_EXISTS
      {STATUS_OBJECT_PATH_NOT_FOUND, 3},       // ERROR_PATH_NOT_FOUND
      {STATUS_DELETE_PENDING, 5},              // ERROR_ACCESS_DENIED
      {STATUS_INSUFFICIENT_RESOURCES, 1450},   // ERROR_NO_SYSTEM_RESOURCES
      {STATUS_DEVICE_NOT_CONNECTED, 1167},     // ERROR_DEVICE_NOT_CONNECTED
      {STATUS_DEVICE_NOT_READY, 21},           // ERROR_NOT_READY
      {STATUS_IO_TIMEOUT, 121},                // ERROR_SEM_TIMEOUT
      {STATUS_NOT_SUPPORTED, 50},              // ERROR_NOT_SUPPORTED
      {STATUS_DEVICE_DOES_NOT_EXIST, 55},      // ERROR_DEV_NOT_EXIST
      {STATUS_CANCELLED, 995},                 // ERROR_OPERATION_ABORTED
      {STATUS_FILE_CLOSED, 6},                 // ERROR_INVALID_HANDLE
      {STATUS_INVALID_DEVICE_STATE, 5023},     // ERROR_INVALID_STATE
      {STATUS_NOT_FOUND, 1168},                // ERROR_NOT_FOUND
      {STATUS_DEVICE_REMOVED, 1617},           // ERROR_DEVICE_REMOVED
      {STATUS_DEVICE_BUSY, 170},               // ERROR_BUSY
      {STATUS_PIPE_DISCONNECTED, 233},         // ERROR_PIPE_NOT_CONNECTED
      {STATUS_PIPE_CLOSING, 232},              // ERROR_NO_DATA
      {STATUS_PIPE_CONNECTED, 535},            // ERROR_PIPE_CONNECTED
      {STATUS_PIPE_LISTENING, 536},            // ERROR_PIPE_LISTENING
      {STATUS_PIPE_BROKEN, 109},               // ERROR_BROKEN_PIPE
  };
  // Several statuses share an error, so the result can't be mapped back: 2 may mean
  // STATUS_NO_SUCH_DEVICE or STATUS_OBJECT_NAME_NOT_FOUND.
  for (const Mapping& m : kMappings) {
    if (m.status == status) return m.error;
  }
  return 317;  // ERROR_MR_MID_NOT_FOUND: no Win32 text for that status
}

}  // namespace platform::user_io

namespace platform::io::detail {

void complete_user_request(PIRP irp) {
  using platform::user_io::Request;
  auto* r = static_cast<Request*>(irp->IoManager);
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG_PTR information = irp->IoStatus.Information;
  if (r->copy_back && !platform::user_io::NtError(status)) {
    // With a 16-octet user buffer, a reported 20 would overrun it, so the process stops before
    // copying.
    if (information > r->user_length) {
      platform::user_io::BugCheck("a driver reported more octets than the caller's buffer holds");
    }
    if (information) std::memcpy(r->user_buffer, irp->AssociatedIrp.SystemBuffer, information);
  }
  if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, platform::user_io::kSystemBufferTag);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  platform::user_io::File* file = r->file;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    std::erase(file->requests, r);
  }
  r->done(status, information);
  // Drops whatever the callback holds now, as a canceller may keep the Request alive a little
  // longer.
  r->done = nullptr;
  // Signalled after done, so a thread woken by the event finds the callback's results in place.
  KeSetEvent(&file->object.Event, IO_NO_INCREMENT, FALSE);
  platform::user_io::g_requests.fetch_sub(1);
  platform::user_io::ReleaseRequest(r);
  // Last, because this may delete the file, whose lock and event are used above.
  platform::user_io::Release(file);
}

}  // namespace platform::io::detail
