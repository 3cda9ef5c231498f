/*
 * Exercises timers, DPCs, waits, threads, counters and rundown protection against a clock that
 * moves only when it is driven, so times are compared exactly rather than within a tolerance. A
 * test arms a timer or starts a thread, then drives time with advance, run_until, run_until_idle
 * or call_on_platform_thread, and checks what was recorded and when. DPC routines and thread
 * routines receive a pointer to a struct on the test's stack, so the timer must have fired or been
 * cancelled, or the thread been joined, before that struct goes away. The last test is different:
 * it blocks a thread on a standard condition variable and expects the process to die.
 */
#include "platform/kernel/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ke.h"
#include "platform/kernel/status.h"
#include "platform/win32/sync.h"
#include "tests/support/virtual_time.h"

namespace {

using platform::ms;
using platform::now_ns;

// Collects events with the virtual time at which they happened. DPCs and several threads add to
// it, so the lock covers both taking the time and appending.
struct Recorder {
  std::mutex lock;
  std::vector<std::pair<std::string, int64_t>> events;
  void add(std::string what) {
    std::lock_guard<std::mutex> guard(lock);
    events.emplace_back(std::move(what), now_ns());
  }
};

// A timer with its DPC and a count of its firings. The recorder may be null when only the count
// matters.
struct NamedTimer {
  KTIMER timer;
  KDPC dpc;
  std::string name;
  Recorder* recorder;
  int fired = 0;
};

void RecordDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* t = static_cast<NamedTimer*>(context);
  ++t->fired;
  if (t->recorder) t->recorder->add(t->name);
}

// Initialises the timer and the DPC afresh, so it must not be used on a timer that is still
// queued. The DPC keeps the address of t, which therefore must not move. A period of 0 makes a
// one-shot timer.
void Arm(NamedTimer& t, LONGLONG due_ms, LONG period_ms = 0) {
  KeInitializeTimer(&t.timer);
  KeInitializeDpc(&t.dpc, RecordDpc, &t);
  KeSetTimerEx(&t.timer, RelativeMs(due_ms), period_ms, &t.dpc);
}

class ClockTest : public VirtualTimeTest {};

// The timers are armed in the order 30, 10, 20 ms, so firing in arming order would fail. The clock
// must end at the requested 50 ms, not at the last deadline.
TEST_F(ClockTest, TimersFireInDeadlineOrderAtTheirDeadlines) {
  Recorder r;
  NamedTimer a{{}, {}, "a", &r}, b{{}, {}, "b", &r}, c{{}, {}, "c", &r};
  Arm(a, 30);
  Arm(b, 10);
  Arm(c, 20);
  platform::advance(ms(50));
  const std::vector<std::pair<std::string, int64_t>> expected = {{"b", ms(10)}, {"c", ms(20)}, {"a", ms(30)}};
  EXPECT_EQ(expected, r.events);
  EXPECT_EQ(ms(50), now_ns());
}

// The first tick comes at 5 ms and the last at exactly 1000 ms, so 1000 / 5 gives 200 with the end
// point included.
TEST_F(ClockTest, PeriodicTimerAtFiveMsRunsTwoHundredTimesASecond) {
  NamedTimer t{{}, {}, "tick", nullptr};
  Arm(t, 5, 5);
  platform::advance(platform::seconds(1));
  EXPECT_EQ(200, t.fired);
  // A periodic timer stays queued after it fires, so the first cancel finds it set and the second
  // does not.
  EXPECT_TRUE(KeCancelTimer(&t.timer));
  EXPECT_FALSE(KeCancelTimer(&t.timer));
}

TEST_F(ClockTest, CancelledTimerDoesNotFireAndRearmReportsItWasSet) {
  NamedTimer t{{}, {}, "t", nullptr};
  Arm(t, 10);
  // Setting a queued timer replaces its deadline and returns TRUE. The old 10 ms deadline then
  // passes at 15 ms without a firing, and the new one is met at 15 + 5 = 20 ms.
  EXPECT_TRUE(KeSetTimer(&t.timer, RelativeMs(20), &t.dpc));
  platform::advance(ms(15));
  EXPECT_EQ(0, t.fired);
  platform::advance(ms(5));
  EXPECT_EQ(1, t.fired);
  EXPECT_TRUE(KeReadStateTimer(&t.timer));
}

// Carries a wait into a thread and its outcome back. The -1 values mean that the wait has not
// returned yet, and neither is a possible result of these tests.
struct Waiting {
  KEVENT event;
  LONGLONG timeout_ms;
  NTSTATUS status = -1;
  int64_t woke_at = -1;
};

