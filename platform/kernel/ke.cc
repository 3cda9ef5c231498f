/*
 * Implements events, semaphores, timers, DPC calls, spin locks, run-down references, system
 * threads and shared/exclusive resources in user mode. Waitable objects carry a DISPATCHER_HEADER:
 * setters change its SignalState under the dispatcher lock and then wake the waiters, while waits
 * check the interrupt level first and go on to wait_for_objects. Spin locks and run-down counts
 * work on atomics instead, and a resource joins a spin lock for its state with two events as gates
 * for blocked threads. Clock readings and timer due times come from platform::now_ns(). An object
 * has to be initialized before its first use, and the blocking acquires need a level below
 * DISPATCH_LEVEL if they may have to wait.
 */
#include "platform/kernel/ke.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread_local.h"

using platform::detail::dispatcher_lock;

namespace {

using Guard = std::lock_guard<platform::detail::DispatcherLock>;

// The store and the wake-up share one hold of the dispatcher lock, so no other holder of the lock
// can see the new state before the waiters have been handled.
LONG SetState(DISPATCHER_HEADER* header, LONG state) {
  Guard guard(dispatcher_lock());
  const LONG previous = header->SignalState;
  header->SignalState = state;
  if (state > 0) platform::detail::wake_waiters_locked(header);
  return previous;
}

// A null timeout counts as an unbounded wait, so at DISPATCH_LEVEL it aborts just as a nonzero one
// does. This also catches a thread that blocks while it holds a spin lock taken with
// KeAcquireSpinLock.
void CheckWaitIrql(const LARGE_INTEGER* timeout) {
  // Only a zero timeout may be used above APC level.
  if (platform::detail::current_irql() >= DISPATCH_LEVEL && !(timeout && timeout->QuadPart == 0)) {
    std::fprintf(stderr, "kernel: wait at DISPATCH_LEVEL\n");
    std::abort();
  }
}

// A system thread's object: the waitable KTHREAD and its references.
class SystemThread : public platform::PlatformObject {
 public:
  SystemThread() { platform::detail::init_header(&thread.Header, platform::detail::kThread, 0); }
  PVOID body() override { return &thread; }
  DISPATCHER_HEADER* wait_header() override { return &thread.Header; }
  ~SystemThread() override;
  KTHREAD thread;
  std::string name;
};

// Process-wide settings under one lock: a one-shot failure for PsCreateSystemThread and the last
// timer resolution asked for. The name of the next thread is kept apart, in t_next_name.
struct ThreadNames {
  std::mutex lock;
  bool fail_next_create = false;
  ULONG resolution = 0;
};

// The object is never deleted, so threads still running while static objects are destroyed at exit
// can go on using it.
ThreadNames& Names() {
  static ThreadNames* names = new ThreadNames;
  return *names;
}

// Set by name_next_thread and cleared by the PsCreateSystemThread call that uses it, so a name
// serves one thread only.
platform::ThreadLocal<std::string> t_next_name;

}  // namespace

SystemThread::~SystemThread() { platform::forget_body(&thread); }

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  platform::detail::init_header(&event->Header,
                                type == NotificationEvent ? platform::detail::kNotificationEvent
                                                          : platform::detail::kSynchronizationEvent,
                                state ? 1 : 0);
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) { return SetState(&event->Header, 1); }

