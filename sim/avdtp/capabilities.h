// Service capability elements and the SBC codec information a remote device advertises,
// checks and chooses from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::avdtp {

// Service categories.
inline constexpr uint8_t kMediaTransport = 0x01;
inline constexpr uint8_t kReporting = 0x02;
inline constexpr uint8_t kRecovery = 0x03;
inline constexpr uint8_t kContentProtection = 0x04;
inline constexpr uint8_t kHeaderCompression = 0x05;
inline constexpr uint8_t kMultiplexing = 0x06;
inline constexpr uint8_t kMediaCodec = 0x07;
inline constexpr uint8_t kDelayReporting = 0x08;

inline constexpr uint8_t kMediaTypeAudio = 0x00;
inline constexpr uint8_t kCodecSbc = 0x00;
inline constexpr uint16_t kCpScmsT = 0x0002;

struct MediaCodec {
  uint8_t media_type = kMediaTypeAudio;  // bits 7..4 of its octet
  uint8_t codec_type = kCodecSbc;
  std::vector<uint8_t> info;  // the codec's information elements
};

// What a list of elements says, as far as a remote device cares.
struct Capabilities {
  bool media_transport = false;
  std::optional<MediaCodec> codec;
  std::vector<uint16_t> cp_types;  // content-protection types listed
  bool delay_reporting = false;
  std::vector<uint8_t> other_categories;  // reporting, recovery, ... as listed

  bool has_cp(uint16_t type) const;
};

// A rejected list: the category at fault and the error code a SET_CONFIGURATION reject carries.
struct ElementError {
  uint8_t category = 0;
  uint8_t code = 0;
};

struct ParsedCapabilities {
  Capabilities caps;
  std::optional<ElementError> error;
};

// Walks the elements, checking each length against the packet and the form its category
// requires. The first fault ends the walk; what came before it is kept.
ParsedCapabilities ParseCapabilities(std::span<const uint8_t> elements);

// Media transport, media codec, content protection, then delay reporting when asked for.
std::vector<uint8_t> BuildCapabilities(const Capabilities& caps, bool with_delay_reporting);

// SBC codec information (4 octets), each field a set of bits as on the wire.
struct SbcInfo {
  static constexpr uint8_t k16000 = 0x80, k32000 = 0x40, k44100 = 0x20, k48000 = 0x10;
  static constexpr uint8_t kMono = 0x08, kDual = 0x04, kStereo = 0x02, kJointStereo = 0x01;
  static constexpr uint8_t kBlocks4 = 0x80, kBlocks8 = 0x40, kBlocks12 = 0x20, kBlocks16 = 0x10;
  static constexpr uint8_t kSubbands4 = 0x08, kSubbands8 = 0x04;
  static constexpr uint8_t kSnr = 0x02, kLoudness = 0x01;
  // Bitpool limits every SBC decoder handles.
  static constexpr uint8_t kMinBitpool = 2, kMaxBitpool = 250;

  uint8_t frequencies = 0;
  uint8_t modes = 0;
  uint8_t blocks = 0;
  uint8_t subbands = 0;
  uint8_t allocations = 0;
  uint8_t min_bitpool = 0;
  uint8_t max_bitpool = 0;

  static std::optional<SbcInfo> FromOctets(std::span<const uint8_t> info);
  std::array<uint8_t, 4> ToOctets() const;
  bool operator==(const SbcInfo&) const = default;

  // For a chosen configuration (one bit per field): the values in plain units.
  uint32_t sampling_frequency_hz() const;
  const char* mode_name() const;
  int block_count() const;
  int subband_count() const;
  const char* allocation_name() const;
  // "44100 Hz joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53"
  std::string Describe() const;
};

// The configuration a source or sink picks from the other side's capability, within its own:
// 44.1 kHz before 48 kHz (then 32, 16), joint stereo before stereo, dual channel, mono; the
// most blocks and subbands; loudness before SNR; the bitpool ranges intersected.
// Nothing when a field has no common value.
std::optional<SbcInfo> ChooseSbcConfiguration(const SbcInfo& own, const SbcInfo& remote);

// Checks a configuration the other side asks for against our capability: exactly one value per
// field, each one we support, the bitpool range inside ours. 0 when fine, else the codec error.
uint8_t CheckSbcConfiguration(const SbcInfo& config, const SbcInfo& own);

}  // namespace sim::avdtp
