#include "platform/kernel/dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

#include "platform/kernel/clock.h"
#include "platform/kernel/fiber.h"
#include "platform/kernel/status.h"
#include "platform/kernel/thread_local.h"

namespace platform {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG kMaxWaitObjects = 64;
// Clock time 0 in virtual mode: 2026-01-01 00:00:00 UTC in 100-ns units since 1601.
constexpr LONGLONG kVirtualSystemTimeBase = 134116992000000000LL;
constexpr LONGLONG kUnixEpochSystemTime = 116444736000000000LL;

// Where a thread sleeps: a permit that a wake leaves, taken by the next park.
// Parks are always in loops that look again at what they wait for, so a
// permit left over from an earlier wake costs one more look, nothing else.
class Parker {
 public:
  void unpark() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      permit_ = true;
    }
    cv_.notify_one();
  }
  void park() {
    std::unique_lock<std::mutex> l(lock_);
    cv_.wait(l, [this] { return permit_; });
    permit_ = false;
  }
  // False when the time came first.
  bool park_until(Clock::time_point until) {
    std::unique_lock<std::mutex> l(lock_);
    const bool woken = cv_.wait_until(l, until, [this] { return permit_; });
    permit_ = false;
    return woken;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool permit_ = false;
};

constexpr size_t kMaxThreadValues = 32;

struct Waiter {
  Parker parker;
  std::atomic<bool> woken{false};  // written under the lock; a spinning waiter reads it without
  bool spinning = false;           // a platform thread counted in the dispatcher's spinners
  bool timed_out = false;
  bool platform = false;
  bool blocked = false;
  bool exit_requested = false;
  uint64_t generation = 0;
  std::string name = "main";
  DISPATCHER_HEADER* thread_object = nullptr;
  // A platform thread under the virtual clock: its stack, where its turn
  // stands, and how it started.
  Fiber* fiber = nullptr;
  enum Turn { kNone, kQueued, kRunning, kSwitching, kParked } turn = kNone;
  bool yield_turn = false;  // it gave its turn away without blocking
  ThreadStart start{};
  KIRQL irql = PASSIVE_LEVEL;
  struct Value {
    void* value;
    void (*destroy)(void*);
  } values[kMaxThreadValues] = {};
};

// Ends the thread's values; one that an ending value makes again is ended too.
void DestroyValues(Waiter& w) {
  for (int pass = 0; pass < 4; ++pass) {
    bool any = false;
    for (Waiter::Value& v : w.values) {
      if (!v.value) continue;
      void* value = v.value;
      v.value = nullptr;
      v.destroy(value);
      any = true;
    }
    if (!any) return;
  }
}

// Waiters are handed from thread to thread and never freed: a wake decided
// under the lock may reach its waiter just after that waiter's thread ended,
// and then only gives the waiter's next thread one more look.
class WaiterPool {
 public:
  Waiter* take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.empty()) return new Waiter;
    Waiter* w = free_.back();
    free_.pop_back();
    return w;
  }
  void give_back(Waiter* w) {
    w->woken = false;
    w->timed_out = w->platform = w->blocked = w->spinning = w->exit_requested = false;
    w->name = "main";
    w->thread_object = nullptr;
    w->fiber = nullptr;
    w->turn = Waiter::kNone;
    w->yield_turn = false;
    w->start = ThreadStart{};
    w->irql = PASSIVE_LEVEL;
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(w);
  }

 private:
  std::mutex lock_;
  std::vector<Waiter*> free_;
};

WaiterPool& Waiters() {
  static WaiterPool* pool = new WaiterPool;  // lives until exit, as the dispatcher
  return *pool;
}

// The platform thread whose turn this OS thread runs now (under the virtual
// clock), or null.
thread_local Waiter* t_fiber = nullptr;

Waiter& Self() {
  if (t_fiber) return *t_fiber;
  struct Slot {
    Waiter* waiter = Waiters().take();
    ~Slot() {
      DestroyValues(*waiter);
      Waiters().give_back(waiter);
    }
  };
  thread_local Slot slot;
  return *slot.waiter;
}

// Parkers to wake once this thread lets go of the dispatcher lock.
std::vector<Parker*>& PendingWakes() {
  thread_local std::vector<Parker*> pending;
  return pending;
}

struct WaitBlock {
  LIST_ENTRY links;  // first member: found from the object's wait list
  Waiter* waiter;
};

struct Entry {
  enum Kind { kCallback, kWaitTimeout, kTimer } kind;
  EventId id;
  std::function<void()> fn;
  Waiter* waiter = nullptr;
  uint64_t generation = 0;
  KTIMER* timer = nullptr;
};

using Key = std::pair<int64_t, uint64_t>;  // deadline, order of scheduling