// The time is taken right after the wait returns, so woke_at is the moment of waking and not the
// moment of joining.
void WaitRoutine(PVOID context) {
  auto* w = static_cast<Waiting*>(context);
  LARGE_INTEGER timeout = RelativeMs(w->timeout_ms);
  w->status = KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, &timeout);
  w->woke_at = now_ns();
}

void SetEventDpc(KDPC*, PVOID context, PVOID, PVOID) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

HANDLE StartThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  EXPECT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                                 context));
  return handle;
}

// The limit is 0, so callers first advance the clock past the thread's last wait and use this only
// to collect the finished thread.
void JoinThread(HANDLE handle) {
  platform::run_until([&] { return ZwWaitForSingleObject(handle, FALSE, nullptr) == STATUS_SUCCESS; }, 0);
  ZwClose(handle);
}

TEST_F(ClockTest, TimedWaitSatisfiedBeforeItsDeadlineReturnsTheObject) {
  Waiting w;
  w.timeout_ms = 1000;
  KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, SetEventDpc, &w.event);
  // The event is set at 100 ms, well before the 1000 ms timeout. Time then runs to 2 s, past both,
  // so a wait that missed the event would show STATUS_TIMEOUT and 1000 ms instead.
  KeSetTimer(&timer, RelativeMs(100), &dpc);
  HANDLE thread = StartThread(WaitRoutine, &w);
  platform::advance(platform::seconds(2));
  JoinThread(thread);
  EXPECT_EQ(STATUS_WAIT_0, w.status);
  EXPECT_EQ(ms(100), w.woke_at);
}

TEST_F(ClockTest, TimedWaitExpiresExactlyAtItsDeadline) {
  Waiting w;
  w.timeout_ms = 9000;
  KeInitializeEvent(&w.event, NotificationEvent, FALSE);
  HANDLE thread = StartThread(WaitRoutine, &w);
  // Stops one millisecond short to show that the wait does not end early. The next step lands
  // exactly on 9000 ms.
  platform::advance(ms(8999));
  EXPECT_EQ(-1, w.woke_at);
  platform::advance(ms(1));
  JoinThread(thread);
  EXPECT_EQ(STATUS_TIMEOUT, w.status);
  EXPECT_EQ(platform::seconds(9), w.woke_at);
}

TEST_F(ClockTest, RunUntilIdleFiresWhatIsDueWithoutMovingTime) {
  Recorder r;
  NamedTimer later{{}, {}, "later", &r};
  Arm(later, 1000);
  // A delay of 0 is due at the current time, so run_until_idle must run it while the timer at 1000
  // ms stays queued and the clock stays at 0.
  platform::schedule_after(0, [&] { r.add("now"); });
  platform::run_until_idle();
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("now", r.events[0].first);
  EXPECT_EQ(0, now_ns());
  // Time stops as soon as the condition holds, at 1 s, and not at the 5 s limit.
  EXPECT_TRUE(platform::run_until([&] { return later.fired == 1; }, platform::seconds(5)));
  EXPECT_EQ(platform::seconds(1), now_ns());
}

struct DelayLoop {
  Recorder* recorder;
  const char* name;
  LONGLONG step_ms;
  int steps;
};

// Each delay is relative to the previous wake-up, so step i ends at (i + 1) * step_ms. With a step
// of 7 the entries fall at 7, 14 and so on up to 42 ms.
void DelayRoutine(PVOID context) {
  auto* d = static_cast<DelayLoop*>(context);
  for (int i = 0; i < d->steps; ++i) {
    LARGE_INTEGER interval = RelativeMs(d->step_ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    d->recorder->add(std::string(d->name) + std::to_string(i));
  }
}

std::vector<std::pair<std::string, int64_t>> RunDelayScenario() {
  // Puts the clock back to its start, so the times of a second run can equal those of the first.
  platform::reset_clock(platform::ClockMode::Virtual);
  Recorder r;
  DelayLoop a{&r, "a", 7, 6}, b{&r, "b", 5, 8};
  HANDLE ta = StartThread(DelayRoutine, &a);
  HANDLE tb = StartThread(DelayRoutine, &b);
  // Both loops are finished by 42 ms. They are joined before the events are returned, because they
  // write to the local recorder.
  platform::advance(ms(100));
  JoinThread(ta);
  JoinThread(tb);
  return r.events;
}

TEST_F(ClockTest, SameScenarioGivesTheSameTraceTwice) {
  const auto first = RunDelayScenario();
  const auto second = RunDelayScenario();
  // Six steps of a and eight of b make 14. Both threads wake at 35 ms (a4 and b6), so comparing
  // the traces also checks that such a tie is resolved the same way each time. The last entry is
  // a5 at 6 * 7 = 42 ms, after b7 at 40.
  EXPECT_EQ(14u, first.size());
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::make_pair(std::string("a5"), ms(42)), first.back());
}

