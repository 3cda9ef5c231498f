// Kernel objects as the driver uses them: events, timers and DPCs, spin
// locks, interlocked operations and lists, system threads, waits, delays and
// counters, all on the platform clock.
#pragma once

#include <atomic>

#include "platform/kernel/basetypes.h"
#include "platform/kernel/object.h"

// Every waitable object starts with this header. Trivial, so objects can live
// in zero-filled pool memory like the driver's records.
struct DISPATCHER_HEADER {
  LONG Type;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
using KPROCESSOR_MODE = UCHAR;
using KPRIORITY = LONG;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};

struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);

struct KDPC {
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  BOOLEAN Inserted;
};
using PKDPC = KDPC*;

struct KTIMER {
  DISPATCHER_HEADER Header;
  LONGLONG DueTime;     // ns of the platform clock
  LONG Period;          // ms, 0 for one-shot
  PKDPC Dpc;
  uint64_t EventId;     // queued deadline, 0 when not inserted
};
using PKTIMER = KTIMER*;

struct KSPIN_LOCK {
  std::atomic<uint32_t> Held;
};
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KTHREAD {
  DISPATCHER_HEADER Header;
};
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

// Events.
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);

// Waits. Timeouts in 100-ns units: negative relative, positive absolute
// system time, null for none. Results: STATUS_WAIT_0 + i, STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PVOID wait_block_array);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// Timers and DPCs.
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
// Returns when every DPC queued before the call has run.
void KeFlushQueuedDpcs();
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// True when the timer was already set (it is set anew).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc);
// True when the timer was set and is now cancelled.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);
// Records the request; returns the resolution in force (100-ns units).
ULONG ExSetTimerResolution(ULONG desired_time, BOOLEAN set_resolution);

// Spin locks and IRQL.
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
// TRUE when the lock was free and is now held; never spins.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);

// Interlocked operations and lists.
LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
// Null when the list is empty.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// Executive resources: shared or exclusive holders at passive level. An
// exclusive waiter keeps new shared holders out; an exclusive owner may
// acquire again, shared or exclusive. Shared holds do not recurse.
struct ERESOURCE {
  KSPIN_LOCK Lock;
  LONG ActiveCount;       // shared holders, or the exclusive owner's depth
  BOOLEAN Exclusive;
  PKTHREAD Owner;
  ULONG ExclusiveWaiters;
  KEVENT SharedGate;      // notification: set while a shared acquire can succeed
  KEVENT ExclusiveGate;   // notification: set while nobody holds the resource
};
using PERESOURCE = ERESOURCE*;

NTSTATUS ExInitializeResourceLite(PERESOURCE resource);
NTSTATUS ExDeleteResourceLite(PERESOURCE resource);
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait);
void ExReleaseResourceLite(PERESOURCE resource);
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();

// Rundown protection: acquisitions succeed until the owner runs the
// reference down; the run-down refuses new ones and waits for every holder to
// release. Acquire and release are callable up to dispatch level. Zero-filled
// memory is an initialised reference, as on the real system.
struct EX_RUNDOWN_REF {
  std::atomic<ULONG_PTR> Count;  // holders << 1, bit 0 once run down
  std::atomic<PKEVENT> Waiter;   // the run-down's event while it waits
};
using PEX_RUNDOWN_REF = EX_RUNDOWN_REF*;

void ExInitializeRundownProtection(PEX_RUNDOWN_REF reference);
// Makes a run-down reference usable again.
void ExReInitializeRundownProtection(PEX_RUNDOWN_REF reference);
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF reference);
void ExReleaseRundownProtection(PEX_RUNDOWN_REF reference);
// Passive level: refuses new acquisitions and waits for the holders to release.
void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF reference);
// True once the reference has been run down.
BOOLEAN ExIsRundownComplete(PEX_RUNDOWN_REF reference);

// System threads.
using PKSTART_ROUTINE = void (*)(PVOID context);
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access, PVOID object_attributes,
                              HANDLE process_handle, PVOID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
// Ends the calling system thread; does not return.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
PKTHREAD KeGetCurrentThread();

// Stops the machine: prints the code and parameters and aborts.
constexpr ULONG BAD_POOL_CALLER = 0xC2;
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

// Counters and system time.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// 100-ns units since 1601 (virtual time starts at a fixed date).
void KeQuerySystemTime(PLARGE_INTEGER current_time);
void KeQuerySystemTimePrecise(PLARGE_INTEGER current_time);
ULONGLONG KeQueryInterruptTime();

namespace platform::kernel {
// The next PsCreateSystemThread fails (STATUS_INSUFFICIENT_RESOURCES).
void fail_next_thread_create();
// Name given to the next system thread created by the calling thread.
void name_next_thread(const char* name);
// Timer resolution last requested (0 when none).
ULONG requested_timer_resolution();
}  // namespace platform::kernel

// Waits for the object of a handle (a thread), as KeWaitForSingleObject.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
