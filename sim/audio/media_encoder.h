// The sending side of an SBC stream, as a phone runs it: PCM in, complete
// media packets out, and the audio clock that says when each one is due.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/audio/media_packet.h"
#include "sim/audio/pcm.h"
#include "sim/audio/sbc_config.h"
#include "sim/audio/sbc_handle.h"

namespace sim::audio {

// Our own synchronisation source identifier.
constexpr uint32_t kDefaultSsrc = 0x53494D31;

struct SbcEncoderOptions {
  SbcConfig config;                 // as accepted by the PC
  int bitpool = 53;                 // within the configuration's range
  size_t mtu = 672;                 // the media channel's outgoing MTU: no packet is longer
  bool content_protection = false;  // SCMS-T: one header octet after RTP
  uint8_t cp_header = 0x00;         // bit 1 Cp-bit, bit 0 L-bit
  int max_frames_per_packet = kMaxFramesPerPacket;
  uint32_t ssrc = kDefaultSsrc;
  uint16_t first_sequence = 0;
  uint32_t first_timestamp = 0;
};

class SbcMediaEncoder {
 public:
  static std::unique_ptr<SbcMediaEncoder> create(const SbcEncoderOptions& options, std::string* error);

  // Appends PCM in the stream's format (whole sample frames).
  void push(std::span<const int16_t> pcm);
  // The next full packet, once enough PCM has been pushed.
  std::optional<MediaPacket> pop();
  // What is left (less than a packet) as one last shorter packet, its final
  // frame padded with silence; nothing when no PCM is left.
  std::optional<MediaPacket> flush();
  // Reads one packet's worth of PCM from `source` and encodes it; at the end
  // of the source a shorter packet, then nothing.
  std::optional<MediaPacket> next_packet(PcmSource& source);

  const SbcEncoderOptions& options() const { return options_; }
  size_t header_length() const;
  size_t frame_length() const { return frame_length_; }
  int frames_per_packet() const { return frames_per_packet_; }
  uint32_t samples_per_packet() const;
  uint16_t next_sequence() const { return sequence_; }
  uint32_t next_timestamp() const { return timestamp_; }
  // libsbc refusals: such a packet is not produced.
  uint64_t encode_failures() const { return encode_failures_; }

 private:
  explicit SbcMediaEncoder(const SbcEncoderOptions& options);
  size_t pending_frames() const;
  std::optional<MediaPacket> encode(int frames);

  SbcEncoderOptions options_;
  SbcHandle sbc_;
  size_t frame_length_ = 0;
  int frames_per_packet_ = 0;
  uint16_t sequence_;
  uint32_t timestamp_;
  std::vector<int16_t> pending_;  // PCM not yet encoded, from pending_start_
  std::vector<int16_t> packet_pcm_;  // one packet's PCM as the source gives it
  size_t pending_start_ = 0;
  uint64_t encode_failures_ = 0;
};

// The audio clock of a stream: a packet is due when the audio before it has
// played. A source sends while the clock has reached next_due_ns() and
// reports each packet's samples to sent(). Kept in whole samples and integer nanoseconds, so the schedule
// stays exact over any length of stream (a frame duration rounded to whole
// microseconds drifts by a sizeable fraction of a second an hour).
class Pacer {
 public:
  explicit Pacer(uint32_t sample_rate_hz) : rate_(sample_rate_hz) { assert(sample_rate_hz > 0); }

  // Nanoseconds from stream start at which sample number `samples` plays:
  // the first instant not before its exact time.
  uint64_t due_ns(uint64_t samples) const;
  void sent(uint32_t samples) { samples_sent_ += samples; }
  uint64_t samples_sent() const { return samples_sent_; }
  uint64_t next_due_ns() const { return due_ns(samples_sent_); }

 private:
  uint64_t rate_;
  uint64_t samples_sent_ = 0;
};

}  // namespace sim::audio