TEST_F(ClockTest, UserModeWaitsReportTheObjectIndexOrTimeout) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  const HANDLE both[] = {manual, automatic};
  // Only the auto-reset event starts out set, so the wait reports index 1, and in doing so resets
  // it.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 0));  // auto-reset consumed
  SetEvent(manual);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));  // manual stays set
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
  CloseHandle(manual);
  CloseHandle(automatic);
}

DWORD SleepThenExit(LPVOID parameter) {
  Sleep(250);
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

TEST_F(ClockTest, UserThreadIsStillActiveUntilItReturns) {
  HANDLE thread = CreateThread(nullptr, 0, SleepThenExit, reinterpret_cast<LPVOID>(7), 0, nullptr);
  // Starts at 0 so that STILL_ACTIVE can only come from the call. The thread's own exit code is 7,
  // passed through its parameter.
  DWORD code = 0;
  platform::advance(ms(249));
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  platform::advance(ms(1));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(7u, code);
  EXPECT_EQ(250u, GetTickCount());
  CloseHandle(thread);
}

TEST_F(ClockTest, CountersFollowVirtualTime) {
  platform::advance(ms(3));
  LARGE_INTEGER frequency;
  // At 10 MHz, 3 ms are 30,000 counts. System time is kept in units of 100 ns, so it moves by the
  // same 30,000 from its fixed starting value.
  EXPECT_EQ(30'000, KeQueryPerformanceCounter(&frequency).QuadPart);
  EXPECT_EQ(10'000'000, frequency.QuadPart);
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  EXPECT_EQ(134116992000000000LL + 30'000, system.QuadPart);
}

TEST_F(ClockTest, CallOnPlatformThreadDrivesTimeUntilTheCallReturns) {
  // There is no advance here: the call itself moves the clock through the 1500 ms delay and
  // returns when the lambda has finished.
  platform::call_on_platform_thread([] {
    LARGE_INTEGER interval = RelativeMs(1500);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  });
  EXPECT_EQ(ms(1500), now_ns());
}

struct Holder {
  EX_RUNDOWN_REF* reference;
  KTIMER timer;
  KDPC dpc;
};

void ReleaseHold(KDPC*, PVOID context, PVOID, PVOID) {
  ExReleaseRundownProtection(static_cast<Holder*>(context)->reference);
}

// Once the run-down has begun nothing more is acquired, and it returns when
// the last holder (here a DPC 10 ms later) lets go.
TEST_F(ClockTest, RundownRefusesNewHoldersAndWaitsForTheLast) {
  EX_RUNDOWN_REF reference;
  ExInitializeRundownProtection(&reference);
  ASSERT_TRUE(ExAcquireRundownProtection(&reference));
  ASSERT_TRUE(ExAcquireRundownProtection(&reference));
  // Two acquisitions and one release leave a single hold, which the DPC gives back at 10 ms.
  ExReleaseRundownProtection(&reference);
  Holder holder{&reference, {}, {}};
  KeInitializeTimer(&holder.timer);
  KeInitializeDpc(&holder.dpc, ReleaseHold, &holder);
  KeSetTimer(&holder.timer, RelativeMs(10), &holder.dpc);
  bool refused = false;
  platform::call_on_platform_thread([&] {
    ExWaitForRundownProtectionRelease(&reference);
    // Tried after the wait has returned, which shows that a completed run-down goes on refusing.
    // Only the re-initialisation below makes the reference usable again.
    refused = !ExAcquireRundownProtection(&reference);
  });
  EXPECT_EQ(ms(10), now_ns());
  EXPECT_TRUE(refused);
  ExReInitializeRundownProtection(&reference);
  EXPECT_TRUE(ExAcquireRundownProtection(&reference));
  ExReleaseRundownProtection(&reference);
}

struct Stuck {
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
};

// Waits on a standard condition variable, which the platform's scheduler cannot see or wake.
// Nothing in the test sets release, so the thread stays blocked.
void BlockOutsideThePlatform(PVOID context) {
  auto* s = static_cast<Stuck*>(context);
  std::unique_lock<std::mutex> l(s->lock);
  s->cv.wait(l, [&] { return s->release; });
}

TEST_F(ClockTest, ThreadBlockedOutsideThePlatformIsReported) {
  // The threadsafe style runs the death test in a freshly started process instead of forking one
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::set_stall_limit_ms(200);
        static Stuck stuck;
        HANDLE thread = StartThread(BlockOutsideThePlatform, &stuck);
        (void)thread;
        platform::run_until_idle();
      },
      "platform thread blocks outside");
}

}  // namespace
