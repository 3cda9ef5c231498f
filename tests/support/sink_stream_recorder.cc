/*
 * Defines SinkStreamDeliver over an in-memory queue, so that the media path can run without a
 * control device. Tests queue read lengths with post_reads; each delivered block takes the oldest
 * or counts as dropped. All calls share one State under its lock, so reset belongs between tests.
 */
#include "tests/support/sink_stream_recorder.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "driver/core/trace.h"

namespace fake_sink_stream {
namespace {

struct State {
  std::mutex lock;
  bool control_device = true;
  std::deque<ULONG> reads;
  std::vector<Completion> completed;
  unsigned dropped = 0;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void reset() {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.control_device = true;
  s.reads.clear();
  s.completed.clear();
  s.dropped = 0;
}

void set_control_device(bool present) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.control_device = present;
}

void post_reads(unsigned count, ULONG length) {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.reads.insert(s.reads.end(), count, length);
}

size_t pending() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.reads.size();
}

// Returns a copy made under the lock, so later deliveries do not change it.
std::vector<Completion> completed() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.completed;
}

unsigned dropped() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.dropped;
}

}  // namespace fake_sink_stream

void SinkStreamDeliver(const void* pcm, ULONG length) {
  fake_sink_stream::State& s = fake_sink_stream::state();
  std::lock_guard guard(s.lock);
  // With the device absent, queued reads stay queued and can complete once it is present again.
  if (!s.control_device || s.reads.empty()) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "%u PCM octets dropped: no read pending", length);
    s.dropped++;
    return;
  }
  const ULONG requested = s.reads.front();
  s.reads.pop_front();
  // One block completes one read, whatever the sizes. A read of 512 given 100 octets completes
  // with 100; a read of 100 given 512 keeps the first 100, and the other 412 are lost without
  // counting in dropped().
  const ULONG n = std::min(requested, length);
  if (n < length) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "read of %u octets for a block of %u: tail dropped", requested,
                length);
  }
  const auto* bytes = static_cast<const UCHAR*>(pcm);
  // The octets are copied, so the caller may reuse its buffer.
  s.completed.push_back({requested, std::vector<UCHAR>(bytes, bytes + n)});
}
