#include "platform/win32/sync.h"

#include <atomic>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/kernel/status.h"

namespace {

using platform::detail::dispatcher_lock;

class Waitable : public platform::PlatformObject {
 public:
  DISPATCHER_HEADER header;
};

class EventObject : public Waitable {
 public:
  EventObject(bool manual, bool initial) {
    platform::detail::init_header(&header,
                                  manual ? platform::detail::kNotificationEvent
                                         : platform::detail::kSynchronizationEvent,
                                  initial ? 1 : 0);
  }
};

class ThreadObject : public Waitable {
 public:
  ThreadObject() { platform::detail::init_header(&header, platform::detail::kThread, 0); }
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  DWORD id = 0;
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
};

std::atomic<DWORD> next_thread_id{4};
thread_local DWORD current_thread_id = 0;
thread_local DWORD last_error = 0;

DWORD NewThreadId() { return next_thread_id.fetch_add(4); }

// The object of a handle, referenced for the duration of a call.
template <typename T>
class Ref {
 public:
  explicit Ref(HANDLE handle) : object_(platform::reference_handle(handle)), typed_(dynamic_cast<T*>(object_)) {}
  ~Ref() {
    if (object_) object_->release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return typed_; }
  explicit operator bool() const { return typed_ != nullptr; }

 private:
  platform::PlatformObject* object_;
  T* typed_;
};

std::optional<int64_t> Timeout(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return static_cast<int64_t>(milliseconds) * platform::kNsPerMs;
}

DWORD ToWaitResult(NTSTATUS status) {
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status >= 0 && status < static_cast<NTSTATUS>(MAXIMUM_WAIT_OBJECTS)) return static_cast<DWORD>(status);
  return WAIT_FAILED;
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  return platform::create_handle(new EventObject(manual_reset != 0, initial_state != 0));
}

BOOL WINAPI SetEvent(HANDLE event) {
  Ref<EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  e->header.SignalState = 1;
  platform::detail::wake_waiters_locked(&e->header);
  return 1;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  Ref<EventObject> e(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  e->header.SignalState = 0;
  return 1;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return WaitForMultipleObjects(1, &handle, 0, milliseconds); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  platform::PlatformObject* objects[MAXIMUM_WAIT_OBJECTS];
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  DWORD taken = 0;
  DWORD result = WAIT_FAILED;
  for (; taken < count; ++taken) {
    objects[taken] = platform::reference_handle(handles[taken]);
    auto* w = dynamic_cast<Waitable*>(objects[taken]);
    if (w == nullptr) break;
    headers[taken] = &w->header;
  }
  if (taken == count) {
    result = ToWaitResult(platform::detail::wait_for_objects(headers, count, wait_all != 0, Timeout(milliseconds)));
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  for (DWORD i = 0; i < taken + (taken < count && objects[taken] ? 1 : 0); ++i) objects[i]->release();
  return result;
}

void WINAPI Sleep(DWORD milliseconds) { platform::detail::wait_for_objects(nullptr, 0, false, Timeout(milliseconds)); }

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                           LPDWORD thread_id) {
  auto* thread = new ThreadObject;
  thread->start = start;
  thread->parameter = parameter;
  thread->id = NewThreadId();
  thread->add_ref();  // the running thread's reference
  HANDLE handle = platform::create_handle(thread);
  platform::detail::ThreadStart s{
      [](void* t) {
        auto* self = static_cast<ThreadObject*>(t);
        current_thread_id = self->id;
        self->exit_code.store(self->start(self->parameter));
      },
      thread, &thread->header, [](void* t) { static_cast<ThreadObject*>(t)->release(); }, thread, "user thread"};
  if (!platform::detail::start_platform_thread(s)) {
    platform::close_handle(handle);
    thread->release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id) *thread_id = thread->id;
  return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Ref<ThreadObject> t(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The code is stored before the thread object is signalled.
  *exit_code = platform::detail::header_signalled(&t->header) ? t->exit_code.load() : STILL_ACTIVE;
  return 1;
}

DWORD WINAPI GetCurrentThreadId() {
  if (current_thread_id == 0) current_thread_id = NewThreadId();
  return current_thread_id;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  if (platform::close_handle(handle)) return 1;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(platform::now_ns() / platform::kNsPerMs); }

DWORD WINAPI GetLastError() { return last_error; }

void WINAPI SetLastError(DWORD code) { last_error = code; }
