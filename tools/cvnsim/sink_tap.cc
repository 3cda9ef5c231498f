/*
 * Gives the driver core the SinkStreamDeliver it calls and hands the PCM to the SinkTap registered
 * in g_tap, which collects it under its lock until take_pcm empties the buffer.
 */
#include "tools/cvnsim/sink_tap.h"

#include <atomic>

#include "driver/core/sink_stream.h"
#include "driver/core/trace.h"

namespace cvnsim {

namespace {
std::atomic<SinkTap*> g_tap{nullptr};
}

SinkTap::SinkTap() { g_tap.store(this); }

SinkTap::~SinkTap() { g_tap.store(nullptr); }

void SinkTap::deliver(const void* pcm, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (pending_ == 0) {
    ++dropped_;
    return;
  }
  // A payload longer than one read keeps only its head: 1500 bytes leave 1024 and count once in
  // truncated_.
  const size_t n = length < kReadSize ? length : kReadSize;
  if (n < length) ++truncated_;
  const auto* bytes = static_cast<const uint8_t*>(pcm);
  pcm_.insert(pcm_.end(), bytes, bytes + n);
  ++delivered_;
}

std::vector<uint8_t> SinkTap::take_pcm() {
  std::vector<uint8_t> out;
  take_pcm(&out);
  return out;
}

void SinkTap::take_pcm(std::vector<uint8_t>* pcm) {
  pcm->clear();
  std::lock_guard<std::mutex> guard(lock_);
  pcm->swap(pcm_);
}

uint64_t SinkTap::delivered_frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return delivered_;
}

uint64_t SinkTap::truncated() const {
  std::lock_guard<std::mutex> guard(lock_);
  return truncated_;
}

uint64_t SinkTap::dropped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

}  // namespace cvnsim

void SinkStreamDeliver(const void* pcm, ULONG length) {
  // The tap is used after this load, so deliveries must have ended before it is destroyed.
  if (cvnsim::SinkTap* tap = cvnsim::g_tap.load()) {
    tap->deliver(pcm, length);
  } else {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "sink PCM of %u bytes dropped: no reader", length);
  }
}
