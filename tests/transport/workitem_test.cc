/*
 * Drives a work-item slot through start, queueing and stop on the virtual clock, and checks
 * running order, who owns queued data and what a stop does to waiting items. The callbacks append
 * an id to a shared log, which a test reads once the thread is idle or stopped. Where a stop has
 * to meet a busy thread, the first callback blocks on an event that a timer DPC sets 10 ms later.
 * Live block counts per pool tag then show whether data and bookkeeping were freed.
 */
#include "driver/transport/cvn_workitem.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "tests/support/virtual_time.h"

namespace {

constexpr ULONG kTag = PoolTag("WiTs");
// An opaque value that the callbacks compare or ignore but don't dereference. A reinterpret_cast
// can't appear in a constant expression, hence const and not constexpr.
DEVICE_OBJECT* const kDevice = reinterpret_cast<DEVICE_OBJECT*>(0x1234);

// Written by the work-item thread and, in one test, by a DPC, so add() locks. The tests read ran
// without the lock, after run_until_idle or a stop has returned.
struct Log {
  std::mutex lock;
  std::vector<int> ran;
  void add(int n) {
    std::lock_guard<std::mutex> guard(lock);
    ran.push_back(n);
  }
};

struct Work {
  Log* log;
  int id;
  KEVENT* gate = nullptr;  // the callback waits for it when set
};

void Callback(PDEVICE_OBJECT device, PVOID data) {
  EXPECT_EQ(kDevice, device);
  EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
  auto* w = static_cast<Work*>(data);
  // Waiting comes before logging, so a gated item's id in the log proves that its gate had opened.
  if (w->gate) KeWaitForSingleObject(w->gate, Executive, KernelMode, FALSE, nullptr);
  w->log->add(w->id);
}

// No constructor runs on the block, so the default of gate isn't applied; gate is null because
// CVN_ALLOC zero-fills. Queued with TRUE, the block passes to the thread once queueing succeeds;
// after a refusal the caller still frees it.
Work* NewWork(Log* log, int id) {
  auto* w = static_cast<Work*>(CVN_ALLOC(sizeof(Work)));
  w->log = log;
  w->id = id;
  return w;
}

class WorkItemTest : public VirtualTimeTest {
 protected:
  void TearDown() override {
    // Ends a thread that a test left running, before the base fixture tears down; a test that
    // stopped it itself has left Thread null.
    if (slot_.Thread.load()) CvnWiStopThread(&slot_);
    VirtualTimeTest::TearDown();
  }
  CvnWorkItemSlot slot_{};
};

TEST_F(WorkItemTest, ItemsRunInQueueOrderAndMarkedDataIsFreed) {
  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  Log log;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, NewWork(&log, i), TRUE));
  }
  platform::run_until_idle();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), log.ran);
  EXPECT_EQ(0u, platform::pool::live_blocks(kTrackedTag));
  // Running the items takes no virtual time, so the clock still stands at its start.
  EXPECT_EQ(0, platform::now_ns());
}

// Timer, DPC and event sit together so that the DPC's context reaches the event. The object must
// outlive the timer's firing, which holds here because the stop can't return before the gate
// opens.
struct Gate {
  KEVENT event;
  KTIMER timer;
  KDPC dpc;
};

// Runs as a DPC, where blocking isn't allowed; a Wait argument of FALSE keeps KeSetEvent legal
// there.
void OpenGate(KDPC*, PVOID context, PVOID, PVOID) {
  KeSetEvent(&static_cast<Gate*>(context)->event, IO_NO_INCREMENT, FALSE);
}

