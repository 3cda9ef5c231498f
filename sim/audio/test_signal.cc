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

double tone_pair(const Segment::Tone (&tones)[2], int rate, uint64_t k) {
  double value = 0;
  for (const Segment::Tone& tone : tones) {
    if (tone.hz <= 0 || tone.hz >= kBandEdge * rate) continue;
    // Whole-cycle phase in integers, so the tone never drifts.
    const uint64_t cycle_pos = (static_cast<uint64_t>(tone.hz) * k) % static_cast<uint64_t>(rate);
    value += tone.amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(cycle_pos) / rate);
  }
  return value;
}

// Left and right values in [-1, 1] of frame `k` of `segment`.
void segment_frame(const Segment& segment, int rate, uint64_t k, double* left, double* right) {
  if (segment.sweep) {
    const double to_hz = std::min(kSweepToHz, kBandEdge * rate);
    const double duration = segment.duration_ms / 1000.0;
    const double log_ratio = std::log(to_hz / kSweepFromHz);
    const double t = static_cast<double>(k) / rate;
    const double phase =
        2 * std::numbers::pi * kSweepFromHz * duration / log_ratio * std::expm1(t * log_ratio / duration);
    *left = *right = kSweepAmplitude * std::sin(phase);
  } else {
    *left = tone_pair(segment.left, rate, k);
    *right = tone_pair(segment.right, rate, k);
  }
  const uint64_t length = segment_frames(segment, rate);
  const uint64_t fade = static_cast<uint64_t>(kFadeMs) * static_cast<uint64_t>(rate) / 1000;
  const uint64_t edge = std::min(k, length - 1 - k);
  if (edge < fade) {
    const double gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade);
    *left *= gain;
    *right *= gain;
  }
}

int16_t to_pcm(double value) {
  return static_cast<int16_t>(std::lrint(std::clamp(value * 32767.0, -32768.0, 32767.0)));
}

}  // namespace

TestSignal::TestSignal(PcmFormat format, uint64_t total_frames) : format_(format), total_frames_(total_frames) {
  assert(format_.sample_rate_hz >= 1000 && format_.channels >= 1);
  for (const Segment& segment : kProgramme) cycle_frames_ += segment_frames(segment, format_.sample_rate_hz);
}

void TestSignal::frame(uint64_t index, int16_t* out) const {
  uint64_t k = index % cycle_frames_;
  double left = 0;
  double right = 0;
  for (const Segment& segment : kProgramme) {
    const uint64_t length = segment_frames(segment, format_.sample_rate_hz);
    if (k < length) {
      segment_frame(segment, format_.sample_rate_hz, k, &left, &right);
      break;
    }
    k -= length;
  }
  out[0] = to_pcm(left);
  for (int c = 1; c < format_.channels; ++c) out[c] = to_pcm(right);
}

int16_t TestSignal::sample(uint64_t index, int channel) const {
  std::vector<int16_t> one(static_cast<size_t>(format_.channels));
  frame(index, one.data());
  return one[static_cast<size_t>(channel)];
}

size_t TestSignal::read(std::span<int16_t> out) {
  const size_t channels = static_cast<size_t>(format_.channels);
  size_t frames = out.size() / channels;
  if (total_frames_ != 0) frames = static_cast<size_t>(std::min<uint64_t>(frames, total_frames_ - position_));
  for (size_t i = 0; i < frames; ++i) frame(position_ + i, &out[i * channels]);
  position_ += frames;
  return frames;
}

}  // namespace sim::audio
