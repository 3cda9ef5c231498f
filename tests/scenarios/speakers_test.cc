// A phone heard on the PC's speakers: cvnsim play --to pc with the audio
// service in charge, against the driver's own PCM, under radio jitter, at
// 48 kHz and in mono, and without a wave output device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/audio/pcm.h"
#include "tools/cvnsim/play.h"

namespace {

namespace fs = std::filesystem;

// Names from one process share one folder, so removing the parent of any output also removes the
// others. The process id keeps parallel suites apart.
std::string TempOutput(const std::string& name) {
  return (fs::path(testing::TempDir()) / ("speakers_" + std::to_string(getpid())) / (name + ".wav")).string();
}

// Leaves `service` at its default, with the audio service in charge; a test that wants the
// driver's own PCM switches it off afterwards.
cvnsim::PlayOptions ToPc(const std::string& name, double seconds) {
  cvnsim::PlayOptions options;
  options.to_pc = true;
  options.seconds = seconds;
  options.output = TempOutput(name);
  options.print_summary = false;
  return options;
}

// Runs the same 30 s twice, first without the service as a baseline, then with it, so the sound
// quality is judged against the driver's result and not a fixed figure.
TEST(Speakers, ThirtySecondsPlayWithoutUnderrunAndAsCleanAsTheDriversPcm) {
  cvnsim::PlayResult driver, speakers;
  auto options = ToPc("driver", 30);
  options.service = false;
  ASSERT_EQ(0, cvnsim::Play(options, &driver));
  // Built afresh so that `service = false` from the baseline doesn't carry over. From here
  // `options.output` names the speakers' file, which is read back below.
  options = ToPc("speakers", 30);
  ASSERT_EQ(0, cvnsim::Play(options, &speakers));
  EXPECT_TRUE(speakers.speakers);
  EXPECT_EQ(0u, speakers.underruns);
  EXPECT_EQ(0u, speakers.frames_dropped);
  // Two full buffers are needed to start: the first packet's audio and the second's.
  EXPECT_GT(speakers.start_latency_seconds, 0.02);
  EXPECT_LT(speakers.start_latency_seconds, 0.05);
  // All of it but the last partial buffer, which the ring drops after 500 ms.
  EXPECT_GE(speakers.speaker_frames, 30u * 44100 - 1024);
  // Both comparisons must have succeeded before their delay and SNR mean anything.
  ASSERT_TRUE(speakers.snr.ok);
  ASSERT_TRUE(driver.snr.ok);
  // An equal delay shows that the path through the service shifts the audio by no extra frames.
  EXPECT_EQ(driver.snr.delay_frames, speakers.snr.delay_frames);
  EXPECT_NEAR(driver.snr.snr_db, speakers.snr.snr_db, 1.0);
  std::string error;
  const auto played = sim::audio::read_sound_file(options.output, &error);
  ASSERT_TRUE(played) << error;
  EXPECT_EQ((sim::audio::PcmFormat{44100, 2}), played->format);
  EXPECT_EQ(speakers.speaker_frames, played->frames());  // no gap in the timeline
  fs::remove_all(fs::path(options.output).parent_path());
}

// The phone's lead is the margin: 400 ms sent ahead outlasts a 200 ms spike with 200 ms to spare,
// while a 1.5 s spike exceeds it by 1.1 s.
TEST(Speakers, TheRingAbsorbsJitterUpToWhatThePhoneSentAhead) {
  struct Case {
    const char* name;
    int64_t jitter_ms;
    bool underruns;
  } cases[] = {{"200 ms", 200, false}, {"1.5 s", 1500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ToPc("jitter", 30);
    options.jitter.distribution = sim::Jitter::Distribution::kSpikes;
    // Milliseconds to nanoseconds: 200 becomes 200,000,000.
    options.jitter.max_ns = c.jitter_ms * 1'000'000;
    options.phone_lead_seconds = 0.4;
    cvnsim::PlayResult r;
    // Not asserted as zero here, because the long spikes are expected to end in a failing status.
    const int code = cvnsim::Play(options, &r);
    if (!c.underruns) {
      EXPECT_EQ(0, code);
      EXPECT_EQ(0u, r.underruns);
      EXPECT_GE(r.speaker_frames, 30u * 44100 - 1024);
      continue;
    }
    // Longer than the ring holds: the speakers run dry, the ring overflows
    // (frames dropped without a pending read), and playback goes on.
    EXPECT_EQ(1, code);
    EXPECT_GT(r.underruns, 0u);
    EXPECT_GT(r.underrun_seconds, 0.1);
    EXPECT_GT(r.frames_dropped, 0u);
    // Playback must resume after the gaps: at least 25 of the 30 s, over 1,102,500 frames, still
    // reach the speakers.
    EXPECT_GT(r.speaker_frames, 25u * 44100);
  }
  fs::remove_all(fs::path(TempOutput("jitter")).parent_path());
}

// Each offer leaves the phone a single rate, so the stream's format is forced. 0x17 is 48 kHz with
// the three two-channel modes; 0x28 is 44.1 kHz with mono alone.
TEST(Speakers, TheServicePlaysTheStreamsRateAndChannels) {
  struct Case {
    const char* name;
    uint8_t offer;  // first octet of the phone's SBC capabilities
    sim::audio::PcmFormat format;
  } cases[] = {{"48 kHz", 0x10 | 0x07, {48000, 2}}, {"mono", 0x20 | 0x08, {44100, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ToPc("format", 5);
    options.phone_rates_and_modes = c.offer;
    // With a minimum set, `Play` returns nonzero for a lower SNR, so the exit status below checks
    // the sound too.
    options.min_snr_db = 60;
    cvnsim::PlayResult r;
    ASSERT_EQ(0, cvnsim::Play(options, &r));
    EXPECT_EQ(0u, r.underruns);
    std::string error;
    const auto played = sim::audio::read_sound_file(options.output, &error);
    ASSERT_TRUE(played) << error;
    EXPECT_EQ(c.format, played->format);
    // Counted in frames, so mono needs no halving: at least 237,952 at 48 kHz and 218,452 at 44.1
    // kHz.
    EXPECT_GE(played->frames(), static_cast<size_t>(5 * c.format.sample_rate_hz) - 2048);
  }
  fs::remove_all(fs::path(TempOutput("format")).parent_path());
}

TEST(Speakers, WithoutAWaveOutputNothingPlaysAndTheRunSaysSo) {
  auto options = ToPc("none", 2);
  options.wave = cvnsim::PlayOptions::Wave::kNone;
  cvnsim::PlayResult r;
  // Capture has to begin before the run and end right after it, since the message goes to stderr
  // even with the summary off.
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, cvnsim::Play(options, &r));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("nothing reached the PC's speakers (no wave output device)")) << err;
  // The Bluetooth stream itself came up; the failing status comes from the silent speakers alone.
  EXPECT_TRUE(r.streaming);
  EXPECT_EQ(0u, r.speaker_frames);
  fs::remove_all(fs::path(options.output).parent_path());
}

}  // namespace

namespace {

// The speakers' options as cvnsim play takes them.
TEST(SpeakerArguments, EachOptionIsCheckedAndTheDefaultsFollowTheService) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    // The exact default path when the arguments are accepted, otherwise a piece of the error text,
    // matched anywhere in it.
    const char* output_or_error;
  } cases[] = {
      {{"--to", "pc"}, true, "out/speakers.wav"},
      {{"--to", "pc", "--without-service"}, true, "out/pc.wav"},
      {{"--to", "pc", "--wave", "live"}, false, "--wave live needs --realtime"},
      {{"--to", "pc", "--wave", "radio"}, false, "--wave wants speakers, live or none"},
      {{"--to", "pc", "--jitter", "0"}, false, "--jitter wants MS"},
      {{"--to", "pc", "--jitter", "200:gauss"}, false, "--jitter wants MS"},
      {{"--to", "pc", "--phone-lead", "950"}, false, "--phone-lead wants milliseconds from 0 to 900"},
      {{"--to", "pc", "--phone-format", "32000:2"}, false, "--phone-format wants RATE:CHANNELS"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"cvnsim", "play"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.output_or_error);
    // New for each row, so an option set by one row can't affect the next row's defaults.
    cvnsim::PlayOptions options;
    bool help = false;
    std::string error;
    const bool ok = cvnsim::ParsePlayArguments(static_cast<int>(argv.size()), const_cast<char**>(argv.data()),
                                               &options, &help, &error);
    EXPECT_EQ(c.ok, ok) << error;
    if (ok) {
      EXPECT_EQ(c.output_or_error, options.output);
    } else {
      EXPECT_NE(std::string::npos, error.find(c.output_or_error)) << error;
    }
  }
  // The accepted counterpart of the refused `--wave live` row: `--realtime` is present and no
  // `--wave` is given. The count of 7 passed below must match this array.
  const char* realtime[] = {"cvnsim", "play", "--to", "pc", "--realtime", "--jitter", "200:uniform"};
  cvnsim::PlayOptions options;
  bool help = false;
  std::string error;
  ASSERT_TRUE(cvnsim::ParsePlayArguments(7, const_cast<char**>(realtime), &options, &help, &error)) << error;
  EXPECT_EQ(cvnsim::PlayOptions::Wave::kLive, options.wave);  // live sound unless told otherwise
  EXPECT_EQ(sim::Jitter::Distribution::kUniform, options.jitter.distribution);
  EXPECT_EQ(200'000'000, options.jitter.max_ns);
}

}  // namespace
