// The PC's sink end until the control device exists: SinkStreamDeliver as
// the sink media path needs it (the oldest pending read takes the PCM, cut to
// its length; with no read pending the PCM is dropped), fed by a reader that
// keeps reads pending, as the audio service does.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace cvnsim {

class SinkTap {
 public:
  static constexpr size_t kReadSize = 1024;
  static constexpr size_t kReadsPending = 31;

  // The tap the driver delivers into while it lives (one at a time).
  SinkTap();
  ~SinkTap();
  SinkTap(const SinkTap&) = delete;
  SinkTap& operator=(const SinkTap&) = delete;

  void deliver(const void* pcm, size_t length);
  // What the completed reads held since the last take, in order.
  std::vector<uint8_t> take_pcm();
  // The same into `pcm`, whose room the tap then reuses, so that a long run
  // taking as it goes keeps its size.
  void take_pcm(std::vector<uint8_t>* pcm);
  uint64_t delivered_frames() const;
  uint64_t truncated() const;
  uint64_t dropped() const;

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> pcm_;
  size_t pending_ = kReadsPending;  // the reader re-posts each completed read at once
  uint64_t delivered_ = 0, truncated_ = 0, dropped_ = 0;
};

}  // namespace cvnsim
