// The audio ends of a cvnsim play run: the phone's media loop that sends SBC
// packets to the PC on the audio clock, and the render stand-in that hands
// the PC's source path 10 ms of PCM at a time, as the render stream does.
// Both run as scheduled events in platform time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "sim/audio/media_encoder.h"
#include "sim/audio/pcm.h"
#include "sim/avdtp/peer.h"

struct A2dpContext;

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

struct RenderStats {
  uint64_t packets = 0;  // render packets handed on
  uint64_t pieces = 0;   // intake calls: one per packet, two where the cyclic buffer wraps
  uint64_t frames = 0;   // PCM sample frames handed on
};

// Every 10 ms the next packet of PCM goes into the cyclic buffer and is
// handed to the source PCM intake, cut in two where it crosses the buffer's
// end. The buffer is deliberately not a whole number of packets long, so the
// cut happens regularly.
class RenderStandIn {
 public:
  static constexpr int64_t kPacketPeriodNs = platform::ms(10);
  static constexpr size_t kCyclicFrames = 4096;

  RenderStandIn(A2dpContext* source, sim::audio::PcmSource& input);
  ~RenderStandIn();
  RenderStandIn(const RenderStandIn&) = delete;
  RenderStandIn& operator=(const RenderStandIn&) = delete;

  void start();
  bool done() const { return done_; }
  const RenderStats& stats() const { return stats_; }

 private:
  void tick();
  // Reads up to `frames` frames of input into the cyclic buffer at the write position.
  size_t fill(size_t frames);
  void hand_on(size_t offset_frames, size_t frames);

  A2dpContext* source_;
  sim::audio::PcmSource& input_;
  size_t channels_;
  size_t packet_frames_;
  std::vector<int16_t> cyclic_;
  size_t position_ = 0;  // frames, where the next packet starts
  int64_t start_ns_ = 0;
  platform::EventId event_ = 0;
  bool done_ = false;
  RenderStats stats_;
};

}  // namespace cvnsim