// How long a thread that is about to sleep first watches for its wake, when
// the host has a core to spare for it: a hand-off between two threads that
// each run a few hundred microseconds then costs no trip through the kernel.
// On one core a spin only delays the thread it waits for, so none is done.
constexpr auto kSpin = std::chrono::microseconds(200);
// A spinning thread gives its core away this often, in case the scheduler
// put the thread it waits for behind it.
constexpr auto kSpinYield = std::chrono::microseconds(20);
// Spins pay only while the host really has the cores its count says (other
// tasks may take them): the spins of a run of kSpinWindow are counted, and
// when fewer than half of them saw their wake come, nobody spins until
// kSpinPause has passed; then a new run tries again. A spinning thread that
// finds this much time gone between two looks lost its core: that spin
// missed.
constexpr int kSpinWindow = 64;
constexpr auto kSpinPause = std::chrono::milliseconds(100);
constexpr auto kDescheduled = std::chrono::microseconds(50);

// Whether some core of the host is idle now, by the kernel's count of
// runnable tasks (looked at every 10 ms at most): a spin on a host whose
// cores are all taken by other tasks only slows them and the thread it waits
// for.
bool HostHasIdleCore() {
#if defined(__linux__)
  static std::atomic<int64_t> looked_ns{0};
  static std::atomic<bool> idle{true};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (now - looked_ns.load(std::memory_order_relaxed) < 10'000'000) return idle.load(std::memory_order_relaxed);
  looked_ns.store(now, std::memory_order_relaxed);
  int runnable = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%*f %*f %*f %d", &runnable) != 1) runnable = 0;
    std::fclose(f);
  }
  static const long online = sysconf(_SC_NPROCESSORS_ONLN);
  idle.store(runnable < online, std::memory_order_relaxed);
  return idle.load(std::memory_order_relaxed);
#else
  return true;
#endif
}

int UsableCpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

struct Dispatcher {
  DispatcherLock lock;
  std::vector<Parker*> quiet_waiters;  // drivers of time waiting for quiet
  Parker* clock_parker = nullptr;      // the real-time clock thread's
  ClockMode mode = ClockMode::Virtual;
  std::atomic<int64_t> virtual_now{0};
  Clock::time_point real_epoch = Clock::now();
  LONGLONG system_base = kVirtualSystemTimeBase;
  std::atomic<int> running{0};  // changed under the lock; a spinning driver of time reads it without
  int cpus = UsableCpus();
  int spinners = 0;
  int window_spins = 0, window_hits = 0;
  Clock::time_point no_spin_until;  // the spins of the last run did not pay
  std::atomic<bool> dpc_queued{false};
  std::set<Waiter*> threads;
  std::map<Key, Entry> queue;
  std::unordered_map<EventId, Key> by_id;
  uint64_t next_seq = 1;
  LIST_ENTRY dpcs;
  int executing_dpcs = 0;
  DISPATCHER_HEADER dpcs_idle;
  std::thread clock_thread;
  bool clock_stop = false;
  std::atomic<int64_t> stall_limit_ms{20000};
  // Under the virtual clock every platform thread is a fiber, and one OS
  // thread, the host (the driver of time), runs their turns one at a time,
  // in the order they became runnable.
  std::deque<Waiter*> runnable;
  bool host_set = false;
  std::thread::id host;
  Parker* host_parker = nullptr;            // the host, asleep
  std::atomic<uint64_t> turns{0};      // turns begun
  std::atomic<bool> in_turn{false};    // a fiber's turn runs now

  Dispatcher() {
    InitializeListHead(&dpcs);
    init_header(&dpcs_idle, kNotificationEvent, 1);
  }
};

Dispatcher& D() {
  static Dispatcher* d = new Dispatcher;  // lives until exit; threads may outlive main
  return *d;
}

int64_t NowLocked(Dispatcher& d) {
  if (d.mode == ClockMode::Virtual) return d.virtual_now.load(std::memory_order_relaxed);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - d.real_epoch).count();
}

using Guard = std::lock_guard<DispatcherLock>;
using Locked = std::unique_lock<DispatcherLock>;

void NotifyQuietLocked(Dispatcher& d) {
  for (Parker* p : d.quiet_waiters) PendingWakes().push_back(p);
}

void NotifyClockLocked(Dispatcher& d) {
  if (d.clock_parker) PendingWakes().push_back(d.clock_parker);
}

// A fiber's turn comes after those already runnable.
void QueueLocked(Dispatcher& d, Waiter* w) {
  w->turn = Waiter::kQueued;
  d.runnable.push_back(w);
  if (d.host_parker) PendingWakes().push_back(d.host_parker);
}

