// Media packets into the headset's SBC decoder, under a configuration read
// from codec information as a SET_CONFIGURATION carries it. The counters must
// add up with the PCM that came out, and no packet may yield more frames than
// it has room for.
//
// Input: the four SBC codec information octets (refused ones are skipped), one
// octet whose bit 0 turns content protection on, then packets as [length, two
// octets little-endian][bytes].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/audio/media_decoder.h"
#include "sim/audio/sbc_config.h"

namespace {

using sim::audio::SbcConfig;
using sim::audio::SbcMediaDecoder;

constexpr size_t kRtpHeader = 12;
constexpr size_t kMinFrame = 6;  // no SBC frame is shorter

void CheckStats(const SbcMediaDecoder& decoder, uint64_t packets) {
  const auto& stats = decoder.stats();
  const SbcConfig& config = decoder.config();
  if (stats.packets != packets) std::abort();
  if (stats.samples_decoded != stats.frames_decoded * static_cast<uint64_t>(config.samples_per_frame())) std::abort();
  if (decoder.pcm().size() != stats.samples_decoded * static_cast<uint64_t>(config.channels())) std::abort();
  if (stats.packets_dropped_total() > stats.packets) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto config = SbcConfig::from_codec_info(std::span(data, 4));
  if (!config) return 0;
  // A configuration names one value per field, so it writes back to the same octets.
  const auto octets = config->to_codec_info();
  if (!std::equal(octets.begin(), octets.end(), data)) std::abort();
  std::string error;
  auto decoder = SbcMediaDecoder::create(*config, (data[4] & 1) != 0, &error);
  if (!decoder) return 0;
  uint64_t packets = 0;
  for (size_t p = 5; p + 2 <= size;) {
    const size_t n = data[p] | data[p + 1] << 8;
    p += 2;
    if (n > size - p) break;
    // A copy of exactly the packet, so a read past it is caught.
    const std::vector<uint8_t> packet(data + p, data + p + n);
    p += n;
    const uint64_t frames_before = decoder->stats().frames_decoded;
    decoder->receive(packet);
    ++packets;
    const uint64_t frames = decoder->stats().frames_decoded - frames_before;
    if (frames > (n > kRtpHeader ? (n - kRtpHeader) / kMinFrame : 0)) std::abort();
    CheckStats(*decoder, packets);
  }
  return 0;
}
