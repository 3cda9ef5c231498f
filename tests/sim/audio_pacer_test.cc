#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include "sim/audio/media_encoder.h"
#include "sim/audio/sbc_handle.h"

namespace sim::audio {
namespace {

constexpr uint64_t kNs = 1'000'000'000;
constexpr uint64_t kHour = 3600;

// The exact instant of sample `s`, rounded up to a nanosecond, worked out in
// 128 bits rather than the pacer's way.
uint64_t exact_ns(uint64_t s, uint64_t rate) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(s) * kNs;
  return static_cast<uint64_t>((scaled + rate - 1) / rate);
}

TEST(Pacer, FirstPacketIsDueAtOnce) {
  Pacer pacer(44100);
  EXPECT_EQ(0u, pacer.next_due_ns());
  pacer.sent(640);
  EXPECT_EQ(14'512'472u, pacer.next_due_ns());  // 640 / 44100 s = 14.5124716 ms, rounded up
}

struct HourCase {
  const char* name;
  uint32_t rate;
  uint32_t samples_per_packet;
};

class PacerOverAnHour : public testing::TestWithParam<HourCase> {};

// Packet after packet for an hour, every due time is the exact instant of its
// first sample, and the hour itself falls on the sample.
TEST_P(PacerOverAnHour, StaysExactToTheSample) {
  const HourCase& c = GetParam();
  Pacer pacer(c.rate);
  const uint64_t hour_of_samples = kHour * c.rate;
  uint64_t previous = 0;
  while (pacer.samples_sent() < hour_of_samples) {
    pacer.sent(c.samples_per_packet);
    const uint64_t due = pacer.next_due_ns();
    ASSERT_EQ(exact_ns(pacer.samples_sent(), c.rate), due) << pacer.samples_sent();
    ASSERT_GT(due, previous);
    previous = due;
  }
  EXPECT_EQ(kHour * kNs, pacer.due_ns(hour_of_samples));
  // Far past an hour the split arithmetic does not overflow.
  EXPECT_EQ(exact_ns(1000 * hour_of_samples + 1, c.rate), pacer.due_ns(1000 * hour_of_samples + 1));
}

INSTANTIATE_TEST_SUITE_P(Rates, PacerOverAnHour,
                         testing::Values(HourCase{"At44k1FivePackedFrames", 44100, 5 * 128},
                                         HourCase{"At48kSevenPackedFrames", 48000, 7 * 128},
                                         HourCase{"At32kOddPackets", 32000, 15 * 32}),
                         [](const testing::TestParamInfo<HourCase>& info) { return info.param.name; });

// What pacing from the codec's rounded frame duration would do instead.
TEST(Pacer, RoundedFrameDurationWouldDrift) {
  SbcHandle handle;
  ASSERT_TRUE(handle.init(SbcConfig{}, 53));
  const uint64_t frame_us = sbc_get_frame_duration(handle.get());  // 2902, not 2902.494
  const uint64_t frames_in_an_hour = kHour * 44100 / 128;
  const double drift_s = (kHour * 1e6 - static_cast<double>(frames_in_an_hour * frame_us)) / 1e6;
  EXPECT_GT(drift_s, 0.6);
  Pacer pacer(44100);
  pacer.sent(static_cast<uint32_t>(frames_in_an_hour * 128));
  EXPECT_EQ(exact_ns(frames_in_an_hour * 128, 44100), pacer.next_due_ns());
  EXPECT_LT(kHour * kNs - pacer.next_due_ns(), 2'902'495u);  // short of the hour by under one frame
}

}  // namespace
}  // namespace sim::audio
