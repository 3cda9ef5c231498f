// How close decoded audio is to what was sent: the codec delays the audio by
// a few hundred samples (and a receiver may start or stop mid-stream), so the
// two are lined up by cross-correlation before the error is measured.
#pragma once

#include <cstdint>
#include <span>

namespace sim::audio {

// Codec delay plus packet-boundary slack that a comparison searches.
constexpr int64_t kDefaultMaxDelayFrames = 4096;

struct SnrResult {
  bool ok = false;           // false: nothing to compare (no overlap, silent reference)
  int64_t delay_frames = 0;  // output frame n + delay lines up with reference frame n
  double snr_db = 0;         // +inf when the overlap is identical
  uint64_t compared_frames = 0;
};

// Both interleaved with `channels` channels. The delay is searched within
// +-max_delay_frames on an excerpt of a few seconds; the SNR covers the whole
// overlap.
SnrResult snr_db(std::span<const int16_t> reference, std::span<const int16_t> output, int channels,
                 int64_t max_delay_frames = kDefaultMaxDelayFrames);

}  // namespace sim::audio
