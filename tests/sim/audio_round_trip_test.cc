/*
 * Runs a generated signal through the SBC encoder and decoder in memory and checks how close the
 * decoded audio comes to what went in. A helper builds the same signal twice, keeps one copy whole
 * as the reference and lets the encoder drain the other packet by packet into the decoder. The
 * parameterized test then reads the decoder's statistics for losses and has snr_db line its PCM up
 * with the reference, so that noise and codec delay are judged separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/audio/media_decoder.h"
#include "sim/audio/media_encoder.h"
#include "sim/audio/pcm.h"
#include "sim/audio/snr.h"

namespace sim::audio {
namespace {

struct RoundTrip {
  std::vector<int16_t> sent;
  std::vector<MediaPacket> packets;
  std::unique_ptr<SbcMediaDecoder> decoder;
};

// Streams `frames` of the default signal through encoder and decoder.
RoundTrip run_round_trip(const SbcEncoderOptions& options, uint64_t frames) {
  RoundTrip run;
  std::string error;
  std::unique_ptr<SbcMediaEncoder> encoder = SbcMediaEncoder::create(options, &error);
  EXPECT_TRUE(encoder) << error;
  run.decoder = SbcMediaDecoder::create(options.config, options.content_protection, &error);
  EXPECT_TRUE(run.decoder) << error;
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the code
  // below from using a null pointer. The test asserts on the decoder again for the same reason.
  if (!encoder || !run.decoder) return run;
  const PcmFormat format{options.config.sample_rate_hz(), options.config.channels()};
  TestSignal reference(format, frames);
  run.sent.resize(frames * static_cast<size_t>(format.channels));
  reference.read(run.sent);
  // The encoder drains its source, so it gets a second generator with the same format and length,
  // which repeats the samples already stored in sent.
  TestSignal source(format, frames);
  while (std::optional<MediaPacket> packet = encoder->next_packet(source)) {
    // The decoder has to see the bytes before the next line moves the packet into the list.
    run.decoder->receive(packet->bytes);
    run.packets.push_back(std::move(*packet));
  }
  return run;
}

// The bitpool is kept apart from the config, so one config can run at several: kHighQuality ends
// in 53 but is also tried at 35.
struct QualityCase {
  const char* name;
  SbcConfig config;
  int bitpool;
  bool content_protection;
  double min_snr_db;
};

// Thresholds sit about 3 dB under what libsbc 2.0 gives on the default
// signal (63.7 dB at bitpool 53, 49.8 dB at 35).
class RoundTripQuality : public testing::TestWithParam<QualityCase> {};

TEST_P(RoundTripQuality, DecodedSignalMatchesTheSentOne) {
  const QualityCase& c = GetParam();
  SbcEncoderOptions options;
  options.config = c.config;
  options.bitpool = c.bitpool;
  options.content_protection = c.content_protection;
  const uint64_t frames = static_cast<uint64_t>(c.config.sample_rate_hz()) * 4;  // one programme cycle
  RoundTrip run = run_round_trip(options, frames);
  ASSERT_TRUE(run.decoder);
  const DecoderStats& stats = run.decoder->stats();
  EXPECT_EQ(run.packets.size(), stats.packets);
  EXPECT_EQ(0u, stats.packets_dropped_total()) << stats.describe();
  EXPECT_EQ(0u, stats.frames_dropped_total()) << stats.describe();
  const SnrResult snr = snr_db(run.sent, run.decoder->pcm(), c.config.channels());
  ASSERT_TRUE(snr.ok);
  RecordProperty("snr_db", std::to_string(snr.snr_db));
  RecordProperty("delay_frames", std::to_string(snr.delay_frames));
  EXPECT_GT(snr.snr_db, c.min_snr_db) << c.config.describe();
  // The analysis and synthesis filters delay the audio by about nine subband
  // widths (73 samples with eight subbands, 37 with four).
  const int64_t filter_delay = 10 * c.config.subbands;
  // The bound is 80 frames with eight subbands and 40 with four, just above the delays of 73 and
  // 37.
  EXPECT_GT(snr.delay_frames, 0);
  EXPECT_LT(snr.delay_frames, filter_delay);
  // At 44.1 kHz the four seconds are 176400 frames, so at least 176320 must have been compared.
  EXPECT_GE(snr.compared_frames, frames - static_cast<uint64_t>(filter_delay));
}

constexpr SbcConfig kHighQuality{
    SbcFrequency::k44100, SbcChannelMode::kJointStereo, 16, 8, SbcAllocation::kLoudness, 2, 53};

INSTANTIATE_TEST_SUITE_P(
    Configs, RoundTripQuality,
    testing::Values(QualityCase{"JointStereo44k1Bitpool53", kHighQuality, 53, false, 60},
                    QualityCase{"JointStereo44k1Bitpool53Protected", kHighQuality, 53, true, 60},
                    QualityCase{"JointStereo44k1Bitpool35", kHighQuality, 35, false, 46},
                    QualityCase{"Stereo48kSnr",
                                {SbcFrequency::k48000, SbcChannelMode::kStereo, 16, 8, SbcAllocation::kSnr, 2, 53},
                                53,
                                false,
                                60},
                    QualityCase{"Mono16kFourSubbands",
                                {SbcFrequency::k16000, SbcChannelMode::kMono, 8, 4, SbcAllocation::kLoudness, 2, 32},
                                32,
                                false,
                                60},
                    QualityCase{
                        "Dual32k",
                        {SbcFrequency::k32000, SbcChannelMode::kDualChannel, 12, 8, SbcAllocation::kLoudness, 2, 64},
                        32,
                        false,
                        58}),
    [](const testing::TestParamInfo<QualityCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim::audio
