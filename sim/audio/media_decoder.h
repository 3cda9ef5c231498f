// The receiving side of an SBC stream, as a headset runs it: media packets
// in, PCM out. Every length in a packet is checked before it is read; a
// malformed packet or frame is counted under its reason and skipped.
#pragma once

#include <array>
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

// Why a whole packet was dropped.
enum class PacketDrop : uint8_t {
  kShorterThanRtpHeader,
  kNotRtpVersion2,
  kCsrcPastEnd,
  kExtensionPastEnd,
  kBadPadding,
  kNoPayloadHeader,  // packet ends before the CP or SBC payload header
  kFragmented,       // fragments of one frame are not reassembled
  kCount
};

// Why one frame was dropped. A frame whose start cannot be trusted also ends
// the packet: the frames after it cannot be found.
enum class FrameDrop : uint8_t {
  kBadSyncword,    // rest of the packet dropped
  kNotConfigured,  // header names another rate, mode, block or subband count
  kBadBitpool,     // zero or above what the frame's mode carries
  kTruncated,      // frame runs past the end of the packet
  kDecodeFailed,   // libsbc refused it (CRC): skipped, the next one is tried
  kCount
};

const char* to_string(PacketDrop reason);
const char* to_string(FrameDrop reason);

struct DecoderStats {
  uint64_t packets = 0;  // received, including dropped ones
  uint64_t frames_decoded = 0;
  uint64_t samples_decoded = 0;         // per channel
  uint64_t frame_count_mismatches = 0;  // payload header said otherwise
  uint64_t sequence_gaps = 0;           // packets whose sequence number did not follow
  uint64_t bitpool_outside_range = 0;   // decoded, but outside the configured range
  int last_bitpool = 0;
  std::array<uint64_t, static_cast<size_t>(PacketDrop::kCount)> packets_dropped{};
  std::array<uint64_t, static_cast<size_t>(FrameDrop::kCount)> frames_dropped{};

  uint64_t packets_dropped_total() const;
  uint64_t frames_dropped_total() const;
  // "packets 10 (dropped 1: fragmented 1), frames 70 (dropped 2: CRC 2), ..."
  std::string describe() const;
};

class SbcMediaDecoder {
 public:
  static std::unique_ptr<SbcMediaDecoder> create(const SbcConfig& config, bool content_protection, std::string* error);

  void receive(std::span<const uint8_t> packet);

  const SbcConfig& config() const { return config_; }
  PcmFormat format() const { return {config_.sample_rate_hz(), config_.channels()}; }
  const DecoderStats& stats() const { return stats_; }
  // Decoded PCM, interleaved, in arrival order.
  const std::vector<int16_t>& pcm() const { return pcm_; }
  // Hands over the PCM decoded so far (for a sink that writes as it goes).
  std::vector<int16_t> take_pcm();
  // The same into `pcm`, whose room the decoder then reuses.
  void take_pcm(std::vector<int16_t>* pcm);

 private:
  SbcMediaDecoder(const SbcConfig& config, bool content_protection)
      : config_(config), content_protection_(content_protection) {}
  struct Payload {
    size_t start;    // first frame
    size_t end;      // before any RTP padding
    uint8_t header;  // SBC payload header
  };
  // Where the frames lie, or nothing when the packet is dropped.
  std::optional<Payload> find_payload(std::span<const uint8_t> packet);
  void decode_frames(std::span<const uint8_t> frames, int declared);
  // Length of the frame at the start of `frame`, or the reason to drop it.
  std::optional<size_t> check_frame(std::span<const uint8_t> frame, FrameDrop* reason);
  void note_sequence(uint16_t sequence);

  SbcConfig config_;
  bool content_protection_;
  SbcHandle sbc_;
  DecoderStats stats_;
  std::vector<int16_t> pcm_;
  std::optional<uint16_t> expected_sequence_;
};

}  // namespace sim::audio
