/*
 * Builds the user-mode events, mutexes, threads and waits on the kernel model's dispatcher. Each
 * object carries a dispatcher header, which waits examine and which is signalled under the
 * dispatcher lock. Named objects are also listed in a map of plain pointers, so a lookup must win
 * a reference under the namespace lock before it may use what it found. Calls on a handle
 * reference the object while they work and check the access the handle was granted. Failures are
 * reported through a last-error value kept per thread.
 */
#include "platform/win32/sync.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/exceptions.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"

namespace {

using platform::detail::dispatcher_lock;
using platform::win32::GenericMapping;
using platform::win32::Security;

// SYNCHRONIZE comes only with the third mask and the full one, so a handle opened for generic read
// or write alone cannot be waited on.
constexpr GenericMapping kEventMapping{READ_CONTROL | EVENT_QUERY_STATE, READ_CONTROL | EVENT_MODIFY_STATE,
                                       READ_CONTROL | SYNCHRONIZE, EVENT_ALL_ACCESS};
constexpr GenericMapping kMutexMapping{READ_CONTROL | MUTANT_QUERY_STATE, READ_CONTROL,
                                       READ_CONTROL | SYNCHRONIZE, MUTEX_ALL_ACCESS};
// CreateThread uses only the full mask: the creator's handle carries every right.
constexpr GenericMapping kThreadMapping{READ_CONTROL | 0x48, READ_CONTROL | 0x37, READ_CONTROL | SYNCHRONIZE,
                                        0x1FFFFF};

// Lets the wait functions reach the header of any object type through wait_header(), without
// knowing the type.
class Waitable : public platform::PlatformObject {
 public:
  DISPATCHER_HEADER* wait_header() override { return &header; }
  DISPATCHER_HEADER header;
};

// A named object's name and descriptor; unnamed ones have neither.
class Named : public Waitable {
 public:
  ~Named() override;
  std::wstring key;  // namespace key, empty when unnamed
  Security security;
};

class EventObject : public Named {
 public:
  // A notification event stays signalled until ResetEvent; a synchronization event is reset by the
  // wait it satisfies.
  EventObject(bool manual, bool initial) {
    platform::detail::init_header(&header,
                                  manual ? platform::detail::kNotificationEvent
                                         : platform::detail::kSynchronizationEvent,
                                  initial ? 1 : 0);
  }
  const char16_t* type_name() const override { return u"Event"; }
};

// A mutex as a synchronization event: a wait takes it, ReleaseMutex gives it
// back. Ownership is not tracked per thread (the system's code only uses the
// name to exclude a second instance).
class MutexObject : public Named {
 public:
  // An owned mutex starts unsignalled, as if a wait had already taken it; ReleaseMutex must signal
  // it before a wait can succeed.
  explicit MutexObject(bool owned) {
    platform::detail::init_header(&header, platform::detail::kSynchronizationEvent, owned ? 0 : 1);
  }
  const char16_t* type_name() const override { return u"Mutant"; }
};

class ThreadObject : public Waitable {
 public:
  ThreadObject() { platform::detail::init_header(&header, platform::detail::kThread, 0); }
  const char16_t* type_name() const override { return u"Thread"; }
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  DWORD id = 0;
  // Written by the thread itself when its start routine returns, and read by other threads through
  // GetExitCodeThread.
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::shared_ptr<platform::win32::Process> process;
};

// The object namespace: names to live objects (an object leaves it when its
// last handle closes).
struct Namespace {
  // Guards the map. Its pointers hold no reference: an object takes itself out in its destructor.
  std::mutex lock;
  std::map<std::wstring, Named*> objects;
};

Namespace& names() {
  // Never destroyed, so named objects that die late in the program's exit can still take the lock.
  static Namespace* n = new Namespace;
  return *n;
}

// The entry is erased only if it still points here. Once the last reference is gone, CreateNamed
// may already have put a new object under the same key, and that entry must survive.
Named::~Named() {
  if (key.empty()) return;
  std::lock_guard<std::mutex> guard(names().lock);
  auto it = names().objects.find(key);
  if (it != names().objects.end() && it->second == this) names().objects.erase(it);
}

// The prefix keeps global and per-session names apart. In session 1, "Foo" and "Local\Foo" both
// become "S1:Foo", while "Global\Foo" becomes "G:Foo" in every session.
std::wstring NamespaceKey(LPCWSTR name) {
  std::wstring n(name);
  if (n.starts_with(L"Global\\")) return L"G:" + n.substr(7);
  const DWORD session = platform::win32::current_process().token().session;
  if (n.starts_with(L"Local\\")) n = n.substr(6);
  return L"S" + std::to_wstring(session) + L":" + n;
}

// Starts at 4 because GetCurrentThreadId takes 0 to mean that the thread has no id yet.
std::atomic<DWORD> next_thread_id{4};
platform::ThreadLocal<DWORD> current_thread_id;
platform::ThreadLocal<DWORD> last_error;

DWORD NewThreadId() { return next_thread_id.fetch_add(4); }

// The object of a handle, referenced for the duration of a call, when the
// handle carries the access the call needs.
template <typename T>
class Ref {
 public:
  Ref(HANDLE handle, DWORD needed)
      : object_(platform::reference_handle(handle, &granted_)), typed_(dynamic_cast<T*>(object_)) {
    // All the needed bits must be granted. A need of 0 accepts any handle to an object of the
    // right type.
    if (typed_ && (granted_ & needed) != needed) {
      typed_ = nullptr;
      denied_ = true;
    }
  }
  ~Ref() {
    // Releases object_ and not typed_, which is null after a wrong type or a denied access
    // although the reference is still held.
    if (object_) object_->release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return typed_; }
  explicit operator bool() const { return typed_ != nullptr; }
  // Sets the error of a failed call: access denied or not such a handle.
  void fail() const { SetLastError(denied_ ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE); }

