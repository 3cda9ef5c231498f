#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

#include "sim/audio/pcm.h"

namespace sim::audio {

namespace {

// One part of the programme. A tone pair per channel, or a sweep on both.
struct Segment {
  struct Tone {
    int hz;
    double amplitude;
  };
  int duration_ms;
  Tone left[2];
  Tone right[2];
  bool sweep;
};

// Left and right differ, so swapped or mixed channels show in the error.
constexpr Segment kProgramme[] = {
    {600, {{440, 0.5}, {0, 0}}, {{660, 0.5}, {0, 0}}, false},
    {600, {{1000, 0.4}, {5000, 0.1}}, {{1000, 0.4}, {7000, 0.1}}, false},
    {2000, {}, {}, true},
    {600, {{250, 0.3}, {8000, 0.15}}, {{120, 0.3}, {2500, 0.2}}, false},
    {200, {}, {}, false},  // silence
};
constexpr double kSweepAmplitude = 0.5;
constexpr double kSweepFromHz = 50;
constexpr double kSweepToHz = 16000;  // capped below the rate's band edge
constexpr double kBandEdge = 0.45;    // of the sample rate: tones above are left out
constexpr int kFadeMs = 5;            // raised-cosine edges: no clicks between segments

uint64_t segment_frames(const Segment& segment, int rate) {
  return static_cast<uint64_t>(segment.duration_ms) * static_cast<uint64_t>(rate) / 1000;
}

// The tones of one channel of a segment, their phases kept as whole
// numbers of 1/rate cycles so that a tone never drifts.
struct TonePhases {
  struct One {
    uint64_t hz = 0;
    uint64_t position = 0;  // (hz * k) mod rate
    double amplitude = 0;
  } tones[2];
  int count = 0;

  TonePhases(const Segment::Tone (&from)[2], int rate, uint64_t k) {
    for (const Segment::Tone& tone : from) {
      if (tone.hz <= 0 || tone.hz >= kBandEdge * rate) continue;
      const auto hz = static_cast<uint64_t>(tone.hz);
      tones[count++] = {hz, hz * k % static_cast<uint64_t>(rate), tone.amplitude};
    }
  }
  // This frame's value, then on to the next frame.
  double next(const std::vector<double>& sine, uint64_t rate) {
    double value = 0;
    for (int i = 0; i < count; ++i) {
      value += tones[i].amplitude * sine[tones[i].position];
      tones[i].position += tones[i].hz;
      if (tones[i].position >= rate) tones[i].position -= rate;
    }
    return value;
  }
};

int16_t to_pcm(double value) {
  return static_cast<int16_t>(std::lrint(std::clamp(value * 32767.0, -32768.0, 32767.0)));
}

// Frames [k0, k1) of `segment` into `out`, `channels` a frame: left, then
// right on every further channel.
void render_segment(const Segment& segment, int rate, const std::vector<double>& sine, uint64_t k0, uint64_t k1,
                    int channels, int16_t* out) {
  const uint64_t length = segment_frames(segment, rate);
  const uint64_t fade = static_cast<uint64_t>(kFadeMs) * static_cast<uint64_t>(rate) / 1000;
  TonePhases left_tones(segment.left, rate, k0), right_tones(segment.right, rate, k0);
  const double to_hz = std::min(kSweepToHz, kBandEdge * rate);
  const double duration = segment.duration_ms / 1000.0;
  const double log_ratio = std::log(to_hz / kSweepFromHz);
  const double sweep_scale = 2 * std::numbers::pi * kSweepFromHz * duration / log_ratio;
  for (uint64_t k = k0; k < k1; ++k, out += channels) {
    double left, right;
    if (segment.sweep) {
      const double t = static_cast<double>(k) / rate;
      left = right = kSweepAmplitude * std::sin(sweep_scale * std::expm1(t * log_ratio / duration));
    } else {
      left = left_tones.next(sine, static_cast<uint64_t>(rate));
      right = right_tones.next(sine, static_cast<uint64_t>(rate));
    }
    const uint64_t edge = std::min(k, length - 1 - k);
    if (edge < fade) {
      const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade);
      left *= gain;
      right *= gain;
    }
    out[0] = to_pcm(left);
    for (int c = 1; c < channels; ++c) out[c] = to_pcm(right);
  }
}

}  // namespace

TestSignal::TestSignal(PcmFormat format, uint64_t total_frames) : format_(format), total_frames_(total_frames) {
  assert(format_.sample_rate_hz >= 1000 && format_.channels >= 1);
  for (const Segment& segment : kProgramme) cycle_frames_ += segment_frames(segment, format_.sample_rate_hz);
}

void TestSignal::render(uint64_t from, uint64_t to, int16_t* out) const {
  const int rate = format_.sample_rate_hz;
  if (sine_.empty()) {
    // sin(2 pi n / rate): every phase a whole-cycle tone takes.
    sine_.resize(static_cast<size_t>(rate));
    for (size_t n = 0; n < sine_.size(); ++n) sine_[n] = std::sin(2 * std::numbers::pi * static_cast<double>(n) / rate);
  }
  uint64_t first = 0;
  for (const Segment& segment : kProgramme) {
    const uint64_t length = segment_frames(segment, rate);
    const uint64_t a = std::max(from, first), b = std::min(to, first + length);
    if (a < b) {
      render_segment(segment, rate, sine_, a - first, b - first, format_.channels,
                     out + static_cast<size_t>(a - from) * static_cast<size_t>(format_.channels));
    }
    first += length;
  }
}

int16_t TestSignal::sample(uint64_t index, int channel) const {
  std::vector<int16_t> one(static_cast<size_t>(format_.channels));
  const uint64_t k = index % cycle_frames_;
  render(k, k + 1, one.data());
  return one[static_cast<size_t>(channel)];
}

// The first cycle is computed as it is read and kept; later cycles repeat it.
size_t TestSignal::read(std::span<int16_t> out) {
  const size_t channels = static_cast<size_t>(format_.channels);
  size_t frames = out.size() / channels;
  if (total_frames_ != 0) frames = static_cast<size_t>(std::min<uint64_t>(frames, total_frames_ - position_));
  size_t done = 0;
  while (done < frames) {
    const uint64_t k = (position_ + done) % cycle_frames_;
    const size_t run = static_cast<size_t>(std::min<uint64_t>(frames - done, cycle_frames_ - k));
    if (k + run > computed_) {
      // The whole cycle's room at once: no copies as the cycle grows.
      if (cycle_.capacity() == 0) cycle_.reserve(static_cast<size_t>(cycle_frames_) * channels);
      cycle_.resize(static_cast<size_t>(k + run) * channels);
      render(computed_, k + run, cycle_.data() + computed_ * channels);
      computed_ = k + run;
    }
    std::copy_n(cycle_.begin() + static_cast<std::ptrdiff_t>(k * channels), run * channels,
                out.begin() + static_cast<std::ptrdiff_t>(done * channels));
    done += run;
  }
  position_ += frames;
  return frames;
}

}  // namespace sim::audio
