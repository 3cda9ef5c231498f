// Whole sessions through cvnsim play: real SBC audio from a phone to the PC
// and from the PC to a headset, compared with what was sent.
#include "tools/cvnsim/play.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/audio/pcm.h"
#include "tools/cvnsim/script.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixture =
    (fs::path(CVN_TEST_FIXTURES) / "test_signal_44k1_stereo_300ms.wav").string();

struct PlayCase {
  const char* name;
  bool to_pc;
  bool fixture;          // the 300 ms file, or 3 s of the built-in test signal
  uint32_t max_bitpool;  // 0: the PC's default (36)
  int bitpool;           // what the source must send at
  double min_snr_db;     // measured 60..67 dB; SBC at 35 loses the sweep's top first
};

// The phone sends at the top of its own range (53); the PC picks the largest
// bitpool under its MaxBitpool whose frames fill its 1021-octet packets.
const PlayCase kCases[] = {
    {"PhoneToPcTestSignal", true, false, 0, 53, 60},
    {"PhoneToPcFixture", true, true, 0, 53, 60},
    {"PcToHeadsetTestSignal", false, false, 0, 35, 55},
    {"PcToHeadsetFixture", false, true, 0, 35, 60},
    {"PcToHeadsetBitpool53TestSignal", false, false, 53, 49, 60},
    {"PcToHeadsetBitpool53Fixture", false, true, 53, 49, 60},
};

class PlayScenario : public testing::TestWithParam<PlayCase> {};

TEST_P(PlayScenario, ReceiverGetsWhatWasSentThroughTheCodec) {
  const PlayCase& c = GetParam();
  cvnsim::PlayOptions options;
  options.to_pc = c.to_pc;
  options.seconds = 3;
  if (c.fixture) options.input = kFixture;
  if (c.max_bitpool) options.common.settings.emplace_back("MaxBitpool", c.max_bitpool);
  options.output = (fs::path(testing::TempDir()) / (std::string(c.name) + "/out.wav")).string();
  options.print_summary = false;

  cvnsim::PlayResult result;
  ASSERT_EQ(0, cvnsim::Play(options, &result));
  EXPECT_TRUE(result.streaming);
  EXPECT_EQ(c.bitpool, result.bitpool);
  EXPECT_GT(result.packets_sent, 0u);
  EXPECT_EQ(result.packets_sent, result.packets_received);
  EXPECT_EQ(result.frames_sent, result.frames_received);
  EXPECT_EQ(0u, result.frames_dropped);
  ASSERT_TRUE(result.snr.ok);
  EXPECT_EQ(73, result.snr.delay_frames);  // SBC analysis and synthesis, 8 subbands
  EXPECT_GE(result.snr.snr_db, c.min_snr_db);

  // The file holds what the receiver decoded: all of it sending to the PC; the
  // PC's source leaves its last partly filled packet unsent.
  std::string error;
  const auto written = sim::audio::read_sound_file(options.output, &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ((sim::audio::PcmFormat{44100, 2}), written->format);
  const double input_frames = c.fixture ? 0.3 * 44100 : 3 * 44100;
  EXPECT_GE(static_cast<double>(written->frames()), input_frames - 15 * 128);
  EXPECT_LE(static_cast<double>(written->frames()), input_frames + 128);
  fs::remove_all(fs::path(options.output).parent_path());
}

INSTANTIATE_TEST_SUITE_P(Directions, PlayScenario, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

// The input is played as it is: a file at another rate than the stream's is
// refused rather than resampled.
TEST(PlayInput, RateOtherThanTheStreamsIsAnError) {
  cvnsim::PlayOptions options;
  options.to_pc = false;
  options.input = kFixture;
  options.common.settings.emplace_back("Prefer48kHz", 1);
  options.output = (fs::path(testing::TempDir()) / "rate_mismatch.wav").string();
  options.print_summary = false;
  cvnsim::PlayResult result;
  EXPECT_EQ(2, cvnsim::Play(options, &result));
  EXPECT_TRUE(result.streaming);
  EXPECT_FALSE(fs::exists(options.output));
}

TEST(PlayInput, MissingFileIsAnError) {
  cvnsim::PlayOptions options;
  options.input = "no such file.wav";
  options.print_summary = false;
  cvnsim::PlayResult result;
  EXPECT_EQ(2, cvnsim::Play(options, &result));
  EXPECT_FALSE(result.streaming);
}

struct BadArguments {
  const char* name;
  std::vector<const char*> args;
};

class PlayArguments : public testing::TestWithParam<BadArguments> {};

TEST_P(PlayArguments, AreRefused) {
  std::vector<char*> argv = {const_cast<char*>("cvnsim"), const_cast<char*>("play")};
  for (const char* a : GetParam().args) argv.push_back(const_cast<char*>(a));
  cvnsim::PlayOptions options;
  bool help = false;
  std::string error;
  EXPECT_FALSE(cvnsim::ParsePlayArguments(static_cast<int>(argv.size()), argv.data(), &options, &help, &error));
  EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayArguments,
    testing::Values(BadArguments{"NoDirection", {}}, BadArguments{"UnknownDirection", {"--to", "speaker"}},
                    BadArguments{"ZeroSeconds", {"--to", "pc", "--seconds", "0"}},
                    BadArguments{"SecondsNotANumber", {"--to", "pc", "--seconds", "ten"}},
                    BadArguments{"ValueMissing", {"--to", "pc", "--output"}},
                    BadArguments{"UnknownOption", {"--to", "pc", "--loud"}},
                    BadArguments{"SettingNotRead", {"--to", "pc", "--setting", "MaxBitPol=53"}},
                    BadArguments{"SettingAbove32Bits", {"--to", "pc", "--setting", "MaxBitpool=4294967296"}},
                    BadArguments{"SettingNegative", {"--to", "pc", "--setting", "MaxBitpool=-1"}},
                    BadArguments{"SettingWithoutValue", {"--to", "pc", "--setting", "MaxBitpool"}}),
    [](const testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

// A setting on the command line is checked as the script's `setting` line is.
TEST(PlayArguments, SettingErrorIsTheScriptParsers) {
  const char* args[] = {"cvnsim", "play", "--to", "pc", "--setting", "MaxBitpool=0x100000000"};
  cvnsim::PlayOptions options;
  bool help = false;
  std::string error, script_error;
  EXPECT_FALSE(cvnsim::ParsePlayArguments(6, const_cast<char**>(args), &options, &help, &error));
  uint32_t value = 0;
  EXPECT_FALSE(cvnsim::ParseSetting("MaxBitpool", "0x100000000", &value, &script_error));
  EXPECT_EQ(script_error, error);
}

TEST(PlayArguments, DefaultsFollowTheDirection) {
  const char* args[] = {"cvnsim", "play", "--to", "headset", "--seconds", "2.5"};
  cvnsim::PlayOptions options;
  bool help = true;
  std::string error;
  ASSERT_TRUE(cvnsim::ParsePlayArguments(6, const_cast<char**>(args), &options, &help, &error)) << error;
  EXPECT_FALSE(help);
  EXPECT_FALSE(options.to_pc);
  EXPECT_EQ("out/headset.wav", options.output);
  EXPECT_DOUBLE_EQ(2.5, options.seconds);
}

}  // namespace