void WakeLocked(Dispatcher& d, Waiter* w) {
  if (w->woken.load(std::memory_order_relaxed)) return;
  w->woken.store(true, std::memory_order_release);
  if (w->spinning) {  // its core is busy from now on
    w->spinning = false;
    --d.spinners;
  }
  if (w->platform && w->blocked) {
    w->blocked = false;
    ++d.running;
  }
  if (w->fiber) {
    // One that is still switching out is queued by its host.
    if (w->turn == Waiter::kParked) QueueLocked(d, w);
    return;
  }
  PendingWakes().push_back(&w->parker);
}

// Whether the calling thread runs the fibers' turns: the first thread other
// than a platform thread that drives or waits under the virtual clock since
// the clock was reset. Fibers never move between OS threads, so what the
// compiler keeps of an OS thread's own variables across a switch stays right.
bool HostLocked(Dispatcher& d) {
  if (t_fiber || d.mode != ClockMode::Virtual) return false;
  const std::thread::id me = std::this_thread::get_id();
  if (!d.host_set) {
    d.host_set = true;
    d.host = me;
  }
  return d.host == me;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// On a fiber: its turn ends until the host runs it again.
void SuspendLocked(Waiter& w, Locked& l) {
  w.turn = Waiter::kSwitching;
  l.unlock();
  w.fiber->suspend();
  l.lock();
}

// On the host: runs the turns of the runnable fibers until none is left.
void RunFibersLocked(Dispatcher& d, Locked& l) {
  while (!d.runnable.empty()) {
    Waiter* w = d.runnable.front();
    d.runnable.pop_front();
    w->turn = Waiter::kRunning;
    d.turns.fetch_add(1, std::memory_order_relaxed);
    d.in_turn.store(true, std::memory_order_relaxed);
    l.unlock();
    t_fiber = w;
    w->fiber->run();
    t_fiber = nullptr;
    l.lock();
    d.in_turn.store(false, std::memory_order_relaxed);
    if (w->fiber->done()) {
      Fiber::destroy(w->fiber);
      Waiters().give_back(w);
    } else if (w->woken.load(std::memory_order_relaxed) || w->yield_turn) {
      w->yield_turn = false;
      QueueLocked(d, w);
    } else {
      w->turn = Waiter::kParked;
    }
  }
}

void BlockLocked(Dispatcher& d, Waiter& w) {
  if (!w.platform) return;
  w.blocked = true;
  if (--d.running == 0) NotifyQuietLocked(d);
}

// Whether a thread about to sleep has a core of its own to spin on: one that
// neither the runnable platform threads, nor the platform threads already
// spinning, nor the driver of time (running, or spinning for them) need.
bool SpareCoreLocked(const Dispatcher& d, bool driver_of_time) {
  const int needed = d.running.load(std::memory_order_relaxed) + d.spinners + 1 + (driver_of_time ? 0 : 1);
  return needed <= d.cpus;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Waits a while for done() with the lock released before the thread goes to
// sleep, for at most kSpin; true when done() came. On a core of its own the
// thread spins, giving the core away now and then; without one it gives the
// core away at every look, so that the thread it waits for runs at once
// (a hand-off through the scheduler alone, cheaper than a sleep and a wake).
// A platform thread on a core of its own counts in `spinners` until it is
// woken; the driver of time always has its core.
template <typename Done>
bool SpinLocked(Dispatcher& d, Locked& l, Waiter& w, bool driver_of_time, Done done) {
  if (Clock::now() < d.no_spin_until) return false;
  const bool own_core = SpareCoreLocked(d, driver_of_time) && HostHasIdleCore();
  if (own_core && !driver_of_time) {
    w.spinning = true;
    ++d.spinners;
  }
  l.unlock();
  const auto start = Clock::now();
  auto last = start, yield_at = start + kSpinYield;
  bool hit = true, descheduled = false;
  for (unsigned i = 1; !done(); ++i) {
    if (own_core) {
      CpuRelax();
      if (i % 64 != 0) continue;
    } else {
      std::this_thread::yield();
    }
    auto now = Clock::now();
    if (own_core && now >= yield_at) {
      std::this_thread::yield();
      now = Clock::now();
      yield_at = now + kSpinYield;
    }
    descheduled = own_core && now - last > kDescheduled;
    if (descheduled || now >= start + kSpin) {
      hit = done();
      break;
    }
    last = now;
  }
  l.lock();
  hit = hit && !descheduled;
  d.window_hits += hit ? 1 : 0;
  if (++d.window_spins == kSpinWindow) {
    if (2 * d.window_hits < d.window_spins) d.no_spin_until = Clock::now() + kSpinPause;
    d.window_spins = d.window_hits = 0;
  }
  if (w.spinning) {
    w.spinning = false;
    --d.spinners;
  }
  return hit;
}

EventId EnqueueLocked(Dispatcher& d, int64_t deadline, Entry entry) {
  const Key key{deadline, d.next_seq++};
  entry.id = key.second;
  const bool earliest = d.queue.empty() || key < d.queue.begin()->first;
  d.by_id[entry.id] = key;
  d.queue.emplace(key, std::move(entry));
  if (earliest) NotifyClockLocked(d);
  return key.second;
}

bool CancelLocked(Dispatcher& d, EventId id) {
  auto it = d.by_id.find(id);
  if (it == d.by_id.end()) return false;
  d.queue.erase(it->second);
  d.by_id.erase(it);
  return true;
}

bool InsertDpcLocked(Dispatcher& d, PKDPC dpc, PVOID a1, PVOID a2) {
  if (dpc->Inserted) return false;
  dpc->Inserted = TRUE;
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  InsertTailList(&d.dpcs, &dpc->DpcListEntry);
  d.dpc_queued.store(true, std::memory_order_release);
  d.dpcs_idle.SignalState = 0;
  NotifyQuietLocked(d);
  NotifyClockLocked(d);
  return true;
}

void RunOneDpcLocked(Dispatcher& d, Locked& l) {
  PLIST_ENTRY entry = RemoveHeadList(&d.dpcs);
  d.dpc_queued.store(!IsListEmpty(&d.dpcs), std::memory_order_relaxed);
  KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
  dpc->Inserted = FALSE;
  const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
  PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
  ++d.executing_dpcs;
  l.unlock();
  const KIRQL saved = current_irql();
  current_irql() = DISPATCH_LEVEL;
  if (routine) routine(dpc, context, a1, a2);
  current_irql() = saved;
  l.lock();
  if (--d.executing_dpcs == 0 && IsListEmpty(&d.dpcs)) {
    d.dpcs_idle.SignalState = 1;
    wake_waiters_locked(&d.dpcs_idle);
  }
}

// Fires one queued deadline that has been taken off the queue.
void ProcessLocked(Dispatcher& d, Entry& e, Locked& l) {
  switch (e.kind) {
    case Entry::kWaitTimeout:
      if (e.waiter->generation == e.generation && !e.waiter->woken) {
        e.waiter->timed_out = true;
        WakeLocked(d, e.waiter);
      }
      break;
    case Entry::kTimer: {
      KTIMER* t = e.timer;
      t->EventId = 0;
      t->Header.SignalState = 1;
      wake_waiters_locked(&t->Header);
      if (t->Period > 0) {
        t->DueTime += static_cast<int64_t>(t->Period) * kNsPerMs;
        Entry next{Entry::kTimer, 0, {}, nullptr, 0, t};
        t->EventId = EnqueueLocked(d, t->DueTime, std::move(next));
      }
      if (t->Dpc) InsertDpcLocked(d, t->Dpc, nullptr, nullptr);
      break;
    }
    case Entry::kCallback: {
      auto fn = std::move(e.fn);
      l.unlock();
      fn();
      l.lock();
      break;
    }
  }
}

std::string DescribeLocked(Dispatcher& d) {
  std::string text;
  for (Waiter* w : d.threads) text += "  " + w->name + (w->blocked ? ": blocked\n" : ": running\n");
  return text;
}

[[noreturn]] void ReportStall(Dispatcher& d, const char* what) {
  std::fprintf(stderr,
               "platform clock: %s for %lld ms of wall time; a platform thread blocks outside the platform's "
               "waits or never blocks.\nthreads:\n%s",
               what, static_cast<long long>(d.stall_limit_ms.load()), DescribeLocked(d).c_str());
  std::fflush(stderr);
  std::abort();
}

void WaitQuietLocked(Dispatcher& d, Locked& l) {
  auto limit = Clock::now() + std::chrono::milliseconds(d.stall_limit_ms.load());
  Parker& parker = Self().parker;
  const bool host = HostLocked(d);
  bool spun = host;
  for (;;) {
    if (!IsListEmpty(&d.dpcs)) {
      RunOneDpcLocked(d, l);
      continue;
    }
    if (host && !d.runnable.empty()) {
      RunFibersLocked(d, l);
      continue;
    }
    if (d.running == 0) return;
    if (!spun) {
      spun = true;
      // Whether it came or not, look again under the lock before sleeping.
      SpinLocked(d, l, Self(), true, [&] {
        return d.running.load(std::memory_order_acquire) == 0 || d.dpc_queued.load(std::memory_order_acquire);
      });
      continue;
    }
    d.quiet_waiters.push_back(&parker);
    if (host) d.host_parker = &parker;
    l.unlock();
    const bool woken = parker.park_until(limit);
    l.lock();
    if (host) d.host_parker = nullptr;
    std::erase(d.quiet_waiters, &parker);
    if (!woken && d.running != 0 && IsListEmpty(&d.dpcs) && d.runnable.empty()) ReportStall(d, "no quiet");
  }
}

// Takes the earliest deadline at or before `until` off the queue.
bool PopDueLocked(Dispatcher& d, int64_t until, Entry* out) {
  if (d.queue.empty() || d.queue.begin()->first.first > until) return false;
  auto it = d.queue.begin();
  const int64_t deadline = it->first.first;
  if (d.mode == ClockMode::Virtual && deadline > d.virtual_now.load()) d.virtual_now.store(deadline);
  *out = std::move(it->second);
  d.by_id.erase(out->id);
  d.queue.erase(it);
  return true;
}

void ClockThread() {
  Dispatcher& d = D();
  Parker& parker = Self().parker;
  Locked l(d.lock);
  d.clock_parker = &parker;
  while (!d.clock_stop) {
    if (!IsListEmpty(&d.dpcs)) {
      RunOneDpcLocked(d, l);
      continue;
    }
    Entry e;
    if (PopDueLocked(d, NowLocked(d), &e)) {
      ProcessLocked(d, e, l);
      continue;
    }
    const bool forever = d.queue.empty();
    const Clock::time_point until =
        forever ? Clock::time_point::max() : d.real_epoch + std::chrono::nanoseconds(d.queue.begin()->first.first);
    l.unlock();
    if (forever) {
      parker.park();
    } else {
      parker.park_until(until);
    }
    l.lock();
  }
  d.clock_parker = nullptr;
}

}  // namespace

void DispatcherLock::unlock() {
  lock_.unlock();
  std::vector<Parker*>& pending = PendingWakes();
  for (Parker* p : pending) p->unpark();
  pending.clear();
}

DispatcherLock& dispatcher_lock() { return D().lock; }

KIRQL& current_irql() { return Self().irql; }

namespace {
std::atomic<size_t> next_thread_value_key{0};
}  // namespace

size_t new_thread_value_key() {
  const size_t key = next_thread_value_key.fetch_add(1);
  if (key >= kMaxThreadValues) {
    std::fprintf(stderr, "platform: more than %zu per-thread values\n", kMaxThreadValues);
    std::abort();
  }
  return key;
}

void* thread_value(size_t key, void* (*make)(), void (*destroy)(void*)) {
  Waiter::Value& v = Self().values[key];
  if (!v.value) v = Waiter::Value{make(), destroy};
  return v.value;
}

void init_header(DISPATCHER_HEADER* header, ObjectType type, LONG state) {
  header->Type = type;
  header->SignalState = state;
  InitializeListHead(&header->WaitListHead);
}

void wake_waiters_locked(DISPATCHER_HEADER* header) {
  Dispatcher& d = D();
  for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
    WakeLocked(d, reinterpret_cast<WaitBlock*>(e)->waiter);
  }
}

