/*
 * Converts AVDTP service capabilities between their octets and a Capabilities record, and settles
 * the SBC settings that two ends can share. ParseCapabilities walks the category, length and body
 * of each element, and Take reads a body only after FormError has accepted its length.
 * BuildCapabilities writes such elements back from a record. SbcInfo splits the codec's four
 * octets into bit masks, where a capability may set several bits per field and a configuration
 * sets one. ChooseSbcConfiguration narrows two capabilities to one configuration, while
 * CheckSbcConfiguration judges a configuration against our own capability.
 */
#include "sim/avdtp/capabilities.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "sim/avdtp/signal_codec.h"

namespace sim::avdtp {
namespace {

constexpr size_t kElementHeader = 2;  // category, length of service capabilities
constexpr size_t kSbcInfoLength = 4;

// The error an element of this category with a wrong length earns, or 0 when its length is
// acceptable.
uint8_t FormError(uint8_t category, size_t losc) {
  switch (category) {
    case kMediaTransport:
      return losc == 0 ? 0 : error::kBadMediaTransportFormat;
    case kReporting:
    case kDelayReporting:
      return losc == 0 ? 0 : error::kBadPayloadFormat;
    case kRecovery:
      return losc == 3 ? 0 : error::kBadRecoveryFormat;
    case kContentProtection:
      // Take reads two octets of this body, so the minimum here is what keeps that access in
      // range. The same holds for the media codec below.
      return losc >= 2 ? 0 : error::kBadCpFormat;
    case kHeaderCompression:
      return losc == 1 ? 0 : error::kBadRohcFormat;
    case kMultiplexing:
      return losc >= 1 ? 0 : error::kBadMultiplexingFormat;
    case kMediaCodec:
      return losc >= 2 ? 0 : error::kBadPayloadFormat;
    default:
      // Unknown categories stop here, so the default branch of Take sees only known ones that have
      // no field of their own.
      return error::kBadServCategory;
  }
}

// The length must have passed FormError first; nothing is checked again here.
void Take(Capabilities& caps, uint8_t category, std::span<const uint8_t> body) {
  switch (category) {
    case kMediaTransport:
      caps.media_transport = true;
      break;
    case kMediaCodec:
      // The media type sits in the upper four bits and the lower four are ignored. A second codec
      // element replaces the first.
      caps.codec = MediaCodec{static_cast<uint8_t>(body[0] >> 4), body[1], {body.begin() + 2, body.end()}};
      break;
    case kContentProtection:
      // Low octet first: 0x02 0x00 gives 0x0002. Further octets of the body are not kept, and
      // repeated types are all listed.
      caps.cp_types.push_back(static_cast<uint16_t>(body[0] | body[1] << 8));
      break;
    case kDelayReporting:
      caps.delay_reporting = true;
      break;
    default:
      // Only the category is noted. Its body is dropped, and BuildCapabilities does not write
      // these elements back.
      caps.other_categories.push_back(category);
      break;
  }
}

// First bit of `offered` in the order given.
uint8_t Pick(uint8_t offered, std::initializer_list<uint8_t> order) {
  for (uint8_t bit : order) {
    if (offered & bit) return bit;
  }
  // No common bit, which ChooseSbcConfiguration takes as a failed match.
  return 0;
}

}  // namespace

bool Capabilities::has_cp(uint16_t type) const {
  return std::find(cp_types.begin(), cp_types.end(), type) != cp_types.end();
}

// The first error is kept and parsing goes on where it can, so `caps` may be partly filled when
// `error` is set. Empty input gives empty capabilities and no error.
ParsedCapabilities ParseCapabilities(std::span<const uint8_t> e) {
  ParsedCapabilities out;
  size_t pos = 0;
  while (pos < e.size()) {
    // A single octet is left: a category without its length.
    if (e.size() - pos < kElementHeader) {
      if (!out.error) out.error = ElementError{e[pos], error::kBadLength};
      break;
    }
    const uint8_t category = e[pos];
    const size_t losc = e[pos + 1];
    // The body would run past the end, so the start of a next element cannot be known and the walk
    // stops. At least two octets remain here, so the subtraction cannot wrap.
    if (e.size() - pos - kElementHeader < losc) {
      if (!out.error) out.error = ElementError{category, error::kBadLength};
      break;
    }
    const auto body = e.subspan(pos + kElementHeader, losc);
    if (const uint8_t code = FormError(category, losc)) {
      // The body lies within the input even though its length is wrong for the category, so this
      // element is left out and the next one is still read.
      if (!out.error) out.error = ElementError{category, code};
    } else {
      Take(out.caps, category, body);
    }
    pos += kElementHeader + losc;
  }
  return out;
}

std::vector<uint8_t> BuildCapabilities(const Capabilities& caps, bool with_delay_reporting) {
  std::vector<uint8_t> out;
  // Octet by octet: g++ 12 at -O3 misreads inserts of initializer lists here.
  auto put = [&out](std::initializer_list<uint8_t> octets) {
    for (uint8_t o : octets) out.push_back(o);
  };
  if (caps.media_transport) put({kMediaTransport, 0});
  if (caps.codec) {
    // The length counts the media type and codec type octets plus the codec information: 2 + 4 = 6
    // for SBC. It has to fit one octet, which leaves room for 253 octets of information.
    put({kMediaCodec, static_cast<uint8_t>(2 + caps.codec->info.size()), static_cast<uint8_t>(caps.codec->media_type << 4),
         caps.codec->codec_type});
    for (uint8_t o : caps.codec->info) out.push_back(o);
  }
  for (uint16_t type : caps.cp_types) put({kContentProtection, 2, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)});
  // Written only if the caller allows it and the record has it.
  if (with_delay_reporting && caps.delay_reporting) put({kDelayReporting, 0});
  return out;
}

