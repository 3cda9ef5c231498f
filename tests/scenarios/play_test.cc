// Whole sessions through cvnsim play: real SBC audio from a phone to the PC
// and from the PC to a headset, compared with what was sent.
#include "tools/cvnsim/play.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/audio/pcm.h"
#include "tools/cvnsim/script.h"

namespace {

namespace fs = std::filesystem;

// A name of this process's own under the temporary folder: suites may run
// side by side on one machine.
fs::path TempPath(const std::string& name) {
  return fs::path(testing::TempDir()) / ("play_" + std::to_string(getpid()) + "_" + name);
}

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
  options.min_snr_db = c.min_snr_db;
  options.output = (TempPath(c.name) / "out.wav").string();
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
  // PC's source leaves its last partly filled packet unsent, and the audio
  // engine fills the rest of its last 10 ms packet with silence.
  std::string error;
  const auto written = sim::audio::read_sound_file(options.output, &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ((sim::audio::PcmFormat{44100, 2}), written->format);
  const double input_frames = c.fixture ? 0.3 * 44100 : 3 * 44100;
  EXPECT_GE(static_cast<double>(written->frames()), input_frames - 15 * 128);
  EXPECT_LE(static_cast<double>(written->frames()), input_frames + (c.to_pc ? 0 : 441) + 128);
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
  options.output = TempPath("rate_mismatch.wav").string();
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

// A file the test writes with libsndfile, two channels at 44.1 kHz.
std::string WriteInput(const std::string& name, int format, const std::vector<float>& samples) {
  const std::string path = TempPath(name).string();
  SF_INFO info = {};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(nullptr, file) << sf_strerror(nullptr);
  if (file) {
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(file);
  }
  return path;
}

// The fixture's samples as floats, full scale 1.0.
std::vector<float> FixtureAsFloats() {
  std::string error;
  const auto fixture = sim::audio::read_sound_file(kFixture, &error);
  EXPECT_TRUE(fixture) << error;
  std::vector<float> out;
  if (fixture) {
    for (int16_t v : fixture->samples) out.push_back(static_cast<float>(v) / 32768);
  }
  return out;
}

cvnsim::PlayOptions FileOptions(const std::string& input, const char* name) {
  cvnsim::PlayOptions options;
  options.input = input;
  options.output = TempPath(std::string(name) + "_out.wav").string();
  options.print_summary = false;
  return options;
}

TEST(PlayInput, FloatFilePlaysScaled) {
  const std::string input = WriteInput("float_input.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, FixtureAsFloats());
  cvnsim::PlayResult result;
  ASSERT_EQ(0, cvnsim::Play(FileOptions(input, "float"), &result));
  ASSERT_TRUE(result.snr.ok);  // a file read as silence has nothing to compare
  EXPECT_GE(result.snr.snr_db, 60);
  EXPECT_EQ(44100u * 3 / 10, result.input_frames);
  fs::remove(input);
  fs::remove(result.output);
}

// A file cut short plays what it holds; the run says so and still works.
TEST(PlayInput, TruncatedFilePlaysWhatItHolds) {
  const std::string whole = WriteInput("whole_input.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, FixtureAsFloats());
  const std::string cut = TempPath("cut_input.wav").string();
  fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, 44 + 4 * 8000);  // the header and 8000 frames of the 13230
  cvnsim::PlayResult result;
  ASSERT_EQ(0, cvnsim::Play(FileOptions(cut, "cut"), &result));
  EXPECT_TRUE(result.input_truncated);
  EXPECT_EQ(8000u, result.input_frames);
  EXPECT_EQ(13230u, result.input_promised_frames);
  ASSERT_TRUE(result.snr.ok);
  EXPECT_GE(result.snr.snr_db, 60);
  cvnsim::PlayResult whole_result;
  ASSERT_EQ(0, cvnsim::Play(FileOptions(whole, "whole"), &whole_result));
  EXPECT_FALSE(whole_result.input_truncated);
  for (const std::string& path : {whole, cut, result.output, whole_result.output}) fs::remove(path);
}

struct VerdictCase {
  const char* name;
  bool noise;  // white noise at full scale, or silence
  std::optional<double> min_snr_db;
  int exit_code;
};

class PlayVerdict : public testing::TestWithParam<VerdictCase> {};

// The exit status says whether the session worked; the SNR counts only with
// --min-snr. SBC carries white noise poorly; silence comes out as silence.
TEST_P(PlayVerdict, ExitStatusFollowsTheSessionAndTheAskedSnr) {
  const VerdictCase& c = GetParam();
  std::vector<float> samples(2 * 44100 / 2);
  uint32_t state = 1;
  for (float& v : samples) {
    state = state * 1664525 + 1013904223;
    v = c.noise ? static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f : 0;
  }
  const std::string input = WriteInput(std::string(c.name) + ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, samples);
  cvnsim::PlayOptions options = FileOptions(input, c.name);
  options.min_snr_db = c.min_snr_db;
  cvnsim::PlayResult result;
  EXPECT_EQ(c.exit_code, cvnsim::Play(options, &result));
  EXPECT_EQ(0u, result.frames_dropped);
  ASSERT_TRUE(result.snr.ok);
  if (c.noise) {
    EXPECT_LT(result.snr.snr_db, 30);
  } else {
    EXPECT_TRUE(std::isinf(result.snr.snr_db));
  }
  fs::remove(input);
  fs::remove(options.output);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PlayVerdict,
                         testing::Values(VerdictCase{"Noise", true, std::nullopt, 0},
                                         VerdictCase{"NoiseUnderTheAskedSnr", true, 30.0, 1},
                                         VerdictCase{"Silence", false, std::nullopt, 0},
                                         VerdictCase{"SilenceAsked", false, 60.0, 0}),
                         [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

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
                    BadArguments{"MinSnrNotANumber", {"--to", "pc", "--min-snr", "high"}},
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