 private:
  // Must stay declared before object_: members are initialised in this order, so the zero is
  // written first and reference_handle then stores the mask. The other way round, the zero would
  // wipe it.
  ACCESS_MASK granted_ = 0;
  platform::PlatformObject* object_;
  T* typed_;
  bool denied_ = false;
};

// No value means no deadline. The milliseconds are widened before the multiplication, since even
// 5000 ms in nanoseconds exceeds 32 bits.
std::optional<int64_t> Timeout(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return static_cast<int64_t>(milliseconds) * platform::kNsPerMs;
}

// A small non-negative status is the index of the object that ended the wait and is passed on: 2
// stands for the third handle. Any status besides these and the timeout is a failure.
DWORD ToWaitResult(NTSTATUS status) {
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status >= 0 && status < static_cast<NTSTATUS>(MAXIMUM_WAIT_OBJECTS)) return static_cast<DWORD>(status);
  return WAIT_FAILED;
}

// Create or open by name. make() builds a new object; an existing one of the
// same type is opened with `access` (ERROR_ALREADY_EXISTS), another type fails.
template <typename T, typename Make>
HANDLE CreateNamed(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD access, const GenericMapping& mapping,
                   Make make) {
  // The descriptor is examined before the name, so a bad one fails the call even for an unnamed
  // object or a name that already exists.
  const auto& token = platform::win32::current_process().token();
  Security security = Security::Default(token);
  if (attributes && attributes->lpSecurityDescriptor) {
    const Security* given = platform::win32::security_of(attributes->lpSecurityDescriptor);
    if (given == nullptr) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return nullptr;
    }
    security = *given;
  }
  // An unnamed object never enters the namespace; its key stays empty, which its destructor
  // checks.
  if (name == nullptr || name[0] == 0) {
    T* object = make();
    SetLastError(ERROR_SUCCESS);
    return platform::create_handle(object, platform::win32::map_generic(access, mapping));
  }
  // Any program may make events and mutexes in the global namespace (the
  // privilege for global objects covers sections and links only); the
  // descriptor decides who opens them.
  const std::wstring key = NamespaceKey(name);
  // Held from the lookup through the insertion of a new object, so two callers creating the same
  // name cannot both miss it and make two.
  std::unique_lock<std::mutex> guard(names().lock);
  auto it = names().objects.find(key);
  // try_add_ref fails for an object whose last reference is gone but whose destructor has not yet
  // removed the entry. Such a name counts as free.
  if (it != names().objects.end() && it->second->try_add_ref()) {
    Named* found = it->second;
    guard.unlock();  // a release below may be the last, whose destructor takes the lock
    auto* existing = dynamic_cast<T*>(found);
    if (existing == nullptr) {
      found->release();
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    DWORD granted = 0;
    // The descriptor of the existing object decides; the one passed by this caller is not applied
    // to it.
    if (!platform::win32::access_check(existing->security, token, access, mapping, &granted)) {
      existing->release();
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // No release follows: the reference won by try_add_ref stays with the handle.
    HANDLE h = platform::create_handle(existing, granted);
    // The call succeeds with this error set, which is how a caller learns that it did not create
    // the object.
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  T* object = make();
  object->key = key;
  object->security = std::move(security);
  // Assigns rather than inserts, to replace the entry a dying object may have left behind.
  names().objects[key] = object;
  SetLastError(ERROR_SUCCESS);
  return platform::create_handle(object, platform::win32::map_generic(access, mapping));
}

template <typename T>
HANDLE OpenNamed(DWORD desired_access, LPCWSTR name, const GenericMapping& mapping) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::wstring key = NamespaceKey(name);
  std::unique_lock<std::mutex> guard(names().lock);
  auto it = names().objects.find(key);
  // A dying object is reported as not found, just like a missing name.
  if (it == names().objects.end() || !it->second->try_add_ref()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  Named* found = it->second;
  // Unlocked before any release below: if that one is the last, the destructor takes this same
  // lock.
  guard.unlock();
  auto* object = dynamic_cast<T*>(found);
  if (object == nullptr) {
    found->release();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD granted = 0;
  if (!platform::win32::access_check(object->security, platform::win32::current_process().token(), desired_access,
                                     mapping, &granted)) {
    object->release();
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return platform::create_handle(object, granted);
}

// Changes the state and wakes the waiters in one step under the dispatcher lock, so a wait cannot
// slip in between. State 0 only clears the signal and wakes nobody.
bool Signal(DISPATCHER_HEADER* header, LONG state) {
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  header->SignalState = state;
  if (state) platform::detail::wake_waiters_locked(header);
  return true;
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  // The new object is built only when the name is not in use, so an existing event keeps its type
  // and state whatever the caller asked for.
  return CreateNamed<EventObject>(attributes, name, EVENT_ALL_ACCESS, kEventMapping,
                                  [&] { return new EventObject(manual_reset != 0, initial_state != 0); });
}

HANDLE WINAPI OpenEventW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenNamed<EventObject>(desired_access, name, kEventMapping);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name) {
  // initial_owner likewise counts only for a new mutex. With ERROR_ALREADY_EXISTS the caller does
  // not hold it and has to wait for it.
  HANDLE h = CreateNamed<MutexObject>(attributes, name, MUTEX_ALL_ACCESS, kMutexMapping,
                                      [&] { return new MutexObject(initial_owner != 0); });
  return h;
}

HANDLE WINAPI OpenMutexW(DWORD desired_access, BOOL, LPCWSTR name) {
  return OpenNamed<MutexObject>(desired_access, name, kMutexMapping);
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
  // Needs no particular right, only a handle to a mutex.
  Ref<MutexObject> m(mutex, 0);
  if (!m) {
    m.fail();
    return 0;
  }
  std::lock_guard<platform::detail::DispatcherLock> guard(dispatcher_lock());
  // A signalled mutex is held by nobody, so there is nothing to give back. Test and change share
  // one hold of the lock, so of two simultaneous releases only one succeeds.
  if (m->header.SignalState != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return 0;
  }
  m->header.SignalState = 1;
  platform::detail::wake_waiters_locked(&m->header);
  return 1;
}

BOOL WINAPI SetEvent(HANDLE event) {
  Ref<EventObject> e(event, EVENT_MODIFY_STATE);
  if (!e) {
    e.fail();
    return 0;
  }
  return Signal(&e->header, 1);
}

BOOL WINAPI ResetEvent(HANDLE event) {
  Ref<EventObject> e(event, EVENT_MODIFY_STATE);
  if (!e) {
    e.fail();
    return 0;
  }
  return Signal(&e->header, 0);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return WaitForMultipleObjects(1, &handle, 0, milliseconds); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  // The upper limit is also the size of the stack arrays below.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Most waits find an object signalled: that needs no reference of the
  // objects, which the table keeps alive while it is looked at.
  struct Look {
    DWORD count;
    bool wait_all;
    std::optional<NTSTATUS> status;
  } look{count, wait_all != 0, std::nullopt};
  // The fast path. status stays empty when the callback meets a bad handle, lacks access, or gets
  // no result from try_wait_for_objects; the call then goes on to the full path.
  platform::with_handles(
      handles, count,
      [](platform::PlatformObject* const* found, const ACCESS_MASK* access, void* context) {
        auto* l = static_cast<Look*>(context);
        DISPATCHER_HEADER* h[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < l->count; ++i) {
          h[i] = found[i] ? found[i]->wait_header() : nullptr;
          if (h[i] == nullptr || (access[i] & SYNCHRONIZE) == 0) return;  // the full path says why
        }
        l->status = platform::detail::try_wait_for_objects(h, l->count, l->wait_all);
      },
      &look);
  if (look.status) return ToWaitResult(*look.status);
  platform::PlatformObject* objects[MAXIMUM_WAIT_OBJECTS];
  ACCESS_MASK granted[MAXIMUM_WAIT_OBJECTS];
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  // These references last for the whole wait, so closing a handle on another thread cannot destroy
  // a header that is being waited on.
  platform::reference_handles(handles, count, objects, granted);
  // Drops the references on every way out. Handles that did not resolve left a null entry, which
  // is skipped.
  struct Release {
    platform::PlatformObject** objects;
    DWORD n;
    ~Release() {
      for (DWORD i = 0; i < n; ++i) {
        if (objects[i]) objects[i]->release();
      }
    }
  } release{objects, count};
  DWORD taken = 0;
  DWORD result = WAIT_FAILED;
  DWORD error = ERROR_INVALID_HANDLE;
  // Stops at the first unusable handle, whose fault sets the error. With a good handle, a bad one
  // and one lacking SYNCHRONIZE, taken ends at 1 and the error is ERROR_INVALID_HANDLE.
  for (; taken < count; ++taken) {
    DISPATCHER_HEADER* header = objects[taken] ? objects[taken]->wait_header() : nullptr;
    if (header == nullptr) break;
    if ((granted[taken] & SYNCHRONIZE) == 0) {
      error = ERROR_ACCESS_DENIED;
      break;
    }
    headers[taken] = header;
  }
  if (taken == count) {
    result = ToWaitResult(platform::detail::wait_for_objects(headers, count, wait_all != 0, Timeout(milliseconds)));
  } else {
    SetLastError(error);
  }
  return result;
}

// Waits on no objects, so only the timeout can end it; with INFINITE there is none.
void WINAPI Sleep(DWORD milliseconds) { platform::detail::wait_for_objects(nullptr, 0, false, Timeout(milliseconds)); }

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                           LPDWORD thread_id) {
  // The object has two holders, the returned handle and the running thread, so the handle may be
  // closed while the thread runs and the thread may end while the handle is open.
  auto* thread = new ThreadObject;
  thread->start = start;
  thread->parameter = parameter;
  thread->id = NewThreadId();
  thread->process = platform::win32::current_process_ref();
  thread->add_ref();  // the running thread's reference
  HANDLE handle = platform::create_handle(thread, kThreadMapping.all);
  // Made before the start and cancelled below if the start fails; the two calls must stay paired.
  if (thread->process) platform::win32::detail::reserve_thread(*thread->process);
  platform::detail::ThreadStart s{
      [](void* t) {
        auto* self = static_cast<ThreadObject*>(t);
        *current_thread_id = self->id;
        platform::win32::detail::ThreadScope scope(self->process, &self->header);
        platform::win32::detail::enter_code(reinterpret_cast<const void*>(self->start));
        // The returned value must be stored before the header is signalled, because
        // GetExitCodeThread trusts the code once it sees the signal.
        self->exit_code.store(self->start(self->parameter));
      },
      thread, &thread->header,
      [](void* t) {
        auto* self = static_cast<ThreadObject*>(t);
        // Lets go of the process here, so a thread handle left open does not keep the process
        // object alive.
        self->process.reset();
        self->release();
      },
      thread, "user thread"};
  // Undoes everything in turn: the reservation while thread->process can still be read, then the
  // handle's reference and the one meant for the running thread, which frees the object.
  if (!platform::detail::start_platform_thread(s)) {
    if (thread->process) platform::win32::detail::cancel_thread_reservation(*thread->process);
    platform::close_handle(handle);
    thread->release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The handle's reference keeps the object valid here even if the thread has already finished.
  if (thread_id) *thread_id = thread->id;
  return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Ref<ThreadObject> t(thread, 0);
  if (!t) {
    t.fail();
    return 0;
  }
  // The code is stored before the thread object is signalled.
  *exit_code = platform::detail::header_signalled(&t->header) ? t->exit_code.load() : STILL_ACTIVE;
  return 1;
}

void platform::win32::set_next_thread_id(DWORD id) { next_thread_id.store(id); }

DWORD WINAPI GetCurrentThreadId() {
  // A thread that did not come from CreateThread has no id at first; it gets one on its first call
  // and keeps it.
  DWORD& id = *current_thread_id;
  if (id == 0) id = NewThreadId();
  return id;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  if (platform::close_handle(handle)) return 1;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

// Cut to 32 bits, so it wraps to 0 after about 49.7 days. Unsigned subtraction still gives the
// right interval: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(platform::now_ns() / platform::kNsPerMs); }

DWORD WINAPI GetLastError() { return *last_error; }

void WINAPI SetLastError(DWORD code) { *last_error = code; }

// InterlockedIncrement, InterlockedDecrement, InterlockedExchange and
// InterlockedCompareExchange are the kernel model's (platform/kernel/ke.cc):
// one definition serves both sides.
LONG64 WINAPI InterlockedExchange64(LONG64 volatile* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG64 WINAPI InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand) {
  // On a mismatch the builtin writes the value it found into comparand, and on a match comparand
  // already equals it, so returning comparand gives the old value either way. With 5 expected, a
  // destination of 5 is replaced and 5 returned; a 7 is left alone and returned.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// A null Ptr means free, the same state SRWLOCK_INIT gives.
void WINAPI InitializeSRWLock(PSRWLOCK lock) { __atomic_store_n(&lock->Ptr, nullptr, __ATOMIC_RELEASE); }

// A spin lock: held only for a few table operations, never across a wait.
void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) {
  // Any non-null value would do as the mark. It does not tell who holds the lock, so a thread that
  // acquires it twice spins forever.
  void* const held = reinterpret_cast<void*>(1);
  while (__atomic_exchange_n(&lock->Ptr, held, __ATOMIC_ACQUIRE) != nullptr) std::this_thread::yield();
}

// The release store pairs with the acquiring exchange, so the next holder sees all that was
// written under the lock.
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) { __atomic_store_n(&lock->Ptr, nullptr, __ATOMIC_RELEASE); }