namespace {

bool Signalled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

void Consume(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case kSynchronizationEvent:
    case kSynchronizationTimer:
      h->SignalState = 0;
      break;
    case kSemaphore:
      --h->SignalState;
      break;
    default:
      break;
  }
}

}  // namespace

namespace {

std::optional<NTSTATUS> SatisfyLocked(DISPATCHER_HEADER* const* objects, ULONG count, bool wait_all) {
  if (wait_all) {
    bool all = true;
    for (ULONG i = 0; i < count; ++i) all = all && Signalled(objects[i]);
    if (all && count > 0) {
      for (ULONG i = 0; i < count; ++i) Consume(objects[i]);
      return STATUS_SUCCESS;
    }
    return std::nullopt;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (Signalled(objects[i])) {
      Consume(objects[i]);
      return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<NTSTATUS> try_wait_for_objects(DISPATCHER_HEADER* const* objects, ULONG count, bool wait_all) {
  if (count > kMaxWaitObjects) return std::nullopt;
  Guard guard(D().lock);
  return SatisfyLocked(objects, count, wait_all);
}

NTSTATUS wait_for_objects(DISPATCHER_HEADER* const* objects, ULONG count, bool wait_all,
                          std::optional<int64_t> timeout_ns) {
  if (count > kMaxWaitObjects) return STATUS_INVALID_PARAMETER;
  Dispatcher& d = D();
  Waiter& w = Self();
  Locked l(d.lock);
  const int64_t deadline = timeout_ns ? NowLocked(d) + *timeout_ns : 0;
  for (;;) {
    if (std::optional<NTSTATUS> done = SatisfyLocked(objects, count, wait_all)) return *done;
    if (timeout_ns && deadline <= NowLocked(d)) {
      // A thread that only looks gives the others their turns first, as a
      // core of their own would have let them run meanwhile.
      if (w.fiber && !d.runnable.empty()) {
        w.yield_turn = true;
        SuspendLocked(w, l);
      }
      return STATUS_TIMEOUT;
    }
    // A thread whose process ended goes at the wait it would block in.
    if (w.exit_requested) throw ThreadExit{};

    WaitBlock blocks[kMaxWaitObjects];
    for (ULONG i = 0; i < count; ++i) {
      blocks[i].waiter = &w;
      InsertTailList(&objects[i]->WaitListHead, &blocks[i].links);
    }
    w.woken.store(false, std::memory_order_relaxed);
    w.timed_out = false;
    ++w.generation;
    EventId timeout_event = 0;
    if (timeout_ns) {
      Entry e{Entry::kWaitTimeout, 0, {}, &w, w.generation, nullptr};
      timeout_event = EnqueueLocked(d, deadline, std::move(e));
    }
    BlockLocked(d, w);
    bool spun = false;
    while (!w.woken.load(std::memory_order_relaxed)) {
      if (w.fiber) {
        SuspendLocked(w, l);
      } else if (!w.platform && d.mode == ClockMode::Virtual) {
        // The driver of time itself waiting: only platform threads can wake it.
        const bool host = HostLocked(d);
        if (host && !d.runnable.empty()) {
          RunFibersLocked(d, l);
          continue;
        }
        if (host) d.host_parker = &w.parker;
        l.unlock();
        const bool woken = w.parker.park_until(Clock::now() + std::chrono::milliseconds(d.stall_limit_ms.load()));
        l.lock();
        if (host) d.host_parker = nullptr;
        if (!woken && !w.woken.load(std::memory_order_relaxed) && d.runnable.empty()) {
          ReportStall(d, "a thread that drives virtual time waits on a platform object");
        }
      } else if (!spun) {
        spun = true;
        SpinLocked(d, l, w, !w.platform, [&] { return w.woken.load(std::memory_order_acquire); });
      } else {
        l.unlock();
        w.parker.park();
        l.lock();
      }
    }
    for (ULONG i = 0; i < count; ++i) RemoveEntryList(&blocks[i].links);
    if (timeout_event) CancelLocked(d, timeout_event);
    if (w.timed_out) return STATUS_TIMEOUT;
  }
}

std::optional<int64_t> relative_timeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return std::nullopt;
  if (timeout->QuadPart <= 0) return -timeout->QuadPart * 100;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const LONGLONG delta = timeout->QuadPart - now.QuadPart;
  return delta > 0 ? delta * 100 : 0;
}

LONGLONG system_time_base() {
  Dispatcher& d = D();
  Guard guard(d.lock);
  return d.system_base;
}

namespace {

// A fiber's whole life, as an OS thread's below.
void FiberMain(void* context) {
  Dispatcher& d = D();
  Waiter& w = *static_cast<Waiter*>(context);
  const ThreadStart start = w.start;
  try {
    start.routine(start.context);
  } catch (const ThreadExit&) {
  }
  {
    Guard guard(d.lock);
    d.threads.erase(&w);
    if (start.exit_object) {
      start.exit_object->SignalState = 1;
      wake_waiters_locked(start.exit_object);
    }
    if (--d.running == 0) NotifyQuietLocked(d);
  }
  if (start.on_exit) start.on_exit(start.exit_context);
  DestroyValues(w);
}

// Reports a fiber's turn that lasts longer than the stall limit: it blocks
// outside the platform, or never blocks, and its host cannot look.
void Watchdog() {
  Dispatcher& d = D();
  uint64_t seen = 0;
  int64_t seen_since = 0;
  for (;;) {
    const int64_t limit_ms = d.stall_limit_ms.load(std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(limit_ms / 4, 1, 100)));
    const uint64_t turn = d.turns.load(std::memory_order_relaxed);
    const int64_t now = SteadyNs();
    if (!d.in_turn.load(std::memory_order_relaxed) || turn != seen) {
      seen = turn;
      seen_since = now;
      continue;
    }
    if (now - seen_since < limit_ms * kNsPerMs) continue;
    // The stuck thread may hold the lock itself: then the report goes without the threads.
    bool locked = false;
    for (int i = 0; i < 100 && !(locked = d.lock.try_lock()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (d.in_turn.load(std::memory_order_relaxed) && d.turns.load(std::memory_order_relaxed) == seen) {
      if (locked) ReportStall(d, "no quiet");
      std::fprintf(stderr,
                   "platform clock: no quiet for %lld ms of wall time; a platform thread blocks outside the "
                   "platform's waits or never blocks.\n",
                   static_cast<long long>(limit_ms));
      std::abort();
    }
    if (locked) d.lock.unlock();
  }
}

std::atomic<bool> watchdog_started{false};

void StartWatchdog() {
  if (watchdog_started.exchange(true)) return;
  static const bool once = [] {
    // A forked child has no watchdog until it makes one of its own.
    pthread_atfork(nullptr, nullptr, [] { watchdog_started.store(false); });
    return true;
  }();
  (void)once;
  std::thread(Watchdog).detach();
}

}  // namespace

bool start_platform_thread(const ThreadStart& start) {
  Dispatcher& d = D();
  {
    Locked l(d.lock);
    if (d.mode == ClockMode::Virtual && threads_take_turns()) {
      l.unlock();
      Waiter* w = Waiters().take();
      w->platform = true;
      w->name = start.name ? start.name : "thread";
      w->thread_object = start.exit_object;
      w->start = start;
      w->fiber = Fiber::create(&FiberMain, w);
      if (!w->fiber) {
        Waiters().give_back(w);
        return false;
      }
      StartWatchdog();
      l.lock();
      ++d.running;
      d.threads.insert(w);
      QueueLocked(d, w);
      return true;
    }
    ++d.running;
  }
  try {
    std::thread([start] {
      Dispatcher& d = D();
      Waiter& w = Self();
      w.platform = true;
      w.name = start.name ? start.name : "thread";
      w.thread_object = start.exit_object;
      {
        Guard guard(d.lock);
        d.threads.insert(&w);
      }
      try {
        start.routine(start.context);
      } catch (const ThreadExit&) {
      }
      {
        Guard guard(d.lock);
        d.threads.erase(&w);
        if (start.exit_object) {
          start.exit_object->SignalState = 1;
          wake_waiters_locked(start.exit_object);
        }
        if (--d.running == 0) NotifyQuietLocked(d);
      }
      if (start.on_exit) start.on_exit(start.exit_context);
    }).detach();
  } catch (const std::system_error&) {
    Guard guard(d.lock);
    if (--d.running == 0) NotifyQuietLocked(d);
    return false;
  }
  return true;
}

bool on_platform_thread() { return Self().platform; }

bool request_thread_exit(DISPATCHER_HEADER* exit_object) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  for (Waiter* w : d.threads) {
    if (w->thread_object != exit_object || exit_object == nullptr) continue;
    w->exit_requested = true;
    if (w->blocked) WakeLocked(d, w);
    return true;
  }
  return false;
}

DISPATCHER_HEADER* current_thread_object() { return Self().thread_object; }

bool header_signalled(DISPATCHER_HEADER* header) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  return header->SignalState > 0;
}

void set_timer(KTIMER* timer, int64_t deadline_ns, LONG period_ms, PKDPC dpc) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  if (timer->EventId) CancelLocked(d, timer->EventId);
  timer->Header.SignalState = 0;
  timer->DueTime = deadline_ns;
  timer->Period = period_ms;
  timer->Dpc = dpc;
  Entry e{Entry::kTimer, 0, {}, nullptr, 0, timer};
  timer->EventId = EnqueueLocked(d, deadline_ns, std::move(e));
}

bool cancel_timer(KTIMER* timer) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  if (timer->EventId == 0) return false;
  CancelLocked(d, timer->EventId);
  timer->EventId = 0;
  return true;
}