// Timeline: at 0 ms item 1 blocks at its gate, items 2 and 3 queue behind it and the stop begins;
// at 10 ms the gate opens, item 1 logs and the stop returns. The log is {1}, as 2 and 3 are
// dropped.
TEST_F(WorkItemTest, StopWaitsForTheRunningCallbackAndDiscardsTheRest) {
  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  Log log;
  Gate gate;
  KeInitializeEvent(&gate.event, NotificationEvent, FALSE);
  // Lives on the test's stack, so it is queued with FALSE: the thread must not free it.
  Work first{&log, 1, &gate.event};
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, &first, FALSE));
  platform::run_until_idle();  // the first callback now waits at its gate
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, NewWork(&log, 2), TRUE));
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, NewWork(&log, 3), TRUE));
  KeInitializeTimer(&gate.timer);
  KeInitializeDpc(&gate.dpc, OpenGate, &gate);
  // Armed before the stop, because the stop waits for the callback and nothing else would open the
  // gate.
  KeSetTimer(&gate.timer, RelativeMs(10), &gate.dpc);
  int64_t stopped_at = -1;
  platform::call_on_platform_thread([&] {
    CvnWiStopThread(&slot_);
    stopped_at = platform::now_ns();
  });
  EXPECT_EQ(nullptr, slot_.Thread.load());
  EXPECT_EQ(platform::ms(10), stopped_at);  // not before the running callback returned
  EXPECT_EQ((std::vector<int>{1}), log.ran);
  // Both the thread's start and the queueing allocate under this tag, so zero means that the stop
  // gave back its own bookkeeping as well as the dropped items.
  EXPECT_EQ(0u, platform::pool::live_blocks(kTag));
  EXPECT_EQ(0u, platform::pool::live_blocks(kTrackedTag));  // discarded data freed
}

struct LateQueue {
  CvnWorkItemSlot* slot;
  Log* log;
  NTSTATUS status = STATUS_SUCCESS;
  KTIMER timer;
  KDPC dpc;
};

// Fires at 5 ms, inside the stop's wait. The -1 puts the refusal into the same log as the
// callbacks, so their order can be checked.
void QueueLate(KDPC*, PVOID context, PVOID, PVOID) {
  auto* late = static_cast<LateQueue*>(context);
  Work* work = NewWork(late->log, 9);
  late->status = CvnWiQueueInWorkItem(late->slot, Callback, kDevice, work, TRUE);
  if (late->status != STATUS_SUCCESS) {
    late->log->add(-1);
    CVN_FREE(work);  // refused: still the caller's
  }
}

// A completion or DPC that queues while the stop waits for the running
// callback is refused (and keeps its data), instead of queueing into a
// thread about to be freed.
TEST_F(WorkItemTest, QueueingIsRefusedOnceTheStopHasBegun) {
  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  Log log;
  Gate gate;
  KeInitializeEvent(&gate.event, NotificationEvent, FALSE);
  Work first{&log, 1, &gate.event};
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, &first, FALSE));
  platform::run_until_idle();
  KeInitializeTimer(&gate.timer);
  KeInitializeDpc(&gate.dpc, OpenGate, &gate);
  KeSetTimer(&gate.timer, RelativeMs(10), &gate.dpc);
  LateQueue late{&slot_, &log, STATUS_SUCCESS, {}, {}};
  KeInitializeTimer(&late.timer);
  KeInitializeDpc(&late.dpc, QueueLate, &late);
  KeSetTimer(&late.timer, RelativeMs(5), &late.dpc);  // the stop is waiting for the first callback then
  platform::call_on_platform_thread([&] { CvnWiStopThread(&slot_); });
  EXPECT_EQ(STATUS_DELETE_PENDING, late.status);
  // The refusal is logged at 5 ms and the first callback at 10 ms; a 9 here would mean that the
  // late item had run.
  EXPECT_EQ((std::vector<int>{-1, 1}), log.ran);
  EXPECT_EQ(0u, platform::pool::live_blocks(kTag));
}

// The queue item is embedded beside its payload, so queueing needs no allocation, but the whole
// struct must stay alive until the item has run or been marked discarded.
struct OwnWork {
  CvnWorkItem item;
  Log* log;
};

void OwnCallback(PDEVICE_OBJECT, PVOID data) { static_cast<OwnWork*>(data)->log->add(7); }