void KeClearEvent(PKEVENT event) {
  Guard guard(dispatcher_lock());
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PKEVENT event) {
  Guard guard(dispatcher_lock());
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PKEVENT event) {
  Guard guard(dispatcher_lock());
  return event->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit) {
  platform::detail::init_header(&semaphore->Header, platform::detail::kSemaphore, count);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  Guard guard(dispatcher_lock());
  const LONG previous = semaphore->Header.SignalState;
  // The count stops at Limit: with a count of 3, a limit of 4 and an adjustment of 2 it becomes 4,
  // and the call returns 3.
  semaphore->Header.SignalState =
      previous + adjustment > semaphore->Limit ? semaphore->Limit : previous + adjustment;
  platform::detail::wake_waiters_locked(&semaphore->Header);
  return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  CheckWaitIrql(timeout);
  // The cast requires the object to begin with its DISPATCHER_HEADER; the pointer's type is not
  // checked.
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  return platform::detail::wait_for_objects(&header, 1, false, platform::detail::relative_timeout(timeout));
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
  CheckWaitIrql(timeout);
  return platform::detail::wait_for_objects(reinterpret_cast<DISPATCHER_HEADER* const*>(objects), count,
                                            wait_type == WaitAll, platform::detail::relative_timeout(timeout));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  CheckWaitIrql(interval);
  auto delay = platform::detail::relative_timeout(interval);
  // With no objects to wait for, the timeout is the normal end of the delay, hence STATUS_TIMEOUT
  // is turned into success below. A null interval is passed on as a delay of 0, not as a wait
  // without a timeout.
  const NTSTATUS status = platform::detail::wait_for_objects(nullptr, 0, false, delay ? *delay : 0);
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->DpcListEntry = {nullptr, nullptr};
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  dpc->Inserted = FALSE;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
  return platform::detail::insert_dpc(dpc, argument1, argument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) { return platform::detail::remove_dpc(dpc) ? TRUE : FALSE; }

void KeFlushQueuedDpcs() { platform::detail::flush_dpcs(); }

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  platform::detail::init_header(&timer->Header,
                                type == NotificationTimer ? platform::detail::kNotificationTimer
                                                          : platform::detail::kSynchronizationTimer,
                                0);
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->EventId = 0;
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  // Asked before set_timer, which arms the timer anew and would hide whether it had been pending.
  const bool was_set = platform::detail::timer_inserted(timer);
  // The result is in nanoseconds, as it is added to now_ns(): a due time of -10,000 (1 ms in
  // 100-ns units) gives 1,000,000.
  const int64_t delay = *platform::detail::relative_timeout(&due_time);
  platform::detail::set_timer(timer, platform::now_ns() + delay, period_ms, dpc);
  return was_set ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) { return KeSetTimerEx(timer, due_time, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) { return platform::detail::cancel_timer(timer) ? TRUE : FALSE; }

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  Guard guard(dispatcher_lock());
  return timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// Only records the request, for requested_timer_resolution() to report. Setting 10,000 stores and
// returns 10,000; a call with set_resolution FALSE stores 0 and returns the default of 156250.
ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution) {
  constexpr ULONG kDefaultResolution = 156250;  // 15.625 ms
  ThreadNames& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  n.resolution = set_resolution ? desired_time : 0;
  return set_resolution && desired_time ? desired_time : kDefaultResolution;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->Held.store(0, std::memory_order_relaxed); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  // The exchange takes the lock and the inner loop merely reads, so waiting threads do not keep
  // writing to the shared cache line. The acquire order pairs with the release store that frees
  // the lock. The lock is not recursive: a holder that asks again spins forever.
  while (lock->Held.exchange(1, std::memory_order_acquire) != 0) {
    while (lock->Held.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
  }
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  uint32_t expected = 0;
  return lock->Held.compare_exchange_strong(expected, 1, std::memory_order_acquire) ? TRUE : FALSE;
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { lock->Held.store(0, std::memory_order_release); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) { *old_irql = KeAcquireSpinLockRaiseToDpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old;
  // The level goes up before the lock is taken and KeReleaseSpinLock lowers it after the lock is
  // free, so the lock is never held at the lower level.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeAcquireSpinLockAtDpcLevel(lock);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(new_irql);
}

KIRQL KeGetCurrentIrql() { return platform::detail::current_irql(); }

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  *old_irql = platform::detail::current_irql();
  // The level is never reduced here; a request below the current one changes nothing, and
  // *old_irql still gets the level to restore.
  if (new_irql > *old_irql) platform::detail::current_irql() = new_irql;
}

void KeLowerIrql(KIRQL new_irql) { platform::detail::current_irql() = new_irql; }

LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into comparand; on a match comparand
  // already equals it. Either way the return value is the old content: with 5 stored and a
  // comparand of 3, nothing is written and 5 comes back.
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  // Read before the insertion, after which head->Flink would be the new entry. Null tells the
  // caller that the list was empty.
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  KeReleaseSpinLock(lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
  InsertTailList(head, entry);
  KeReleaseSpinLock(lock, old);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  KeReleaseSpinLock(lock, old);
  return entry;
}

namespace {
// The lowest bit marks the run-down and holders count in steps of 2, so one atomic word carries
// both. Two holders during a run-down make 2 * 2 + 1 = 5.
constexpr ULONG_PTR kRunDown = 1;
constexpr ULONG_PTR kHolder = 2;
}  // namespace

void ExInitializeRundownProtection(PEX_RUNDOWN_REF reference) {
  reference->Count.store(0);
  reference->Waiter.store(nullptr);
}

void ExReInitializeRundownProtection(PEX_RUNDOWN_REF reference) { ExInitializeRundownProtection(reference); }

// The compare-exchange succeeds only if the word still has the value whose flag was tested, so no
// holder gets in after the run-down has begun. A failed exchange reloads value and the test is
// repeated.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF reference) {
  ULONG_PTR value = reference->Count.load();
  do {
    if (value & kRunDown) return FALSE;
  } while (!reference->Count.compare_exchange_weak(value, value + kHolder));
  return TRUE;
}

