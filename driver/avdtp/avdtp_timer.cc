// The three timers of a context. Their DPCs run at dispatch level and only
// queue the expiry work on the device's work-item thread.
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_workitem.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

// The context is passed with free_data FALSE because it is the live object, not a block made for
// this work. A failed queueing is not retried: the action of that expiry is dropped.
void QueueExpiry(PDEVICE_OBJECT device, PCVN_WORKITEM_ROUTINE work, const char* name) {
  AvdtpContext* context = device ? AvdtpGetDeviceContext(device) : nullptr;
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "%s timer expired without context", name);
    return;
  }
  // The DPC's device is the BRB device: its thread runs the signalling.
  if (!NT_SUCCESS(CvnWiQueueInWorkItem(&A2dpGetDeviceContext(device)->WorkThread, work, device, context, FALSE))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "%s timer action lost", name);
  }
}

AvdtpTimer* TimerOf(PDEVICE_OBJECT device, AvdtpTimer AvdtpContext::*member) {
  AvdtpContext* context = device ? AvdtpGetDeviceContext(device) : nullptr;
  return context ? &(context->*member) : nullptr;
}

// The DPC only notes which arming expired; whether it still counts is
// decided by the work, in order with the signalling that may have answered.
void Expire(PDEVICE_OBJECT device, AvdtpTimer AvdtpContext::*member, PCVN_WORKITEM_ROUTINE work,
            const char* name) {
  if (AvdtpTimer* timer = TimerOf(device, member)) {
    timer->Armed = 0;
    // Remembers the arming by its number. If the arming made Generation 5, Expired becomes 5; a
    // cancel before the work runs makes Generation 6, and AvdtpTakeTimerExpiry then refuses.
    timer->Expired = timer->Generation.load();
  }
  QueueExpiry(device, work, name);
}

void ResponseDpc(KDPC*, PVOID device_context, PVOID, PVOID) {
  Expire(static_cast<PDEVICE_OBJECT>(device_context), &AvdtpContext::ResponseTimer, AvdtpResponseTimeoutWork,
         "response");
}

void IdleSuspendDpc(KDPC*, PVOID device_context, PVOID, PVOID) {
  Expire(static_cast<PDEVICE_OBJECT>(device_context), &AvdtpContext::IdleSuspendTimer, AvdtpIdleSuspendWork,
         "idle-suspend");
}

void DiscoverDpc(KDPC*, PVOID device_context, PVOID, PVOID) {
  Expire(static_cast<PDEVICE_OBJECT>(device_context), &AvdtpContext::DiscoverTimer, AvdtpDiscoverTimeoutWork,
         "discover");
}

// Allocation, retargeting and freeing all walk this table. A timer without a row would keep a null
// Timer, and AvdtpSetTimer would silently ignore it.
struct TimerKind {
  AvdtpTimer AvdtpContext::*Member;
  PKDEFERRED_ROUTINE Routine;
};
constexpr TimerKind kTimers[] = {
    {&AvdtpContext::ResponseTimer, ResponseDpc},
    {&AvdtpContext::IdleSuspendTimer, IdleSuspendDpc},
    {&AvdtpContext::DiscoverTimer, DiscoverDpc},
};

// Pointers go back to null, so a second pass finds nothing to free, as when AvdtpInit cleans up
// after AvdtpTimersAlloc already has.
void FreeTimer(AvdtpTimer* timer) {
  if (timer->Timer) {
    KeCancelTimer(timer->Timer);
    CVN_FREE(timer->Timer);
    timer->Timer = nullptr;
  }
  if (timer->Dpc) {
    KeRemoveQueueDpc(timer->Dpc);
    CVN_FREE(timer->Dpc);
    timer->Dpc = nullptr;
  }
  timer->Armed = 0;
}

}  // namespace

void AvdtpSetTimer(AvdtpTimer* timer, ULONG milliseconds) {
  if (timer->Timer == nullptr) return;
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: 9000 ms becomes -90,000,000.
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
  // The number moves before the timer starts, so even an immediate expiry records the new arming.
  timer->Generation.fetch_add(1);
  timer->Armed = 1;
  KeSetTimer(timer->Timer, due, timer->Dpc);
}

void AvdtpCancelTimer(AvdtpTimer* timer) {
  if (timer->Timer == nullptr) return;
  KeCancelTimer(timer->Timer);
  timer->Armed = 0;
  // KeCancelTimer cannot recall an expiry whose DPC has already run; the new number makes the work
  // queued for it find a mismatch.
  timer->Generation.fetch_add(1);
}

// Taking the expiry clears it, with 0 meaning none is recorded. Expired 5 against Generation 5
// returns TRUE and moves Generation to 6.
BOOLEAN AvdtpTakeTimerExpiry(AvdtpTimer* timer) {
  const ULONG expired = timer->Expired.exchange(0);
  if (expired == 0 || expired != timer->Generation.load()) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "timer expiry outlived by its cause: ignored");
    return FALSE;
  }
  timer->Generation.fetch_add(1);  // one action per arming
  return TRUE;
}

NTSTATUS AvdtpTimersAlloc(PDEVICE_OBJECT device, AvdtpContext* context) {
  for (const TimerKind& kind : kTimers) {
    AvdtpTimer& timer = context->*kind.Member;
    timer.Timer = static_cast<PKTIMER>(CVN_ALLOC(sizeof(KTIMER)));
    // Dpc stays null when the timer's own allocation failed, so one check covers both.
    timer.Dpc = timer.Timer ? static_cast<PKDPC>(CVN_ALLOC(sizeof(KDPC))) : nullptr;
    if (timer.Dpc == nullptr) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no memory for a timer");
      AvdtpTimersFree(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeTimer(timer.Timer);
    KeInitializeDpc(timer.Dpc, kind.Routine, device);
    timer.Armed = 0;
  }
  return STATUS_SUCCESS;
}

// Relies on the timers having been cancelled, which DetachFromContext does first. The DPC objects
// stay the same and only get a new device, so they must be neither queued nor running when
// initialised again.
void AvdtpTimersRetarget(AvdtpContext* context, PDEVICE_OBJECT device) {
  for (const TimerKind& kind : kTimers) {
    AvdtpTimer& timer = context->*kind.Member;
    if (timer.Dpc) KeRemoveQueueDpc(timer.Dpc);
  }
  KeFlushQueuedDpcs();  // none may still run for the device that left
  for (const TimerKind& kind : kTimers) {
    AvdtpTimer& timer = context->*kind.Member;
    if (timer.Dpc) KeInitializeDpc(timer.Dpc, kind.Routine, device);
  }
}

// Order matters: cancelling stops new DPCs, removal takes out queued ones, the flush waits for
// running ones, and only then is memory freed. The flush needs passive level.
void AvdtpTimersFree(AvdtpContext* context) {
  for (const TimerKind& kind : kTimers) {
    AvdtpTimer& timer = context->*kind.Member;
    if (timer.Timer) KeCancelTimer(timer.Timer);
    if (timer.Dpc) KeRemoveQueueDpc(timer.Dpc);
  }
  KeFlushQueuedDpcs();  // a DPC already queued must not run on freed memory
  for (const TimerKind& kind : kTimers) FreeTimer(&(context->*kind.Member));
}
