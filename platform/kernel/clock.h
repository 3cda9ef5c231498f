// The platform clock. Every timer, timed wait, delay, sleep and counter read
// of the system goes through it.
//
// Virtual mode (the default): time moves only when the driver of time (a
// test's main thread, or cvnsim) says so, and only while every thread created
// through the platform is blocked in a platform wait; the clock then jumps to
// the earliest deadline, fires it, waits for quiet again, and so on.
// Real mode: a clock thread fires deadlines on the steady clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class ClockMode { Virtual, Real };

// Nanoseconds since the clock was reset.
int64_t now_ns();
ClockMode clock_mode();

// Back to the given mode at time 0. Only while no platform thread runs and
// nothing is scheduled (tests call it between cases).
void reset_clock(ClockMode mode = ClockMode::Virtual);

using EventId = uint64_t;
// Runs fn on the time-driving side at the deadline (absolute, ns). Events
// with equal deadlines run in the order they were scheduled.
EventId schedule_at(int64_t deadline_ns, std::function<void()> fn);
EventId schedule_after(int64_t delay_ns, std::function<void()> fn);
// False when the event already ran or was never scheduled.
bool cancel_event(EventId id);

// Waits until every platform thread is blocked and no DPC is queued, running
// queued DPCs meanwhile. Virtual mode only; called by the driver of time.
void wait_quiet();
// Moves time forward by d, firing every deadline on the way in order.
void advance(int64_t d_ns);
// Fires what is due now, until quiet with nothing due; time does not move.
void run_until_idle();
// Advances deadline by deadline until pred() holds or limit_ns have passed;
// returns pred().
bool run_until(const std::function<bool()>& pred, int64_t limit_ns);
// Runs fn on a new platform thread and drives time until it returns (for a
// test's main thread that needs to call code that blocks in platform waits).
void call_on_platform_thread(const std::function<void()>& fn, const char* name = "caller");

// Wall-clock time a platform thread may stay runnable without blocking in a
// platform wait before the clock reports it as stuck (it blocks outside the
// platform, or spins); the report names the threads and ends the process.
void set_stall_limit_ms(int64_t ms);

// Names of the platform threads alive, with "running" or "blocked".
std::string describe_threads();
int live_platform_threads();

// Under the virtual clock platform threads take turns as fibers on the driver
// of time's thread (cheap hand-offs, one schedule). ThreadSanitizer builds, and
// any run with CVN_PLATFORM_THREADS=os, run them as OS threads instead, so
// that what they share without synchronisation shows as a race.
bool threads_take_turns();

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t ms(int64_t n) { return n * kNsPerMs; }
constexpr int64_t seconds(int64_t n) { return n * kNsPerSecond; }

}  // namespace platform