void ExReleaseRundownProtection(PEX_RUNDOWN_REF reference) {
  // The last holder out of a run-down reference wakes the run-down, which
  // cannot return (nor free the reference) before the event is set.
  if (reference->Count.fetch_sub(kHolder) == (kHolder | kRunDown)) {
    // The subtraction returned the value before it, so 3 means that this was the last holder and
    // the count is now 1.
    KeSetEvent(reference->Waiter.load(), IO_NO_INCREMENT, FALSE);
  }
}

// Sets the flag that refuses new holders, then blocks until the present ones have released. The
// caller must not be a holder itself, or it waits for its own release.
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF reference) {
  KEVENT released;
  KeInitializeEvent(&released, NotificationEvent, FALSE);
  if (reference->Count.load() & kRunDown) {
    // Run down before: only the holders left from then are waited for.
    while (reference->Count.load() != kRunDown) {
      // Waiter belongs to the call that set the flag, so a later call polls the count and does not
      // install an event of its own.
      LARGE_INTEGER interval;
      interval.QuadPart = -10'000;  // 1 ms
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return;
  }
  // Stored before the flag is set: a releasing thread that sees kRunDown reads Waiter at once and
  // must find the event there.
  reference->Waiter.store(&released);
  // The old value tells whether anyone is left to set the event; at 0 nobody is, and a wait would
  // not end. From 4 (two holders) the word becomes 5, the releases take it to 3 and then 1, and
  // the second one sets the event.
  if (reference->Count.fetch_or(kRunDown) != 0) {
    KeWaitForSingleObject(&released, Executive, KernelMode, FALSE, nullptr);
  }
  // The event is on this stack frame, so its address must not outlive the call.
  reference->Waiter.store(nullptr);
}

BOOLEAN ExIsRundownComplete(PEX_RUNDOWN_REF reference) { return (reference->Count.load() & kRunDown) != 0; }

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE start_routine,
                              PVOID start_context) {
  {
    ThreadNames& n = Names();
    std::lock_guard<std::mutex> guard(n.lock);
    // The failure is used up by one call, which returns before t_next_name is touched; a pending
    // name therefore stays for the next attempt.
    if (n.fail_next_create) {
      n.fail_next_create = false;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  auto* object = new SystemThread;
  // The object has two owners, the handle and the running thread, so closing the handle early does
  // not free a KTHREAD still in use.
  object->add_ref();  // the running thread's reference
  *thread_handle = platform::create_handle(object);
  object->name = t_next_name->empty() ? "system thread" : *t_next_name;
  t_next_name->clear();
  // The lambda gives back the thread's reference. The name is passed as a pointer into the object,
  // so object->name must not be changed after this.
  platform::detail::ThreadStart start{
      start_routine, start_context, &object->thread.Header,
      [](void* o) { static_cast<SystemThread*>(o)->release(); }, object, object->name.c_str()};
  if (!platform::detail::start_platform_thread(start)) {
    // No thread runs to give back its reference, so both owners' references are dropped here.
    // After the release the object may be gone.
    platform::close_handle(*thread_handle);
    object->release();
    *thread_handle = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Leaves by unwinding the thread's stack, so destructors of its locals run. A catch (...) on the
// way has to rethrow, or the thread carries on. The exit status is dropped.
NTSTATUS PsTerminateSystemThread(NTSTATUS) { throw platform::detail::ThreadExit{}; }

PKTHREAD KeGetCurrentThread() {
  return reinterpret_cast<PKTHREAD>(platform::detail::current_thread_object());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  constexpr LONGLONG kFrequency = 10'000'000;  // 100-ns ticks
  if (frequency) frequency->QuadPart = kFrequency;
  LARGE_INTEGER value;
  // Nanoseconds become whole 100-ns ticks to match kFrequency: 1,000,000 ns read as 10,000, and a
  // remainder below 100 ns is cut off.
  value.QuadPart = platform::now_ns() / 100;
  return value;
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
  current_time->QuadPart = platform::detail::system_time_base() + platform::now_ns() / 100;
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER current_time) { KeQuerySystemTime(current_time); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(platform::now_ns() / 100); }

namespace {

// With the resource's lock held: the gates follow the state.
void UpdateGates(PERESOURCE r) {
  // A waiting exclusive request closes this gate even while only shared holders are in, so a
  // stream of new readers cannot keep the writer out.
  if (!r->Exclusive && r->ExclusiveWaiters == 0) {
    KeSetEvent(&r->SharedGate, IO_NO_INCREMENT, FALSE);
  } else {
    KeClearEvent(&r->SharedGate);
  }
  // Setting the events under the resource's spin lock is allowed since KeSetEvent does not wait.
  // It does take the dispatcher lock, so that lock comes second in the order.
  if (r->ActiveCount == 0) {
    KeSetEvent(&r->ExclusiveGate, IO_NO_INCREMENT, FALSE);
  } else {
    KeClearEvent(&r->ExclusiveGate);
  }
}

}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE resource) {
  KeInitializeSpinLock(&resource->Lock);
  resource->ActiveCount = 0;
  resource->Exclusive = FALSE;
  resource->Owner = nullptr;
  resource->ExclusiveWaiters = 0;
  // Both gates start open, matching a free resource with no waiters.
  KeInitializeEvent(&resource->SharedGate, NotificationEvent, TRUE);
  KeInitializeEvent(&resource->ExclusiveGate, NotificationEvent, TRUE);
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE resource) {
  if (resource->ActiveCount != 0 || resource->ExclusiveWaiters != 0) {
    std::fprintf(stderr, "kernel: resource deleted while held or waited for\n");
    std::abort();
  }
  return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE r, BOOLEAN wait) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    // The exclusive owner may also take shared holds. They add to the same ActiveCount, and the
    // resource stays exclusive until that count is back at 0.
    const bool owner = r->Exclusive && r->Owner == KeGetCurrentThread();
    if (owner || (!r->Exclusive && r->ExclusiveWaiters == 0)) {
      ++r->ActiveCount;
      UpdateGates(r);
      KeReleaseSpinLock(&r->Lock, irql);
      return TRUE;
    }
    // The spin lock must be dropped before the wait: it would keep the holder from releasing, and
    // CheckWaitIrql aborts at DISPATCH_LEVEL.
    KeReleaseSpinLock(&r->Lock, irql);
    if (!wait) return FALSE;
    // An open gate is only a hint, as another thread may get in first; the loop therefore tests
    // the state again under the lock.
    KeWaitForSingleObject(&r->SharedGate, Executive, KernelMode, FALSE, nullptr);
  }
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE r, BOOLEAN wait) {
  bool waiting = false;
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    const bool owner = r->Exclusive && r->Owner == KeGetCurrentThread();
    // The owner may acquire again, and each acquire needs its own release. A shared holder does
    // not count as owner and would wait for its own hold, so it must release before asking for
    // exclusive access.
    if (owner || r->ActiveCount == 0) {
      if (waiting) --r->ExclusiveWaiters;
      r->Exclusive = TRUE;
      r->Owner = KeGetCurrentThread();
      ++r->ActiveCount;
      UpdateGates(r);
      KeReleaseSpinLock(&r->Lock, irql);
      return TRUE;
    }
    if (!wait) {
      KeReleaseSpinLock(&r->Lock, irql);
      return FALSE;
    }
    // Counted once however often the loop runs, and taken off again on success; a count left
    // behind would keep the shared gate closed for good.
    if (!waiting) {
      waiting = true;
      ++r->ExclusiveWaiters;
      UpdateGates(r);
    }
    KeReleaseSpinLock(&r->Lock, irql);
    KeWaitForSingleObject(&r->ExclusiveGate, Executive, KernelMode, FALSE, nullptr);
  }
}