bool timer_inserted(KTIMER* timer) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  return timer->EventId != 0;
}

bool insert_dpc(PKDPC dpc, PVOID a1, PVOID a2) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  return InsertDpcLocked(d, dpc, a1, a2);
}

bool remove_dpc(PKDPC dpc) {
  Dispatcher& d = D();
  Guard guard(d.lock);
  if (!dpc->Inserted) return false;
  RemoveEntryList(&dpc->DpcListEntry);
  d.dpc_queued.store(!IsListEmpty(&d.dpcs), std::memory_order_relaxed);
  dpc->Inserted = FALSE;
  if (IsListEmpty(&d.dpcs) && d.executing_dpcs == 0) {
    d.dpcs_idle.SignalState = 1;
    wake_waiters_locked(&d.dpcs_idle);
  }
  return true;
}

void flush_dpcs() {
  Dispatcher& d = D();
  if (!on_platform_thread() && d.mode == ClockMode::Virtual) {
    Locked l(d.lock);
    while (!IsListEmpty(&d.dpcs)) RunOneDpcLocked(d, l);
    return;
  }
  DISPATCHER_HEADER* idle = &d.dpcs_idle;
  wait_for_objects(&idle, 1, false, std::nullopt);
}

}  // namespace detail

using detail::D;
using detail::Guard;
using detail::Locked;

