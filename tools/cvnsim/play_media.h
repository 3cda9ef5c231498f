// The phone's end of a cvnsim play run to the PC: the media loop that sends
// SBC packets on the audio clock, as scheduled events in platform time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "sim/audio/media_encoder.h"
#include "sim/audio/pcm.h"
#include "sim/avdtp/peer.h"

namespace cvnsim {

struct PhoneStats {
  uint64_t packets_sent = 0;
  uint64_t packets_refused = 0;  // not streaming, or above the media channel's MTU
  uint64_t frames_sent = 0;
  uint64_t samples_sent = 0;  // per channel, in sent packets
};

// Sends one packet whenever the audio before it has played, from the moment
// start() is called until the source runs dry or the stream stops streaming;
// with a lead, that much audio goes at once and the loop stays ahead by it
// (as phones fill a receiver's buffer at the start).
class PhoneMediaLoop {
 public:
  PhoneMediaLoop(sim::avdtp::Peer& peer, std::unique_ptr<sim::audio::SbcMediaEncoder> encoder,
                 sim::audio::PcmSource& source);
  ~PhoneMediaLoop();
  PhoneMediaLoop(const PhoneMediaLoop&) = delete;
  PhoneMediaLoop& operator=(const PhoneMediaLoop&) = delete;

  void start(int64_t lead_ns = 0);
  bool done() const { return done_; }
  const PhoneStats& stats() const { return stats_; }
  const sim::audio::SbcMediaEncoder& encoder() const { return *encoder_; }

 private:
  void tick();

  sim::avdtp::Peer& peer_;
  std::unique_ptr<sim::audio::SbcMediaEncoder> encoder_;
  sim::audio::PcmSource& source_;
  sim::audio::Pacer pacer_;
  int64_t start_ns_ = 0;
  platform::EventId event_ = 0;
  bool done_ = false;
  PhoneStats stats_;
};

}  // namespace cvnsim