std::optional<SbcInfo> SbcInfo::FromOctets(std::span<const uint8_t> info) {
  // Only the length is checked here; whether the bits make sense is left to CheckSbcConfiguration.
  if (info.size() != kSbcInfoLength) return std::nullopt;
  SbcInfo s;
  // Bits stay where they are in the octet, so masks can be compared with the constants and with
  // each other without shifting. 0x21 0x15 splits into 0x20 and 0x01, then 0x10, 0x04 and 0x01.
  s.frequencies = info[0] & 0xF0;
  s.modes = info[0] & 0x0F;
  s.blocks = info[1] & 0xF0;
  s.subbands = info[1] & 0x0C;
  s.allocations = info[1] & 0x03;
  s.min_bitpool = info[2];
  s.max_bitpool = info[3];
  return s;
}

std::array<uint8_t, 4> SbcInfo::ToOctets() const {
  // The fields of an octet use separate bits, so OR puts them back together: 0x20 | 0x01 is 0x21
  // again.
  return {static_cast<uint8_t>(frequencies | modes), static_cast<uint8_t>(blocks | subbands | allocations), min_bitpool,
          max_bitpool};
}

uint32_t SbcInfo::sampling_frequency_hz() const {
  // Matches a single set bit only. A capability with several rates, or none, gives 0; the block
  // and subband counts work the same way.
  switch (frequencies) {
    case k16000:
      return 16000;
    case k32000:
      return 32000;
    case k44100:
      return 44100;
    case k48000:
      return 48000;
  }
  return 0;
}

const char* SbcInfo::mode_name() const {
  switch (modes) {
    case kMono:
      return "mono";
    case kDual:
      return "dual channel";
    case kStereo:
      return "stereo";
    case kJointStereo:
      return "joint stereo";
  }
  // Reached with several modes set, and also with none.
  return "mixed modes";
}

int SbcInfo::block_count() const {
  switch (blocks) {
    case kBlocks4:
      return 4;
    case kBlocks8:
      return 8;
    case kBlocks12:
      return 12;
    case kBlocks16:
      return 16;
  }
  return 0;
}

int SbcInfo::subband_count() const { return subbands == kSubbands4 ? 4 : subbands == kSubbands8 ? 8 : 0; }

const char* SbcInfo::allocation_name() const {
  return allocations == kLoudness ? "loudness" : allocations == kSnr ? "SNR" : "mixed allocation";
}

