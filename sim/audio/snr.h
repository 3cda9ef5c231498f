// How close decoded audio is to what was sent: the codec delays the audio by
// a few hundred samples (and a receiver may start or stop mid-stream), so the
// two are lined up by cross-correlation before the error is measured.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim::audio {

// Codec delay plus packet-boundary slack that a comparison searches.
constexpr int64_t kDefaultMaxDelayFrames = 4096;

struct SnrResult {
  bool ok = false;           // false: nothing to compare (no overlap, silent reference with sound out)
  int64_t delay_frames = 0;  // output frame n + delay lines up with reference frame n
  double snr_db = 0;         // +inf when the overlap is identical (silence against silence too)
  uint64_t compared_frames = 0;
};

// The comparison as the audio goes: what was sent (the reference) and what
// came out (the output) are pushed as they pass, in whole frames and in any
// interleaving, and only a few seconds of either are held at any time, so a
// stream of any length is measured in constant memory. The delay is searched
// within +-max_delay_frames on an excerpt of a few seconds from the
// reference's first sound; the SNR covers the whole overlap. Sums are exact
// (integer), so the result does not depend on how the audio was cut.
class SnrMeter {
 public:
  SnrMeter(int channels, int64_t max_delay_frames = kDefaultMaxDelayFrames);

  void push_reference(std::span<const int16_t> pcm);
  void push_output(std::span<const int16_t> pcm);
  // The result over everything pushed; the meter takes nothing more after it.
  SnrResult finish();

 private:
  // Frames of one side from `base` on, with what was dropped before it.
  struct Held {
    std::vector<int16_t> samples;
    size_t start = 0;   // first held sample in `samples`
    int64_t base = 0;   // frame number of the first held frame
    int64_t total = 0;  // frames pushed
    int64_t end() const { return total; }
    const int16_t* frame(int64_t n, int channels) const;
    void append(std::span<const int16_t> pcm, int channels);
    void drop_before(int64_t n, int channels);
  };
  // Per-lag sums of the audio already given up before the delay was known.
  struct Folded {
    std::vector<uint64_t> signal, noise, pairs;        // index lag + max
    std::vector<int16_t> head_reference, head_output;  // the excerpt of a programme with no sound
  };

  void scan_for_sound(std::span<const int16_t> pcm);
  void try_resolve();
  // Finds the delay on the excerpt from reference frame `start`.
  void resolve(int64_t start, int64_t excerpt);
  void fold_silence();
  void accumulate();

  int channels_;
  int64_t max_delay_;
  Held reference_, output_;
  int64_t first_sound_ = -1;
  bool resolved_ = false;
  int64_t delay_ = 0;
  int64_t next_pair_ = 0;  // reference frame of the next pair to add
  int64_t folded_to_ = 0;  // reference frames before it are in folded_
  Folded folded_;
  uint64_t signal_ = 0, noise_ = 0, pairs_ = 0;
  bool bad_ = false;  // channels or search out of range: nothing to compare
};

// Both interleaved with `channels` channels; the meter over the whole of both.
SnrResult snr_db(std::span<const int16_t> reference, std::span<const int16_t> output, int channels,
                 int64_t max_delay_frames = kDefaultMaxDelayFrames);

}  // namespace sim::audio
