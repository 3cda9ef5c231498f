/*
 * Checks reading and writing of sound files as the source and sink of an audio stream. Files are
 * written to the temporary directory, either through write_sound_file or directly with libsndfile
 * for formats and sample values the former does not take, and are then read back and compared. One
 * test runs the whole chain from file through encoder, decoder and sink to a second file, and the
 * last compares the stored fixture with the generated signal.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "sim/audio/media_decoder.h"
#include "sim/audio/media_encoder.h"
#include "sim/audio/pcm.h"
#include "sim/audio/snr.h"

namespace sim::audio {
namespace {

namespace fs = std::filesystem;

// Stereo 16-bit 44.1 kHz, the first 300 ms of the default signal: a source
// file for scenario tests.
constexpr char kFixture[] = "test_signal_44k1_stereo_300ms.wav";
// Comes to 13230. Multiplying before dividing keeps the integer arithmetic exact.
constexpr uint64_t kFixtureFrames = 44100 * 300 / 1000;

fs::path fixture_dir() { return CVN_TEST_FIXTURES; }

// Of this process's own: suites may run side by side on one machine.
std::string temp_path(const std::string& name) {
  // The process id separates processes only; within one, each test has to choose a name of its
  // own.
  return (fs::path(testing::TempDir()) / ("audio_" + std::to_string(getpid()) + "_" + name)).string();
}

PcmBuffer generated(PcmFormat format, uint64_t frames) {
  // Samples are interleaved, so the buffer needs one per channel for each frame; read() fills it
  // in place.
  PcmBuffer buffer{format, std::vector<int16_t>(frames * static_cast<size_t>(format.channels))};
  TestSignal(format, frames).read(buffer.samples);
  return buffer;
}

// The parameter is the file extension. write_sound_file is given no other hint of the container,
// so the path alone selects it.
class SoundFileRoundTrip : public testing::TestWithParam<const char*> {};

// Both formats are lossless at 16 bits: every sample comes back.
TEST_P(SoundFileRoundTrip, GivesBackEverySample) {
  const std::string path = temp_path(std::string("round_trip.") + GetParam());
  const PcmBuffer written = generated({48000, 2}, 12345);
  std::string error;
  ASSERT_TRUE(write_sound_file(path, written, &error)) << error;
  const std::optional<PcmBuffer> read = read_sound_file(path, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(written.format, read->format);
  EXPECT_EQ(written.samples, read->samples);
  fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Formats, SoundFileRoundTrip, testing::Values("wav", "flac"));

TEST(SoundFileSource, SpreadsMonoAndMixesStereo) {
  const std::string mono_path = temp_path("mono.wav");
  const std::string stereo_path = temp_path("stereo.wav");
  ASSERT_TRUE(write_sound_file(mono_path, {{44100, 1}, {100, -200, 300}}, nullptr));
  ASSERT_TRUE(write_sound_file(stereo_path, {{44100, 2}, {100, 300, -200, -201}}, nullptr));
  std::string error;
  std::unique_ptr<SoundFileSource> spread = SoundFileSource::open(mono_path, {44100, 2}, &error);
  ASSERT_TRUE(spread) << error;
  // Filled with 7 to show that a short read leaves the rest of the buffer as it was.
  std::vector<int16_t> out(8, 7);
  EXPECT_EQ(3u, spread->read(out));  // asked for 4 frames, the file has 3
  EXPECT_EQ((std::vector<int16_t>{100, 100, -200, -200, 300, 300, 7, 7}), out);
  // A read at the end of the file gives 0, which is how callers know to stop.
  EXPECT_EQ(0u, spread->read(out));
  std::unique_ptr<SoundFileSource> mixed = SoundFileSource::open(stereo_path, {44100, 1}, &error);
  ASSERT_TRUE(mixed) << error;
  std::vector<int16_t> mono(2);
  EXPECT_EQ(2u, mixed->read(mono));
  // Mixing takes the mean of both channels: (100 + 300) / 2 = 200, and -401 / 2 becomes -200, so
  // the half is dropped toward zero.
  EXPECT_EQ((std::vector<int16_t>{200, -200}), mono);
  fs::remove(mono_path);
  fs::remove(stereo_path);
}

struct RefusedFileCase {
  const char* name;
  PcmFormat file;  // channels 0: no file at all
  PcmFormat wanted;
  const char* message;
};

class RefusedSoundFile : public testing::TestWithParam<RefusedFileCase> {};

TEST_P(RefusedSoundFile, SaysWhy) {
  const RefusedFileCase& c = GetParam();
  const std::string path = temp_path(std::string(c.name) + ".wav");
  // Without channels nothing is written, and the open below meets a path that does not exist.
  if (c.file.channels > 0) {
    ASSERT_TRUE(write_sound_file(path, generated(c.file, 100), nullptr));
  }
  std::string error;
  EXPECT_FALSE(SoundFileSource::open(path, c.wanted, &error));
  EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  // The message must name the file as well as the reason.
  EXPECT_NE(std::string::npos, error.find(path)) << error;
  // Does no harm in the case without a file: removing a path that does not exist is not an error
  // for std::filesystem.
  fs::remove(path);
}

// Mono and stereo are converted into each other, but a different rate or a third channel is
// refused, not resampled or mixed down. The text for the absent file comes from libsndfile.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedSoundFile,
    testing::Values(
        RefusedFileCase{"OtherRate", {48000, 2}, {44100, 2}, "the file is at 48000 Hz, the stream needs 44100 Hz"},
        RefusedFileCase{"ThreeChannels", {44100, 3}, {44100, 2}, "the file has 3 channels, the stream needs 2"},
        RefusedFileCase{"Missing", {44100, 0}, {44100, 2}, "System error"}),
    [](const testing::TestParamInfo<RefusedFileCase>& info) { return info.param.name; });

// Writes `samples` (interleaved, two channels) with libsndfile in `format`.
void write_raw(const std::string& path, int format, const std::vector<float>& samples) {
  SF_INFO info = {};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle to ask, libsndfile reports the error of the last failed open. A failure here
  // leaves only this helper; the calling test goes on.
  ASSERT_NE(nullptr, file) << sf_strerror(nullptr);
  // Counts in frames, hence half the number of samples for two channels.
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
  sf_close(file);
}

// Full scale is 1.0, as libsndfile itself reads 16-bit audio into floats;
// beyond it the samples clip.
TEST(SoundFileSource, ScalesFloatingPointSamplesAndClips) {
  const std::vector<float> written = {0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -2.0f, 0.25f, 100.0f / 32768};
  // Samples are scaled by 32768. 1.0 would be 32768, one more than 16 bits can hold, so it becomes
  // 32767, while -1.0 fits exactly as -32768.
  const std::vector<int16_t> expected = {16384, -16384, 32767, -32768, 32767, -32768, 8192, 100};
  for (int subformat : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
    const std::string path = temp_path("float_" + std::to_string(subformat) + ".wav");
    write_raw(path, SF_FORMAT_WAV | subformat, written);
    std::string error;
    std::unique_ptr<SoundFileSource> source = SoundFileSource::open(path, {44100, 2}, &error);
    ASSERT_TRUE(source) << error;
    std::vector<int16_t> out(written.size());
    EXPECT_EQ(4u, source->read(out));
    EXPECT_EQ(expected, out);
    EXPECT_FALSE(source->truncated());
    fs::remove(path);
  }
}

// `format` is a libsndfile major format combined with a sample format; `extension` only completes
// the file name.
struct TruncatedCase {
  const char* name;
  const char* extension;
  int format;
};

class TruncatedSoundFile : public testing::TestWithParam<TruncatedCase> {};

// A file cut short plays what it holds, and says that its header promised more.
TEST_P(TruncatedSoundFile, PlaysWhatIsThereAndSaysSo) {
  const TruncatedCase& c = GetParam();
  const std::string whole = temp_path(std::string(c.name) + "_whole." + c.extension);
  const std::string cut = temp_path(std::string(c.name) + "_cut." + c.extension);
  std::vector<float> samples(2 * 44100);
  // Halving the index gives both channels of a frame the same value: a ramp from 0 to 0.495 that
  // repeats every 100 frames.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i / 2) % 100) / 200;
  write_raw(whole, c.format, samples);
  // Replaces a file of the same name left by an earlier run instead of failing on it.
  fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
  // Drops the last 40 percent of the bytes while the header, at the start, still states the full
  // length.
  fs::resize_file(cut, fs::file_size(whole) * 6 / 10);
  std::string error;
  for (const std::string& path : {whole, cut}) {
    std::unique_ptr<SoundFileSource> source = SoundFileSource::open(path, {44100, 2}, &error);
    ASSERT_TRUE(source) << error;
    std::vector<int16_t> out(4096 * 2);
    // Reads up to the end before asking truncated(), since the frames actually delivered have to
    // be known by then.
    while (source->read(out) > 0) {
    }
    const bool is_cut = path == cut;
    EXPECT_EQ(is_cut, source->truncated()) << path;
    if (is_cut) {
      // About 26460 frames are expected from 60 percent of the file. The bounds of 17640 and 30870
      // leave room for headers and for FLAC, where bytes and frames are not strictly proportional.
      EXPECT_LT(source->frames_read(), 44100u * 7 / 10) << path;
      EXPECT_GT(source->frames_read(), 44100u * 4 / 10) << path;
    } else {
      EXPECT_EQ(44100u, source->frames_read());
    }
  }
  fs::remove(whole);
  fs::remove(cut);
}

INSTANTIATE_TEST_SUITE_P(Formats, TruncatedSoundFile,
                         testing::Values(TruncatedCase{"Wav16", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                         TruncatedCase{"WavFloat", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                                         TruncatedCase{"Aiff", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                                         TruncatedCase{"W64", "w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
                                         TruncatedCase{"Flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}),
                         [](const testing::TestParamInfo<TruncatedCase>& info) { return info.param.name; });

// A phone plays the file, a headset writes what it decodes: the written file
// is the played one, delayed by the codec.
TEST(SoundFiles, PlayedFileComesOutOfTheHeadset) {
  const std::string in_path = temp_path("played.wav");
  const std::string out_path = temp_path("heard.wav");
  const PcmBuffer played = generated({44100, 2}, 44100);
  ASSERT_TRUE(write_sound_file(in_path, played, nullptr));
  std::string error;
  std::unique_ptr<SoundFileSource> source = SoundFileSource::open(in_path, {44100, 2}, &error);
  ASSERT_TRUE(source) << error;
  SbcEncoderOptions options;
  std::unique_ptr<SbcMediaEncoder> encoder = SbcMediaEncoder::create(options, &error);
  std::unique_ptr<SbcMediaDecoder> decoder = SbcMediaDecoder::create(options.config, false, &error);
  // The sink takes its format from the decoder, so the written file has the rate and channels of
  // what was decoded.
  std::unique_ptr<PcmSink> sink = PcmSink::create(out_path, decoder->format(), &error);
  ASSERT_TRUE(encoder && decoder && sink) << error;
  while (std::optional<MediaPacket> packet = encoder->next_packet(*source)) {
    decoder->receive(packet->bytes);
    // take_pcm() empties the decoder's buffer, so each stretch of sound is written once.
    ASSERT_TRUE(sink->write(decoder->take_pcm()));
  }
  // The file must be closed before it is read back, so that all its data and its final length are
  // in place.
  ASSERT_TRUE(sink->close());
  const std::optional<PcmBuffer> heard = read_sound_file(out_path, &error);
  ASSERT_TRUE(heard) << error;
  // 44100 rounds up to 69 packets, 44160 frames. Rounding to whole packets works here because the
  // last 580 frames need all five SBC frames; a rest of 512 or less would make a shorter packet.
  EXPECT_EQ((44100 + 639) / 640 * 640, heard->frames());  // the last packet is padded to whole frames
  const SnrResult snr = snr_db(played.samples, heard->samples, 2);
  ASSERT_TRUE(snr.ok);
  // The delay that encoding and decoding add together, in PCM frames; the two signals are compared
  // with this shift taken into account.
  EXPECT_EQ(73, snr.delay_frames);
  EXPECT_GT(snr.snr_db, 60);
  fs::remove(in_path);
  fs::remove(out_path);
}

// The committed fixture is the start of the default signal. Run with
// CVN_WRITE_AUDIO_FIXTURE=1 to write it again after changing the signal.
TEST(AudioFixture, IsTheStartOfTheDefaultSignal) {
  const std::string path = (fixture_dir() / kFixture).string();
  const PcmBuffer expected = generated({44100, 2}, kFixtureFrames);
  // Only the presence of the variable counts, so setting it to 0 rewrites the fixture too. The
  // comparison below then runs on the new file.
  if (std::getenv("CVN_WRITE_AUDIO_FIXTURE")) {
    ASSERT_TRUE(write_sound_file(path, expected, nullptr));
  }
  std::string error;
  const std::optional<PcmBuffer> fixture = read_sound_file(path, &error);
  ASSERT_TRUE(fixture) << error;
  EXPECT_EQ(expected.format, fixture->format);
  EXPECT_EQ(expected.samples, fixture->samples);
}

}  // namespace
}  // namespace sim::audio
