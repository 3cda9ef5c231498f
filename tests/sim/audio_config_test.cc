/*
 * Checks how an SBC stream configuration is packed into its four codec information octets,
 * unpacked and described, and that octets which do not name exactly one valid configuration are
 * refused. The table-driven tests convert in both directions, so packing and parsing cannot drift
 * apart unnoticed. The remaining tests pin the derived numbers: by hand for a few shapes, and
 * against libsbc for each combination of mode, blocks and subbands.
 */
#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include <vector>

#include "sim/audio/sbc_config.h"
#include "sim/audio/sbc_handle.h"

namespace sim::audio {
namespace {

using Octets = std::vector<uint8_t>;

// `octets` and `text` are both expected forms of the same `config`; `name` becomes the test's
// suffix, so it must be unique in the table and a valid identifier part.
struct CodecInfoCase {
  const char* name;
  SbcConfig config;
  Octets octets;
  const char* text;
};

class CodecInfo : public testing::TestWithParam<CodecInfoCase> {};

TEST_P(CodecInfo, RoundTripsThroughTheFourOctets) {
  const CodecInfoCase& c = GetParam();
  const auto octets = c.config.to_codec_info();
  EXPECT_EQ(c.octets, Octets(octets.begin(), octets.end()));
  const std::optional<SbcConfig> parsed = SbcConfig::from_codec_info(c.octets);
  // Must stop the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(c.config, *parsed);
  EXPECT_EQ(c.text, parsed->describe());
}

// The first two octets are bit masks with one bit set per field: frequency and channel mode share
// the first, blocks, subbands and allocation the second. For example 0x21 is 0x20 (44.1 kHz) plus
// 0x01 (joint stereo). Between them the four cases use each frequency, channel mode and block
// count once, and the bitpool ends 2 and 250 as well as an equal minimum and maximum.
INSTANTIATE_TEST_SUITE_P(
    Configs, CodecInfo,
    testing::Values(
        CodecInfoCase{"HighQualityJointStereo",
                      {SbcFrequency::k44100, SbcChannelMode::kJointStereo, 16, 8, SbcAllocation::kLoudness, 2, 53},
                      {0x21,   // 44.1 kHz | joint stereo
                       0x15,   // 16 blocks | 8 subbands | loudness
                       0x02,   // min bitpool
                       0x35},  // max bitpool 53
                      "44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53"},
        CodecInfoCase{"Mono48kFourSubbandsSnr",
                      {SbcFrequency::k48000, SbcChannelMode::kMono, 4, 4, SbcAllocation::kSnr, 10, 20},
                      {0x18,   // 48 kHz | mono
                       0x8A,   // 4 blocks | 4 subbands | SNR
                       0x0A,   // min bitpool 10
                       0x14},  // max bitpool 20
                      "48 kHz mono, 4 blocks, 4 subbands, SNR, bitpool 10..20"},
        CodecInfoCase{"Dual16k",
                      {SbcFrequency::k16000, SbcChannelMode::kDualChannel, 8, 8, SbcAllocation::kLoudness, 2, 250},
                      {0x84,   // 16 kHz | dual channel
                       0x45,   // 8 blocks | 8 subbands | loudness
                       0x02,   // min bitpool
                       0xFA},  // max bitpool 250
                      "16 kHz dual channel, 8 blocks, 8 subbands, loudness, bitpool 2..250"},
        CodecInfoCase{"Stereo32kTwelveBlocks",
                      {SbcFrequency::k32000, SbcChannelMode::kStereo, 12, 4, SbcAllocation::kSnr, 30, 30},
                      {0x42,   // 32 kHz | stereo
                       0x2A,   // 12 blocks | 4 subbands | SNR
                       0x1E,   // min bitpool 30
                       0x1E},  // max bitpool 30
                      "32 kHz stereo, 12 blocks, 4 subbands, SNR, bitpool 30..30"}),
    [](const testing::TestParamInfo<CodecInfoCase>& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  Octets octets;
};

class RefusedCodecInfo : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCodecInfo, IsNotAConfiguration) { EXPECT_FALSE(SbcConfig::from_codec_info(GetParam().octets)); }

// Apart from the first, each case spoils one thing in the valid octets 0x21 0x15 0x02 0x35. 0x31
// sets two frequency bits, 0x14 clears both allocation bits, 0x36 is a minimum of 54 above the
// maximum of 53, and 0xFB is 251.
INSTANTIATE_TEST_SUITE_P(Octets, RefusedCodecInfo,
                         testing::Values(RefusedCase{"Capabilities", {0xFF, 0xFF, 0x02, 0x35}},  // every value offered
                                         RefusedCase{"TwoFrequencies", {0x31, 0x15, 0x02, 0x35}},
                                         RefusedCase{"NoMode", {0x20, 0x15, 0x02, 0x35}},
                                         RefusedCase{"NoBlocks", {0x21, 0x05, 0x02, 0x35}},
                                         RefusedCase{"TwoSubbandCounts", {0x21, 0x1D, 0x02, 0x35}},
                                         RefusedCase{"NoAllocation", {0x21, 0x14, 0x02, 0x35}},
                                         RefusedCase{"MinAboveMax", {0x21, 0x15, 0x36, 0x35}},
                                         RefusedCase{"MinBelowTwo", {0x21, 0x15, 0x01, 0x35}},
                                         RefusedCase{"MaxAbove250", {0x21, 0x15, 0x02, 0xFB}},
                                         RefusedCase{"ThreeOctets", {0x21, 0x15, 0x02}},
                                         RefusedCase{"FiveOctets", {0x21, 0x15, 0x02, 0x35, 0x00}}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(SbcConfigNumbers, RateChannelsAndCodesize) {
  SbcConfig config;  // 44.1 kHz joint stereo 16 blocks 8 subbands
  EXPECT_EQ(44100, config.sample_rate_hz());
  EXPECT_EQ(2, config.channels());
  EXPECT_EQ(128, config.samples_per_frame());
  // 128 samples x 2 channels x 2 bytes of input per frame.
  EXPECT_EQ(512u, config.codesize());
  // 4 header octets, 8 of scale factors (8 subbands x 2 channels x 4 bits), then 8 joint bits and
  // 16 x 53 audio bits, which make 107 octets: 119 in all.
  EXPECT_EQ(119u, config.frame_length(53));
  EXPECT_EQ(53, config.highest_usable_bitpool());
  config.mode = SbcChannelMode::kMono;
  config.frequency = SbcFrequency::k16000;
  EXPECT_EQ(16000, config.sample_rate_hz());
  EXPECT_EQ(1, config.channels());
  EXPECT_EQ(256u, config.codesize());
  config.max_bitpool = 250;
  EXPECT_EQ(128, config.highest_usable_bitpool());  // mono, 8 subbands: 16 x 8
}

// The frame length the packets are cut by agrees with libsbc's for every shape.
TEST(SbcConfigNumbers, FrameLengthAgreesWithTheCodec) {
  // The cast below needs the mode enumerators to be numbered 0 to 3.
  for (int mode = 0; mode < 4; ++mode) {
    for (int blocks : {4, 8, 12, 16}) {
      for (int subbands : {4, 8}) {
        SbcConfig config;
        config.mode = static_cast<SbcChannelMode>(mode);
        config.blocks = blocks;
        config.subbands = subbands;
        // Raised from the default so that the configured range does not restrict the bitpools
        // tried; what remains is the limit of the frame shape.
        config.max_bitpool = kSbcMaxBitpool;
        // The last entry depends on the shape, so the longest frame of each one is compared too.
        for (int bitpool : {2, 19, 35, 53, config.frame_bitpool_limit()}) {
          SbcHandle handle;
          ASSERT_TRUE(handle.init(config, bitpool));
          EXPECT_EQ(sbc_get_frame_length(handle.get()), config.frame_length(bitpool))
              << config.describe() << " at bitpool " << bitpool;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sim::audio