// Reads well for a chosen configuration. A capability with several bits in each field comes out as
// "0 Hz mixed modes, 0 blocks" and so on.
std::string SbcInfo::Describe() const {
  return std::to_string(sampling_frequency_hz()) + " Hz " + mode_name() + ", " + std::to_string(block_count()) +
         " blocks, " + std::to_string(subband_count()) + " subbands, " + allocation_name() + ", bitpool " +
         std::to_string(min_bitpool) + ".." + std::to_string(max_bitpool);
}

std::optional<SbcInfo> ChooseSbcConfiguration(const SbcInfo& own, const SbcInfo& remote) {
  SbcInfo c;
  // Each list is in order of preference, and only bits that both ends offer are considered. If
  // both have 44100 and 48000 Hz, 44100 is chosen.
  c.frequencies =
      Pick(own.frequencies & remote.frequencies, {SbcInfo::k44100, SbcInfo::k48000, SbcInfo::k32000, SbcInfo::k16000});
  c.modes = Pick(own.modes & remote.modes, {SbcInfo::kJointStereo, SbcInfo::kStereo, SbcInfo::kDual, SbcInfo::kMono});
  c.blocks =
      Pick(own.blocks & remote.blocks, {SbcInfo::kBlocks16, SbcInfo::kBlocks12, SbcInfo::kBlocks8, SbcInfo::kBlocks4});
  c.subbands = Pick(own.subbands & remote.subbands, {SbcInfo::kSubbands8, SbcInfo::kSubbands4});
  c.allocations = Pick(own.allocations & remote.allocations, {SbcInfo::kLoudness, SbcInfo::kSnr});
  // The bitpool ranges are intersected, within the class limits: 2..53 and 10..35 give 10..35.
  c.min_bitpool = std::max({own.min_bitpool, remote.min_bitpool, SbcInfo::kMinBitpool});
  c.max_bitpool = std::min({own.max_bitpool, remote.max_bitpool, SbcInfo::kMaxBitpool});
  if (!c.frequencies || !c.modes || !c.blocks || !c.subbands || !c.allocations) return std::nullopt;
  // Ranges that do not meet come out reversed: 2..20 and 30..50 give 30..20.
  if (c.min_bitpool > c.max_bitpool) return std::nullopt;
  return c;
}

// Returns the code of the first rule broken, or 0 when the configuration is acceptable, so the
// order of the tests decides which error is reported.
uint8_t CheckSbcConfiguration(const SbcInfo& c, const SbcInfo& own) {
  struct Field {
    uint8_t chosen, supported, invalid, unsupported;
  };
  const Field fields[] = {
      {c.frequencies, own.frequencies, error::kInvalidSamplingFrequency, error::kNotSupportedSamplingFrequency},
      {c.modes, own.modes, error::kInvalidChannelMode, error::kNotSupportedChannelMode},
      {c.blocks, own.blocks, error::kInvalidBlockLength, error::kInvalidBlockLength},
      {c.subbands, own.subbands, error::kInvalidSubbands, error::kNotSupportedSubbands},
      {c.allocations, own.allocations, error::kInvalidAllocationMethod, error::kNotSupportedAllocationMethod},
  };
  for (const Field& f : fields) {
    // A configuration must pick exactly one value, so no bit or several bits is invalid whatever
    // we support. Only a proper choice is then compared with our own capability.
    if (std::popcount(f.chosen) != 1) return f.invalid;
    if (!(f.chosen & f.supported)) return f.unsupported;
  }
  if (c.min_bitpool < SbcInfo::kMinBitpool || c.min_bitpool > SbcInfo::kMaxBitpool)
    return error::kInvalidMinimumBitpool;
  // The value is legal in itself by now; this asks whether it lies in our own range.
  if (c.min_bitpool < own.min_bitpool || c.min_bitpool > own.max_bitpool) return error::kNotSupportedMinimumBitpool;
  if (c.max_bitpool > SbcInfo::kMaxBitpool || c.max_bitpool < c.min_bitpool) return error::kInvalidMaximumBitpool;
  // Our own minimum needs no test here: the maximum is at least the chosen minimum, which is
  // already known to be no lower than ours.
  if (c.max_bitpool > own.max_bitpool) return error::kNotSupportedMaximumBitpool;
  return 0;
}

}  // namespace sim::avdtp