void ExReleaseResourceLite(PERESOURCE r) {
  KIRQL irql;
  KeAcquireSpinLock(&r->Lock, &irql);
  if (r->ActiveCount <= 0) {
    std::fprintf(stderr, "kernel: resource released that is not held\n");
    std::abort();
  }
  // Ownership ends with the last release: after two exclusive acquires the first release leaves
  // ActiveCount at 1 and the owner in place, and the second clears both.
  if (--r->ActiveCount == 0) {
    r->Exclusive = FALSE;
    r->Owner = nullptr;
  }
  UpdateGates(r);
  KeReleaseSpinLock(&r->Lock, irql);
}

void KeEnterCriticalRegion() {}

void KeLeaveCriticalRegion() {}

namespace platform::kernel {

// Applies to the next PsCreateSystemThread call from whichever thread makes it, then resets
// itself.
void fail_next_thread_create() {
  ThreadNames& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  n.fail_next_create = true;
}

// Null or an empty string drops a pending name, and the thread is then called "system thread".
void name_next_thread(const char* name) { *t_next_name = name ? name : ""; }

ULONG requested_timer_resolution() {
  ThreadNames& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  return n.resolution;
}

}  // namespace platform::kernel

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  // The reference keeps the object alive through the wait even if another thread closes the handle
  // meanwhile, so each way out below has to release it.
  platform::PlatformObject* object = platform::reference_handle(handle);
  if (object == nullptr || object->body() == nullptr) {
    if (object) object->release();
    return STATUS_INVALID_HANDLE;
  }
  const NTSTATUS status = KeWaitForSingleObject(object->body(), Executive, KernelMode, alertable, timeout);
  object->release();
  return status;
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  std::fprintf(stderr, "bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n", static_cast<unsigned>(code),
               static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
               static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
  std::abort();
}