int64_t now_ns() {
  auto& d = D();
  if (d.mode == ClockMode::Virtual) return d.virtual_now.load(std::memory_order_relaxed);
  Guard guard(d.lock);
  return detail::NowLocked(d);
}

ClockMode clock_mode() {
  auto& d = D();
  Guard guard(d.lock);
  return d.mode;
}

void reset_clock(ClockMode mode) {
  auto& d = D();
  std::thread old_clock;
  {
    Locked l(d.lock);
    if (!d.threads.empty() || d.running != 0) {
      std::fprintf(stderr, "platform clock: reset while platform threads run:\n%s",
                   detail::DescribeLocked(d).c_str());
      std::abort();
    }
    for (auto it = d.queue.begin(); it != d.queue.end();) {
      if (it->second.kind == detail::Entry::kTimer) {
        std::fprintf(stderr, "platform clock: reset with a kernel timer still set\n");
        std::abort();
      }
      it = d.queue.erase(it);
    }
    d.by_id.clear();
    if (d.clock_thread.joinable()) {
      d.clock_stop = true;
      detail::NotifyClockLocked(d);
      old_clock = std::move(d.clock_thread);
    }
  }
  if (old_clock.joinable()) old_clock.join();
  Guard guard(d.lock);
  d.clock_stop = false;
  d.host_set = false;
  d.cpus = detail::UsableCpus();
  d.mode = mode;
  d.virtual_now.store(0);
  d.real_epoch = detail::Clock::now();
  if (mode == ClockMode::Real) {
    const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    d.system_base = detail::kUnixEpochSystemTime + since_unix.count() / 100;
    d.clock_thread = std::thread(detail::ClockThread);
  } else {
    d.system_base = detail::kVirtualSystemTimeBase;
  }
}