// An item in the caller's memory runs like any other and is never freed by
// the thread; discarded at stop, it is marked and left to its owner.
TEST_F(WorkItemTest, CallerOwnedItemsRunOrAreMarkedDiscarded) {
  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  Log log;
  // Counted after the thread has started, so the thread's own blocks are part of the baseline.
  const size_t blocks = platform::pool::live_blocks_total();
  OwnWork own{{}, &log};
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueOwnItem(&slot_, &own.item, OwnCallback, kDevice, &own));
  EXPECT_EQ(blocks, platform::pool::live_blocks_total());  // nothing allocated
  platform::run_until_idle();
  EXPECT_EQ((std::vector<int>{7}), log.ran);

  // Second half: the thread is held at a gate so that the next caller-owned item is still queued
  // when the stop comes.
  Gate gate;
  KeInitializeEvent(&gate.event, NotificationEvent, FALSE);
  Work first{&log, 1, &gate.event};
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, &first, FALSE));
  platform::run_until_idle();
  OwnWork discarded{{}, &log};
  ASSERT_EQ(STATUS_SUCCESS, CvnWiQueueOwnItem(&slot_, &discarded.item, OwnCallback, kDevice, &discarded));
  KeInitializeTimer(&gate.timer);
  KeInitializeDpc(&gate.dpc, OpenGate, &gate);
  KeSetTimer(&gate.timer, RelativeMs(10), &gate.dpc);
  platform::call_on_platform_thread([&] { CvnWiStopThread(&slot_); });
  EXPECT_EQ(CVN_WI_DISCARDED, discarded.item.Progress.load());
  // The 7 comes from the first item alone; the discarded one would have added another.
  EXPECT_EQ((std::vector<int>{7, 1}), log.ran);
  // A stopped slot goes on refusing with the same status as one that is stopping.
  EXPECT_EQ(STATUS_DELETE_PENDING, CvnWiQueueOwnItem(&slot_, &discarded.item, OwnCallback, kDevice, &discarded));
}

TEST_F(WorkItemTest, StopWithNothingQueuedEndsTheThread) {
  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  CvnWiStopThread(&slot_);
  EXPECT_EQ(nullptr, slot_.Thread.load());
  CvnWiStopThread(&slot_);  // an empty slot only traces
}

TEST_F(WorkItemTest, QueueingOnANullSlotAllocatesNothing) {
  const auto before = platform::pool::allocation_count();
  Log log;
  Work w{&log, 1};
  // The data is on the stack though marked TRUE, so the refusal must come before the queue takes
  // ownership.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, CvnWiQueueInWorkItem(nullptr, Callback, kDevice, &w, TRUE));
  EXPECT_EQ(before, platform::pool::allocation_count());
  EXPECT_EQ(STATUS_INVALID_PARAMETER, CvnWiInitThread(nullptr, kTag, kDevice));
}

// Starting the thread and queueing an item each allocate under kTag, so the same fault is set for
// both in turn. The slot must be usable again after the failed start.
TEST_F(WorkItemTest, AllocationFailuresAreReturned) {
  platform::pool::FaultScope faults;
  platform::pool::fail_tag(kTag);
  EXPECT_EQ(STATUS_NO_MEMORY, CvnWiInitThread(&slot_, kTag, kDevice));
  EXPECT_EQ(nullptr, slot_.Thread.load());
  platform::pool::clear_faults();

  ASSERT_EQ(STATUS_SUCCESS, CvnWiInitThread(&slot_, kTag, kDevice));
  Log log;
  Work* w = NewWork(&log, 1);
  platform::pool::fail_tag(kTag);
  EXPECT_EQ(STATUS_NO_MEMORY, CvnWiQueueInWorkItem(&slot_, Callback, kDevice, w, TRUE));
  platform::pool::clear_faults();
  CVN_FREE(w);  // not freed by the failed queueing: still the caller's
}

// Two separate failure points of the start; after both, no thread, no pool block and no pointer in
// the slot may remain.
TEST_F(WorkItemTest, ThreadCreationOrReferenceFailureLeavesNothing) {
  platform::kernel::fail_next_thread_create();
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, CvnWiInitThread(&slot_, kTag, kDevice));
  EXPECT_EQ(nullptr, slot_.Thread.load());
  platform::kernel::fail_next_reference();
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, CvnWiInitThread(&slot_, kTag, kDevice));
  EXPECT_EQ(nullptr, slot_.Thread.load());
  EXPECT_EQ(0, platform::live_platform_threads());
  EXPECT_EQ(0u, platform::pool::live_blocks(kTag));
}

}  // namespace
