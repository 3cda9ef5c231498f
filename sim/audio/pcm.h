// PCM for the remote devices: where a phone's audio comes from (a generated
// test signal or a sound file) and where a headset's audio goes (a sound
// file). Samples are 16-bit signed, channels interleaved (left, right, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace sim::audio {

struct PcmFormat {
  int sample_rate_hz = 44100;
  int channels = 2;
  bool operator==(const PcmFormat&) const = default;
};

struct PcmBuffer {
  PcmFormat format;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return format.channels > 0 ? samples.size() / static_cast<size_t>(format.channels) : 0; }
};

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  virtual PcmFormat format() const = 0;
  // Fills whole sample frames (one sample per channel) into `out`; returns the
  // frames written, fewer than asked only at the end of the audio.
  virtual size_t read(std::span<int16_t> out) = 0;
};

// The default programme, so no file is needed: a cycle of tones (different on
// left and right), a logarithmic sweep and a two-tone pair, each faded in and
// out. The same sample index always gives the same sample. It is computed
// as it is read, one cycle of the programme at most, and repeats from there.
class TestSignal : public PcmSource {
 public:
  // `total_frames` 0: endless. Channels 1 (the left programme) or 2.
  explicit TestSignal(PcmFormat format, uint64_t total_frames = 0);
  PcmFormat format() const override { return format_; }
  size_t read(std::span<int16_t> out) override;

  // Sample of `channel` at frame `index` (from the start of the programme).
  int16_t sample(uint64_t index, int channel) const;
  // Frames in one cycle of the programme.
  uint64_t cycle_frames() const { return cycle_frames_; }

 private:
  // Frames [from, to) of the cycle into `out`, one sample per channel each.
  void render(uint64_t from, uint64_t to, int16_t* out) const;

  PcmFormat format_;
  uint64_t total_frames_;
  uint64_t position_ = 0;
  uint64_t cycle_frames_ = 0;
  mutable std::vector<double> sine_;  // the phases of a whole-cycle tone, made on first use
  std::vector<int16_t> cycle_;        // the cycle's frames computed so far
  uint64_t computed_ = 0;
};

// A sound file in any format libsndfile reads, delivered in the stream's
// format. Mono files are spread to both channels and stereo files mixed down
// for a mono stream; any other channel count or another rate is refused,
// since nothing here resamples. Floating-point samples are scaled to 16 bits
// (full scale 1.0), and what lies beyond full scale is clipped.
class SoundFileSource : public PcmSource {
 public:
  static std::unique_ptr<SoundFileSource> open(const std::string& path, PcmFormat wanted, std::string* error);
  // The file's own rate and channel count.
  static std::optional<PcmFormat> probe(const std::string& path, std::string* error);
  ~SoundFileSource() override;
  SoundFileSource(const SoundFileSource&) = delete;
  SoundFileSource& operator=(const SoundFileSource&) = delete;

  PcmFormat format() const override { return wanted_; }
  size_t read(std::span<int16_t> out) override;

  // Frames read so far.
  uint64_t frames_read() const { return frames_read_; }
  // Whether the file holds less audio than its header promises (known at
  // open for most formats, at the end of the audio for the others).
  bool truncated() const { return promised_frames_ > frames_read_ && (ended_ || frames_read_ >= available_frames_); }
  // What the header promises, in frames (0 when not known).
  uint64_t promised_frames() const { return promised_frames_; }

 private:
  SoundFileSource(SNDFILE* file, int file_channels, PcmFormat wanted, bool floating, uint64_t available_frames,
                  uint64_t promised_frames);

  SNDFILE* file_;
  int file_channels_;
  PcmFormat wanted_;
  bool floating_;
  uint64_t available_frames_;  // what libsndfile says it will give
  uint64_t promised_frames_;   // what the header says, when more than that
  uint64_t frames_read_ = 0;
  bool ended_ = false;
  std::vector<int16_t> scratch_;
  std::vector<float> float_scratch_;
};

// Writes a sound file: FLAC when the name ends in ".flac", WAV otherwise,
// 16-bit PCM either way. Small writes are gathered into larger ones (a file
// system charges by the write more than by the byte). Closed by close() or
// on destruction.
class PcmSink {
 public:
  static std::unique_ptr<PcmSink> create(const std::string& path, PcmFormat format, std::string* error);
  ~PcmSink();
  PcmSink(const PcmSink&) = delete;
  PcmSink& operator=(const PcmSink&) = delete;

  PcmFormat format() const { return format_; }
  // `pcm` holds whole sample frames; false when the file took fewer of what
  // was written so far.
  bool write(std::span<const int16_t> pcm);
  uint64_t frames_written() const { return frames_written_ + gathered_.size() / static_cast<size_t>(format_.channels); }
  // Finishes the file (header sizes); false on a write failure.
  bool close();

 private:
  PcmSink(SNDFILE* file, PcmFormat format) : file_(file), format_(format) {}
  bool put(std::span<const int16_t> pcm);  // straight to the file
  bool flush();

  SNDFILE* file_;
  PcmFormat format_;
  uint64_t frames_written_ = 0;  // handed to the file
  std::vector<int16_t> gathered_;
  bool failed_ = false;
};

// A whole sound file, in its own format.
std::optional<PcmBuffer> read_sound_file(const std::string& path, std::string* error);
// Writes `pcm` through a PcmSink.
bool write_sound_file(const std::string& path, const PcmBuffer& pcm, std::string* error);

}  // namespace sim::audio