EventId schedule_at(int64_t deadline_ns, std::function<void()> fn) {
  auto& d = D();
  Guard guard(d.lock);
  detail::Entry e{detail::Entry::kCallback, 0, std::move(fn)};
  return detail::EnqueueLocked(d, deadline_ns, std::move(e));
}

EventId schedule_after(int64_t delay_ns, std::function<void()> fn) {
  return schedule_at(now_ns() + (delay_ns > 0 ? delay_ns : 0), std::move(fn));
}

bool cancel_event(EventId id) {
  auto& d = D();
  Guard guard(d.lock);
  return detail::CancelLocked(d, id);
}

void wait_quiet() {
  auto& d = D();
  Locked l(d.lock);
  if (d.mode == ClockMode::Virtual) detail::WaitQuietLocked(d, l);
}

namespace {

// Fires deadlines up to `until` one at a time, waiting for quiet around each.
bool RunVirtual(int64_t until, const std::function<bool()>* pred) {
  auto& d = D();
  for (;;) {
    Locked l(d.lock);
    detail::WaitQuietLocked(d, l);
    if (pred) {
      l.unlock();
      if ((*pred)()) return true;
      l.lock();
    }
    detail::Entry e;
    if (!detail::PopDueLocked(d, until, &e)) {
      if (until > d.virtual_now.load()) d.virtual_now.store(until);
      detail::WaitQuietLocked(d, l);
      l.unlock();
      return pred ? (*pred)() : true;
    }
    detail::ProcessLocked(d, e, l);
  }
}

}  // namespace

