/*
 * Checks the SNR measurement against signals whose delay and noise are known beforehand. The
 * helpers generate a programme, shift it by a chosen number of frames and add repeatable noise, so
 * each test can work out the expected delay, frame count and ratio on its own. The first tests
 * give snr_db whole buffers, including silent and empty ones. The later ones feed SnrMeter in
 * pieces and give snr_db a long quiet opening, where the result must still agree with the
 * whole-buffer or directly summed figure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "sim/audio/pcm.h"
#include "sim/audio/snr.h"

namespace sim::audio {
namespace {

std::vector<int16_t> signal(int channels, uint64_t frames) {
  TestSignal source({44100, channels}, frames);
  std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
  source.read(pcm);
  return pcm;
}

// Mean square per sample, with all channels taken together. The buffer must not be empty, since
// the sum is divided by its size.
double power(const std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t s : pcm) sum += static_cast<double>(s) * s;
  return sum / static_cast<double>(pcm.size());
}

// `reference` moved later by `delay` frames (earlier when negative), with
// uniform noise of +-amplitude added.
std::vector<int16_t> delayed(const std::vector<int16_t>& reference, int channels, int64_t delay, int amplitude) {
  std::vector<int16_t> out(reference.size());
  uint32_t state = 1;
  const int64_t frames = static_cast<int64_t>(reference.size()) / channels;
  for (int64_t n = 0; n < frames; ++n) {
    for (int c = 0; c < channels; ++c) {
      // The unsigned state wraps at 32 bits, which makes the noise the same on every run.
      state = state * 1664525 + 1013904223;
      // After the shift the value fits in 24 bits, so the cast to int cannot go negative and the
      // remainder stays in range. An amplitude of 100 gives a remainder of 0 to 200 and noise of
      // -100 to 100.
      const int noise = amplitude ? static_cast<int>(state >> 8) % (2 * amplitude + 1) - amplitude : 0;
      const int64_t from = n - delay;
      // Frames shifted in from outside the reference count as silence. With a delay of 73, output
      // frames 0 to 72 hold noise alone and frame 73 carries reference frame 0; with -300 it is
      // the last 300 frames that hold noise alone.
      const int value = from >= 0 && from < frames ? reference[static_cast<size_t>(from * channels + c)] : 0;
      out[static_cast<size_t>(n * channels + c)] = static_cast<int16_t>(std::clamp(value + noise, -32768, 32767));
    }
  }
  return out;
}

struct DelayCase {
  const char* name;
  int channels;
  int64_t delay;
};

class AlignedSnr : public testing::TestWithParam<DelayCase> {};

TEST_P(AlignedSnr, FindsTheDelayAndMeasuresTheNoise) {
  const DelayCase& c = GetParam();
  const std::vector<int16_t> reference = signal(c.channels, 3 * 44100);
  constexpr int kNoise = 100;  // uniform: power kNoise^2 / 3
  const std::vector<int16_t> output = delayed(reference, c.channels, c.delay, kNoise);
  // Whole numbers from -100 to 100 have a mean square of 100 * 101 / 3, about 3367, slightly more
  // than the 3333 of a continuous range.
  const double expected_db = 10 * std::log10(power(reference) / (kNoise * (kNoise + 1) / 3.0));
  const SnrResult result = snr_db(reference, output, c.channels);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(c.delay, result.delay_frames);
  EXPECT_NEAR(expected_db, result.snr_db, 0.3);
  // Only frames present on both sides count: a delay of 4096 leaves 132300 - 4096 = 128204, and
  // the sign of the delay makes no difference.
  EXPECT_EQ(static_cast<uint64_t>(3 * 44100 - std::abs(c.delay)), result.compared_frames);
}

// No search limit is passed to snr_db here, so the two edge cases require its default to reach
// 4096 frames in both directions.
INSTANTIATE_TEST_SUITE_P(Delays, AlignedSnr,
                         testing::Values(DelayCase{"None", 2, 0}, DelayCase{"CodecDelay", 2, 73},
                                         DelayCase{"SeveralPackets", 2, 1921}, DelayCase{"SearchEdge", 2, 4096},
                                         DelayCase{"OutputEarly", 2, -300}, DelayCase{"OutputEarlyEdge", 2, -4096},
                                         DelayCase{"Mono", 1, 73}),
                         [](const testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

TEST(SnrDb, LeadingSilenceDoesNotHideTheDelay) {
  std::vector<int16_t> reference(2 * 44100, 0);  // a second of silence first
  const std::vector<int16_t> programme = signal(2, 3 * 44100);
  reference.insert(reference.end(), programme.begin(), programme.end());
  const SnrResult result = snr_db(reference, delayed(reference, 2, 500, 0), 2);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(500, result.delay_frames);
  // With no noise added the shifted copy matches exactly, the noise energy is zero and the ratio
  // is infinite.
  EXPECT_TRUE(std::isinf(result.snr_db));
}

TEST(SnrDb, MinuteOfStereoLinesUp) {
  const std::vector<int16_t> reference = signal(2, 60 * 44100);
  const SnrResult result = snr_db(reference, delayed(reference, 2, 73, 30), 2);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(73, result.delay_frames);
  EXPECT_GT(result.snr_db, 50);
}

TEST(SnrDb, NothingToCompare) {
  const std::vector<int16_t> some = signal(2, 1000);
  const std::vector<int16_t> silence(2000, 0);
  EXPECT_FALSE(snr_db({}, some, 2).ok);
  EXPECT_FALSE(snr_db(some, {}, 2).ok);
  // A silent reference is refused when the output is not silent, while
  // SilenceAgainstSilenceIsExact expects two silent sides to be accepted.
  EXPECT_FALSE(snr_db(silence, some, 2).ok);
  EXPECT_FALSE(snr_db(some, some, 0).ok);
}

TEST(SnrDb, SilenceAgainstSilenceIsExact) {
  const std::vector<int16_t> silence(2000, 0);
  const SnrResult result = snr_db(silence, silence, 2);
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(std::isinf(result.snr_db));
  EXPECT_EQ(1000u, result.compared_frames);
}

// The meter as a stream feeds it: any cut of either side, the output lagging
// behind, gives what the whole buffers give.
TEST(SnrMeter, PiecesGiveWhatTheWholeGives) {
  const std::vector<int16_t> reference = signal(2, 4 * 44100);
  const std::vector<int16_t> output = delayed(reference, 2, 73, 40);
  const SnrResult whole = snr_db(reference, output, 2, 100);
  SnrMeter meter(2, 100);
  size_t sent = 0, received = 0, piece = 1;
  while (received < output.size()) {
    // Piece sizes run 8, 57, 400, 2801 and so on, always between 1 and 4093 frames, so the cuts
    // follow no fixed block size.
    piece = piece * 7 % 4093 + 1;  // frames
    const size_t n = std::min(piece * 2, reference.size() - sent);
    meter.push_reference(std::span(reference).subspan(sent, n));
    sent += n;
    // The output is held 3000 samples behind the reference. The first four passes bring sent to
    // 16, 130, 930 and 6532, so output first flows on the fourth, with 3532 samples.
    const size_t m = std::min(sent > 3000 ? sent - 3000 : 0, output.size()) - std::min(received, sent);
    if (m > 0 || sent == reference.size()) {
      // Once the reference is used up, the rest of the output goes in at once, which also ends the
      // loop.
      const size_t take = sent == reference.size() ? output.size() - received : m;
      meter.push_output(std::span(output).subspan(received, take));
      received += take;
    }
  }
  const SnrResult streamed = meter.finish();
  ASSERT_TRUE(whole.ok && streamed.ok);
  EXPECT_EQ(whole.delay_frames, streamed.delay_frames);
  EXPECT_EQ(whole.compared_frames, streamed.compared_frames);
  // The doubles are compared for equality, so the meter's sums may not depend on where the stream
  // was cut.
  EXPECT_EQ(whole.snr_db, streamed.snr_db);
}

// A programme opening with more silence than the meter holds: the silence is
// added up for every lag it might line up at, and the answer stays exact.
TEST(SnrMeter, LongLeadingSilenceIsCountedAtTheDelayFound) {
  for (int lead_noise : {0, 20}) {
    std::vector<int16_t> reference(2 * 15 * 44100, 0);  // 15 s of silence first
    // A different seed from the one in delayed keeps the opening noise from repeating the noise
    // added to the output.
    uint32_t state = 3;
    for (int16_t& s : reference) {
      state = state * 1664525 + 1013904223;
      if (lead_noise) s = static_cast<int16_t>(static_cast<int>(state >> 8) % (2 * lead_noise + 1) - lead_noise);
    }
    const std::vector<int16_t> programme = signal(2, 3 * 44100);
    reference.insert(reference.end(), programme.begin(), programme.end());
    const std::vector<int16_t> output = delayed(reference, 2, 73, 10);
    double signal_energy = 0, noise_energy = 0;
    // Sums both energies directly at the known delay, starting at sample 146 because 73 stereo
    // frames have no counterpart before it.
    for (size_t n = 73 * 2; n < reference.size(); ++n) {
      signal_energy += static_cast<double>(reference[n - 73 * 2]) * reference[n - 73 * 2];
      noise_energy += static_cast<double>(output[n] - reference[n - 73 * 2]) * (output[n] - reference[n - 73 * 2]);
    }
    const SnrResult result = snr_db(reference, output, 2, 100);
    ASSERT_TRUE(result.ok) << lead_noise;
    EXPECT_EQ(73, result.delay_frames) << lead_noise;
    EXPECT_EQ(reference.size() / 2 - 73, result.compared_frames) << lead_noise;
    EXPECT_NEAR(10 * std::log10(signal_energy / noise_energy), result.snr_db, 1e-9) << lead_noise;
  }
}

}  // namespace
}  // namespace sim::audio
