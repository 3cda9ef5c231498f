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
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
};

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

HANDLE CreateEventW(LPVOID, BOOL manual_reset, BOOL initial_state, const char16_t*) {
  return platform::create_handle(new EventObject(manual_reset != 0, initial_state != 0));
}

BOOL SetEvent(HANDLE event) {
  Ref<EventObject> e(event);
  if (!e) return 0;
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  e->header.SignalState = 1;
  platform::detail::wake_waiters_locked(&e->header);
  return 1;
}

BOOL ResetEvent(HANDLE event) {
  Ref<EventObject> e(event);
  if (!e) return 0;
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  e->header.SignalState = 0;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return WaitForMultipleObjects(1, &handle, 0, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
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
  }
  for (DWORD i = 0; i < taken + (taken < count && objects[taken] ? 1 : 0); ++i) objects[i]->release();
  return result;
}

void Sleep(DWORD milliseconds) { platform::detail::wait_for_objects(nullptr, 0, false, Timeout(milliseconds)); }

HANDLE CreateThread(LPVOID, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD, LPDWORD thread_id) {
  auto* thread = new ThreadObject;
  thread->start = start;
  thread->parameter = parameter;
  thread->add_ref();  // the running thread's reference
  HANDLE handle = platform::create_handle(thread);
  platform::detail::ThreadStart s{
      [](void* t) {
        auto* self = static_cast<ThreadObject*>(t);
        self->exit_code.store(self->start(self->parameter));
      },
      thread, &thread->header, [](void* t) { static_cast<ThreadObject*>(t)->release(); }, thread, "user thread"};
  if (!platform::detail::start_platform_thread(s)) {
    platform::close_handle(handle);
    thread->release();
    return nullptr;
  }
  if (thread_id) *thread_id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(handle));
  return handle;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Ref<ThreadObject> t(thread);
  if (!t) return 0;
  // The code is stored before the thread object is signalled.
  *exit_code = platform::detail::header_signalled(&t->header) ? t->exit_code.load() : STILL_ACTIVE;
  return 1;
}

BOOL CloseHandle(HANDLE handle) { return platform::close_handle(handle) ? 1 : 0; }

DWORD GetTickCount() { return static_cast<DWORD>(platform::now_ns() / platform::kNsPerMs); }
