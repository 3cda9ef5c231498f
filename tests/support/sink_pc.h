// A PC whose driver has its control device (a phone's node is started), for
// the service's sink playback tests, which include the user-mode facade and
// so cannot see the kernel: PCM delivered as the sink media path delivers
// it, and the reads pending on the SinkStream. Plain C++ types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sink_pc {

class Pc {
 public:
  Pc();
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  // One block of decoded PCM: it completes the oldest pending read, or is
  // dropped when none is pending.
  void Deliver(std::span<const uint8_t> pcm);
  size_t PendingReads() const;
  // The phone goes: the driver unloads and its control device with it.
  void Unpair();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sink_pc
