// Internals shared by the kernel and user-mode objects: the one dispatcher
// lock, the wait machinery and the count of runnable platform threads.
#pragma once

#include <mutex>
#include <optional>

#include "platform/kernel/ke.h"
#include "platform/kernel/spin_lock.h"

namespace platform::detail {

enum ObjectType : LONG {
  kNotificationEvent = 1,
  kSynchronizationEvent = 2,
  kSemaphore = 3,
  kThread = 4,
  kNotificationTimer = 5,
  kSynchronizationTimer = 6,
};

// The one lock of every waitable object. Wakes decided under it reach the
// woken threads once it is released, so that a woken thread never runs into
// the lock its waker still holds (on one core that costs two more switches).
// A spin lock (platform/kernel/spin_lock.h): it is held only for a few list
// and table operations, never across a wait, a DPC or a callback.
class DispatcherLock {
 public:
  void lock() { lock_.lock(); }
  void unlock();
  bool try_lock() { return lock_.try_lock(); }

 private:
  SpinLock lock_;
};

DispatcherLock& dispatcher_lock();

void init_header(DISPATCHER_HEADER* header, ObjectType type, LONG state);
// With the lock held: the object became signalled; wake its waiters.
void wake_waiters_locked(DISPATCHER_HEADER* header);

// Waits on up to 64 objects. timeout_ns: relative, nullopt for none.
// Returns STATUS_WAIT_0 + i (any), STATUS_SUCCESS (all) or STATUS_TIMEOUT.
NTSTATUS wait_for_objects(DISPATCHER_HEADER* const* objects, ULONG count, bool wait_all,
                          std::optional<int64_t> timeout_ns);

// Without waiting: the status a wait would return at once if the objects
// already satisfy it (consuming them as it does), or nullopt.
std::optional<NTSTATUS> try_wait_for_objects(DISPATCHER_HEADER* const* objects, ULONG count, bool wait_all);

// Converts a kernel timeout (100-ns units, negative relative, positive
// absolute system time) to a relative ns delay; nullopt for none.
std::optional<int64_t> relative_timeout(const LARGE_INTEGER* timeout);
// 100-ns system time of clock time 0.
LONGLONG system_time_base();

// A platform thread: counted as runnable except while it waits.
struct ThreadStart {
  void (*routine)(void*);
  void* context;
  DISPATCHER_HEADER* exit_object;  // signalled when the thread ends
  void (*on_exit)(void* context);  // after the signal, outside the lock; may be null
  void* exit_context;
  const char* name;
};
// Counts the thread as runnable at once and starts it.
bool start_platform_thread(const ThreadStart& start);
bool on_platform_thread();
// Thrown by PsTerminateSystemThread to end the thread routine.
struct ThreadExit {};
// Asks the platform thread whose exit object this is to end (its process
// ended): its current or next platform wait throws ThreadExit. False when no
// such thread runs.
bool request_thread_exit(DISPATCHER_HEADER* exit_object);
// The exit object of the calling platform thread (null on other threads).
DISPATCHER_HEADER* current_thread_object();
bool header_signalled(DISPATCHER_HEADER* header);
bool timer_inserted(KTIMER* timer);

// Timers.
void set_timer(KTIMER* timer, int64_t deadline_ns, LONG period_ms, PKDPC dpc);
bool cancel_timer(KTIMER* timer);
bool insert_dpc(PKDPC dpc, PVOID a1, PVOID a2);
bool remove_dpc(PKDPC dpc);
void flush_dpcs();

KIRQL& current_irql();

}  // namespace platform::detail
