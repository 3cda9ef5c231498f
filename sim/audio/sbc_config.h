// SBC stream configuration as a remote device holds it: the four codec
// information octets of an AVDTP Media Codec element, and the numbers the
// codec and the media packets are built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sim::audio {

// Values are the codes of the SBC frame header.
enum class SbcFrequency : uint8_t { k16000 = 0, k32000 = 1, k44100 = 2, k48000 = 3 };
enum class SbcChannelMode : uint8_t { kMono = 0, kDualChannel = 1, kStereo = 2, kJointStereo = 3 };
enum class SbcAllocation : uint8_t { kLoudness = 0, kSnr = 1 };

// The A2DP bitpool range.
constexpr int kSbcMinBitpool = 2;
constexpr int kSbcMaxBitpool = 250;
// Octets of the SBC codec information (after media type and codec type).
constexpr size_t kSbcCodecInfoSize = 4;

struct SbcConfig {
  SbcFrequency frequency = SbcFrequency::k44100;
  SbcChannelMode mode = SbcChannelMode::kJointStereo;
  int blocks = 16;   // 4, 8, 12 or 16
  int subbands = 8;  // 4 or 8
  SbcAllocation allocation = SbcAllocation::kLoudness;
  int min_bitpool = kSbcMinBitpool;
  int max_bitpool = 53;

  // A configuration names exactly one value of each field; every other octet
  // pattern (no bit, several bits, a bad bitpool range) is refused.
  static std::optional<SbcConfig> from_codec_info(std::span<const uint8_t> octets);
  std::array<uint8_t, kSbcCodecInfoSize> to_codec_info() const;

  // "44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53"
  std::string describe() const;

  bool valid() const;
  int sample_rate_hz() const;
  int channels() const;
  // PCM samples per channel in one frame.
  int samples_per_frame() const { return blocks * subbands; }
  // PCM bytes (16-bit, interleaved) in one frame.
  size_t codesize() const { return static_cast<size_t>(samples_per_frame() * channels() * 2); }
  // Encoded frame length in octets at this bitpool, by the SBC frame-length rule.
  size_t frame_length(int bitpool) const;
  // Highest bitpool the SBC frame allows for this mode and subband count.
  int frame_bitpool_limit() const;
  // What a source sends at: the top of the range, as far as the frame carries it.
  int highest_usable_bitpool() const {
    return max_bitpool < frame_bitpool_limit() ? max_bitpool : frame_bitpool_limit();
  }

  bool operator==(const SbcConfig&) const = default;
};

const char* to_string(SbcChannelMode mode);
const char* to_string(SbcFrequency frequency);

}  // namespace sim::audio