void advance(int64_t d_ns) {
  if (clock_mode() == ClockMode::Real) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d_ns));
    return;
  }
  RunVirtual(now_ns() + (d_ns > 0 ? d_ns : 0), nullptr);
}

void run_until_idle() {
  if (clock_mode() == ClockMode::Real) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  RunVirtual(now_ns(), nullptr);
}

bool run_until(const std::function<bool()>& pred, int64_t limit_ns) {
  const int64_t end = now_ns() + limit_ns;
  if (clock_mode() == ClockMode::Real) {
    while (!pred()) {
      if (now_ns() >= end) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  return RunVirtual(end, &pred);
}

void call_on_platform_thread(const std::function<void()>& fn, const char* name) {
  struct Call {
    const std::function<void()>* fn;
    DISPATCHER_HEADER exit;
  } call{&fn, {}};
  detail::init_header(&call.exit, detail::kNotificationEvent, 0);
  detail::ThreadStart start{[](void* c) { (*static_cast<Call*>(c)->fn)(); }, &call, &call.exit, nullptr, nullptr,
                            name};
  if (!detail::start_platform_thread(start)) {
    std::fprintf(stderr, "platform: cannot start a thread\n");
    std::abort();
  }
  // The exit object is signalled after the thread's last touch of the call.
  auto ended = [&] { return detail::header_signalled(&call.exit); };
  if (clock_mode() == ClockMode::Virtual) {
    if (!run_until(ended, seconds(3600))) {
      std::fprintf(stderr, "platform: %s did not return within an hour of virtual time\n%s", name,
                   describe_threads().c_str());
      std::abort();
    }
  } else {
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void set_stall_limit_ms(int64_t limit) {
  auto& d = D();
  Guard guard(d.lock);
  d.stall_limit_ms = limit;
}

std::string describe_threads() {
  auto& d = D();
  Guard guard(d.lock);
  return detail::DescribeLocked(d);
}

bool threads_take_turns() {
  static const bool turns = [] {
    const char* choice = std::getenv("CVN_PLATFORM_THREADS");
    if (choice != nullptr && std::string_view(choice) == "os") return false;
    if (choice != nullptr && std::string_view(choice) == "fibers") return true;
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
  }();
  return turns;
}

int live_platform_threads() {
  auto& d = D();
  Guard guard(d.lock);
  return static_cast<int>(d.threads.size());
}

}  // namespace platform
