/*
 * Converts between the four SBC codec information octets and SbcConfig, and derives rates, frame
 * sizes and bitpool limits from its fields. Decoding turns each one-hot bit field into a table
 * index, builds the config from those indices and lets valid() have the last word. Encoding and
 * the derived numbers do no checking of their own, so they count on a config that valid() accepts.
 */
#include "sim/audio/sbc_config.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace sim::audio {
namespace {

// First octet: frequency in bits 7..4, channel mode in bits 3..0, highest bit
// the first code. Second octet: blocks in 7..4, subbands in 3..2, allocation
// in 1..0.
constexpr uint8_t kFrequencyBits[] = {0x80, 0x40, 0x20, 0x10};  // 16, 32, 44.1, 48 kHz
constexpr uint8_t kModeBits[] = {0x08, 0x04, 0x02, 0x01};       // mono, dual, stereo, joint
constexpr uint8_t kBlocksBits[] = {0x80, 0x40, 0x20, 0x10};     // 4, 8, 12, 16
constexpr uint8_t kSubbandsBits[] = {0x08, 0x04};               // 4, 8
constexpr uint8_t kAllocationBits[] = {0x02, 0x01};             // SNR, loudness

// Index of the one set bit among `table`, or -1 when none or several are set.
template <size_t N>
int single_code(uint8_t field, const uint8_t (&table)[N]) {
  if (std::popcount(field) != 1) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == field) return static_cast<int>(i);
  }
  // The callers' masks let through only bits found in their tables, so a single set bit is matched
  // above.
  return -1;
}

}  // namespace

std::optional<SbcConfig> SbcConfig::from_codec_info(std::span<const uint8_t> octets) {
  if (octets.size() != kSbcCodecInfoSize) return std::nullopt;
  const int frequency = single_code(octets[0] & 0xF0, kFrequencyBits);
  const int mode = single_code(octets[0] & 0x0F, kModeBits);
  const int blocks = single_code(octets[1] & 0xF0, kBlocksBits);
  const int subbands = single_code(octets[1] & 0x0C, kSubbandsBits);
  const int allocation = single_code(octets[1] & 0x03, kAllocationBits);
  if (frequency < 0 || mode < 0 || blocks < 0 || subbands < 0 || allocation < 0) return std::nullopt;
  SbcConfig config;
  config.frequency = static_cast<SbcFrequency>(frequency);
  config.mode = static_cast<SbcChannelMode>(mode);
  // Table index 0..3 becomes 4, 8, 12 or 16: octet bit 0x10 has index 3, giving 16 blocks.
  config.blocks = 4 * (blocks + 1);
  config.subbands = 4 * (subbands + 1);
  // The octet's bit order is the reverse of the enum's codes (index 0 is SNR, but kSnr is 1), so a
  // plain cast would swap the two methods.
  config.allocation = allocation == 0 ? SbcAllocation::kSnr : SbcAllocation::kLoudness;
  config.min_bitpool = octets[2];
  config.max_bitpool = octets[3];
  // The fields taken from the tables are in range by now; only the bitpool octets can still fail
  // here.
  if (!config.valid()) return std::nullopt;
  return config;
}

// Needs a valid config, since the fields index the tables unchecked: 0 blocks would read before
// the start. The default config gives 0x21, 0x15, 0x02, 0x35.
std::array<uint8_t, kSbcCodecInfoSize> SbcConfig::to_codec_info() const {
  const uint8_t allocation_bits = allocation == SbcAllocation::kSnr ? kAllocationBits[0] : kAllocationBits[1];
  return {static_cast<uint8_t>(kFrequencyBits[static_cast<int>(frequency)] | kModeBits[static_cast<int>(mode)]),
          static_cast<uint8_t>(kBlocksBits[blocks / 4 - 1] | kSubbandsBits[subbands / 4 - 1] | allocation_bits),
          static_cast<uint8_t>(min_bitpool), static_cast<uint8_t>(max_bitpool)};
}

bool SbcConfig::valid() const {
  const bool blocks_ok = blocks == 4 || blocks == 8 || blocks == 12 || blocks == 16;
  const bool subbands_ok = subbands == 4 || subbands == 8;
  return blocks_ok && subbands_ok && static_cast<uint8_t>(frequency) <= 3 && static_cast<uint8_t>(mode) <= 3 &&
         static_cast<uint8_t>(allocation) <= 1 && min_bitpool >= kSbcMinBitpool && min_bitpool <= max_bitpool &&
         max_bitpool <= kSbcMaxBitpool;
}

int SbcConfig::sample_rate_hz() const {
  constexpr int kRates[] = {16000, 32000, 44100, 48000};
  return kRates[static_cast<int>(frequency) & 3];
}

int SbcConfig::channels() const { return mode == SbcChannelMode::kMono ? 1 : 2; }

// Four header octets, a 4-bit scale factor per subband and channel, then the audio bits rounded up
// to whole octets. Default config at bitpool 53: 4 + 8 + (8 + 16 * 53 + 7) / 8 = 119.
size_t SbcConfig::frame_length(int bitpool) const {
  const int ch = channels();
  int bits = 0;
  switch (mode) {
    case SbcChannelMode::kMono:
    case SbcChannelMode::kDualChannel:
      // The bitpool applies to each channel separately here, while the stereo modes share one
      // between both.
      bits = blocks * ch * bitpool;
      break;
    case SbcChannelMode::kStereo:
      bits = blocks * bitpool;
      break;
    case SbcChannelMode::kJointStereo:
      // Joint stereo adds one flag bit per subband.
      bits = subbands + blocks * bitpool;
      break;
  }
  return static_cast<size_t>(4 + (4 * subbands * ch) / 8 + (bits + 7) / 8);
}

int SbcConfig::frame_bitpool_limit() const {
  const bool two_channel_pool = mode == SbcChannelMode::kStereo || mode == SbcChannelMode::kJointStereo;
  constexpr int kBitpoolFieldMax = 255;  // one octet in the frame header
  // Joint stereo with 8 subbands would reach 256, which the octet cannot hold, so it stops at 255;
  // mono with 8 stays at 128.
  return std::min((two_channel_pool ? 32 : 16) * subbands, kBitpoolFieldMax);
}

const char* to_string(SbcChannelMode mode) {
  switch (mode) {
    case SbcChannelMode::kMono:
      return "mono";
    case SbcChannelMode::kDualChannel:
      return "dual channel";
    case SbcChannelMode::kStereo:
      return "stereo";
    case SbcChannelMode::kJointStereo:
      return "joint stereo";
  }
  return "?";
}

const char* to_string(SbcFrequency frequency) {
  switch (frequency) {
    case SbcFrequency::k16000:
      return "16 kHz";
    case SbcFrequency::k32000:
      return "32 kHz";
    case SbcFrequency::k44100:
      return "44.1 kHz";
    case SbcFrequency::k48000:
      return "48 kHz";
  }
  return "?";
}

std::string SbcConfig::describe() const {
  char text[128];
  std::snprintf(text, sizeof text, "%s %s, %d blocks, %d subbands, %s, bitpool %d..%d", to_string(frequency),
                to_string(mode), blocks, subbands, allocation == SbcAllocation::kSnr ? "SNR" : "loudness", min_bitpool,
                max_bitpool);
  return text;
}

}  // namespace sim::audio
