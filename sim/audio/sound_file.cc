// Sound files through libsndfile.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sim/audio/pcm.h"

namespace sim::audio {
namespace {

// Frames converted per libsndfile call when reading a file.
constexpr size_t kReadChunkFrames = 4096;
// What a sink gathers before it writes.
constexpr size_t kWriteChunkBytes = 128 * 1024;

// A null `error` means the caller does not want the text, so every failure path can call this
// without checking first.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// On success the caller owns the handle and must close it. On null nothing is left open and the
// error text is set. `info` is cleared first because libsndfile reads its format field on opening
// and expects 0 there for files that carry a header.
SNDFILE* open_for_reading(const std::string& path, SF_INFO* info, std::string* error) {
  *info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (!file) {
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // error for that last sf_open.
    set_error(error, path + ": " + sf_strerror(nullptr));
    return nullptr;
  }
  // Later code divides by the channel count and sizes buffers with it, so a file that reports none
  // is turned away here.
  if (info->samplerate <= 0 || info->channels <= 0) {
    sf_close(file);
    set_error(error, path + ": no audio in the file");
    return nullptr;
  }
  return file;
}

bool is_floating(const SF_INFO& info) {
  const int sub = info.format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Full scale is 32768: 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 would be 32768, so it is
// clamped to 32767. Clamping comes before rounding so that the cast always fits. NaN needs its own
// test because clamp would let it through.
int16_t from_float(float v) {
  if (!(v == v)) return 0;  // NaN
  return static_cast<int16_t>(std::lrint(std::clamp(v * 32768.0, -32768.0, 32767.0)));
}

// Octets of one frame as stored, for the uncompressed encodings; 0 otherwise.
uint64_t stored_frame_size(const SF_INFO& info) {
  int bytes = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      bytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      bytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      bytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      bytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      bytes = 8;
      break;
    default:
      return 0;
  }
  // 24-bit stereo gives 3 * 2 = 6.
  return static_cast<uint64_t>(bytes) * static_cast<uint64_t>(info.channels);
}

// The frames the header's audio chunk promises, when that is more than the
// file holds: libsndfile then plays what is there and says so only in its
// log, as "data : 176400 (should be 99956)" (WAV, W64) or "SSND : ..." (AIFF).
uint64_t header_frames(SNDFILE* file, const SF_INFO& info) {
  const uint64_t frame_size = stored_frame_size(info);
  // A frame size of 0 marks an encoding whose octet count says nothing about frames, and it would
  // also be the divisor below.
  if (frame_size == 0 || info.frames < 0) return 0;
  // Zero-filled and filled to one octet less than its size, so the text is terminated even when
  // the log is cut to fit.
  char log[8192] = {};
  sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log) - 1);
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const char* chunk = major == SF_FORMAT_AIFF ? "SSND" : "data";
  // Octets of the chunk before its audio: AIFF's offset and block size, W64's chunk header.
  const uint64_t before_audio = major == SF_FORMAT_AIFF ? 8 : major == SF_FORMAT_W64 ? 24 : 0;
  for (const char* line = log; *line;) {
    const char* end = std::strchr(line, '\n');
    const std::string text(line, end ? end : line + std::strlen(line));
    line = end ? end + 1 : line + text.size();
    const size_t at = text.find_first_not_of(' ');
    // The chunk name must be the first word of the line, so a mention of it further along in some
    // other line is not taken for the header entry.
    if (at == std::string::npos || text.compare(at, 4, chunk) != 0) continue;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) return 0;
    // strtoull skips the blanks and stops at the first non-digit, so the figure in brackets is not
    // read.
    const unsigned long long octets = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    // Keeps the unsigned subtraction below from wrapping round.
    if (octets <= before_audio) return 0;
    // For 16-bit stereo WAV, 176400 octets make 176400 / 4 = 44100 frames. If the file holds only
    // 99956 / 4 = 24989, then 44100 is returned.
    const uint64_t frames = (octets - before_audio) / frame_size;
    return frames > static_cast<uint64_t>(info.frames) ? frames : 0;
  }
  return 0;
}

}  // namespace

// The handle is closed again before returning, so open() starts afresh on the same path.
std::optional<PcmFormat> SoundFileSource::probe(const std::string& path, std::string* error) {
  SF_INFO info;
  SNDFILE* file = open_for_reading(path, &info, error);
  if (!file) return std::nullopt;
  sf_close(file);
  return PcmFormat{info.samplerate, info.channels};
}

std::unique_ptr<SoundFileSource> SoundFileSource::open(const std::string& path, PcmFormat wanted, std::string* error) {
  SF_INFO info;
  SNDFILE* file = open_for_reading(path, &info, error);
  if (!file) return nullptr;
  if (info.samplerate != wanted.sample_rate_hz) {
    set_error(error, path + ": the file is at " + std::to_string(info.samplerate) + " Hz, the stream needs " +
                         std::to_string(wanted.sample_rate_hz) + " Hz (no resampling)");
    sf_close(file);
    return nullptr;
  }
  // Equal counts pass, and so do mono and stereo in either direction because read() converts
  // between them. A six-channel file fits only a six-channel stream. The second test below is
  // still needed: a wanted count of 0 would pass this one, and read() divides by it.
  const bool channels_ok = info.channels == wanted.channels || (info.channels <= 2 && wanted.channels <= 2);
  if (!channels_ok || wanted.channels < 1) {
    set_error(error, path + ": the file has " + std::to_string(info.channels) + " channels, the stream needs " +
                         std::to_string(wanted.channels));
    sf_close(file);
    return nullptr;
  }
  const auto available = static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0));
  // The source owns the handle from here on. The promised count is never below the available one,
  // so a larger promise means that the file was cut short.
  return std::unique_ptr<SoundFileSource>(new SoundFileSource(file, info.channels, wanted, is_floating(info), available,
                                                              std::max(header_frames(file, info), available)));
}

SoundFileSource::SoundFileSource(SNDFILE* file, int file_channels, PcmFormat wanted, bool floating,
                                 uint64_t available_frames, uint64_t promised_frames)
    : file_(file),
      file_channels_(file_channels),
      wanted_(wanted),
      floating_(floating),
      available_frames_(available_frames),
      promised_frames_(promised_frames) {}

SoundFileSource::~SoundFileSource() { sf_close(file_); }

// Returns frames, not samples, and keeps reading until `out` is full or the file gives no more. 0
// therefore means the end, or an `out` too small for one frame.
size_t SoundFileSource::read(std::span<int16_t> out) {
  const size_t out_channels = static_cast<size_t>(wanted_.channels);
  const size_t in_channels = static_cast<size_t>(file_channels_);
  const size_t wanted_frames = out.size() / out_channels;
  size_t done = 0;
  while (done < wanted_frames) {
    const size_t chunk = std::min(kReadChunkFrames, wanted_frames - done);
    scratch_.resize(chunk * in_channels);
    sf_count_t got = 0;
    if (floating_) {
      // libsndfile's own conversion would truncate [-1, 1] to silence.
      float_scratch_.resize(chunk * in_channels);
      got = sf_readf_float(file_, float_scratch_.data(), static_cast<sf_count_t>(chunk));
      // A negative count would turn into a huge size_t, so it is raised to 0 before the cast.
      for (size_t i = 0; i < static_cast<size_t>(std::max<sf_count_t>(got, 0)) * in_channels; ++i) {
        scratch_[i] = from_float(float_scratch_[i]);
      }
    } else {
      got = sf_readf_short(file_, scratch_.data(), static_cast<sf_count_t>(chunk));
    }
    // An error and the end of the file are treated alike; frames converted in earlier rounds are
    // still returned.
    if (got <= 0) {
      ended_ = true;
      break;
    }
    frames_read_ += static_cast<uint64_t>(got);
    int16_t* dst = out.data() + done * out_channels;
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      const int16_t* src = scratch_.data() + i * in_channels;
      if (in_channels == out_channels) {
        std::copy(src, src + in_channels, dst + i * out_channels);
      } else if (in_channels == 1) {  // mono file, stereo stream
        dst[i * 2] = dst[i * 2 + 1] = src[0];
      } else {  // stereo file, mono stream
        // The sum is taken in int, where two 16-bit samples cannot overflow. Halving rounds
        // towards zero: 3 and 4 give 3, -3 and -4 give -3.
        dst[i] = static_cast<int16_t>((static_cast<int>(src[0]) + src[1]) / 2);
      }
    }
    done += static_cast<size_t>(got);
    // A short count already means the end. If the last frame exactly fills the request, `ended_`
    // is set only by the next call, which gets nothing.
    if (static_cast<size_t>(got) < chunk) {
      ended_ = true;
      break;
    }
  }
  return done;
}

std::unique_ptr<PcmSink> PcmSink::create(const std::string& path, PcmFormat format, std::string* error) {
  // The match is case-sensitive and any other ending gives WAV. The length test comes first so
  // that size() - 5 cannot wrap on a short path.
  const bool flac = path.size() >= 5 && path.compare(path.size() - 5, 5, ".flac") == 0;
  SF_INFO info = {};
  info.samplerate = format.sample_rate_hz;
  info.channels = format.channels;
  info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  if (!sf_format_check(&info)) {
    set_error(error, path + ": cannot write " + std::to_string(format.channels) + " channels at " +
                         std::to_string(format.sample_rate_hz) + " Hz");
    return nullptr;
  }
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    set_error(error, path + ": " + sf_strerror(nullptr));
    return nullptr;
  }
  return std::unique_ptr<PcmSink>(new PcmSink(file, format));
}

// The result of close() is lost here, so a caller who needs to know that the audio was written has
// to call close() itself.
PcmSink::~PcmSink() { close(); }

// Small blocks are gathered, and a large one goes straight to the file only when nothing is
// waiting, or it would overtake earlier samples. True means no failure so far: samples still
// gathered may fail at a later write or at close().
bool PcmSink::write(std::span<const int16_t> pcm) {
  if (!file_) return false;
  if (gathered_.empty() && pcm.size() * sizeof(int16_t) >= kWriteChunkBytes) return put(pcm);
  gathered_.insert(gathered_.end(), pcm.begin(), pcm.end());
  if (gathered_.size() * sizeof(int16_t) >= kWriteChunkBytes) flush();
  return !failed_;
}

bool PcmSink::put(std::span<const int16_t> pcm) {
  const sf_count_t frames = static_cast<sf_count_t>(pcm.size() / static_cast<size_t>(format_.channels));
  const sf_count_t written = frames > 0 ? sf_writef_short(file_, pcm.data(), frames) : 0;
  if (written > 0) frames_written_ += static_cast<uint64_t>(written);
  // A short write marks the sink as failed for good: nothing here clears the flag, so later calls
  // report it too.
  if (written != frames) failed_ = true;
  return !failed_;
}

bool PcmSink::flush() {
  put(gathered_);
  // Cleared even after a failed write, so samples are not written twice and the buffer does not
  // keep growing.
  gathered_.clear();
  return !failed_;
}

bool PcmSink::close() {
  if (!file_) return !failed_;
  // Gathered samples must go out while the handle is open, before sf_close completes the file.
  flush();
  const int result = sf_close(file_);
  // Makes a second call, such as the destructor's, skip the handle that is already closed.
  file_ = nullptr;
  return result == 0 && !failed_;
}

std::optional<PcmBuffer> read_sound_file(const std::string& path, std::string* error) {
  const std::optional<PcmFormat> format = SoundFileSource::probe(path, error);
  if (!format) return std::nullopt;
  // Opened with the file's own format, so the rate and channel checks compare like with like and
  // read() copies without converting.
  std::unique_ptr<SoundFileSource> source = SoundFileSource::open(path, *format, error);
  if (!source) return std::nullopt;
  PcmBuffer buffer{*format, {}};
  std::vector<int16_t> chunk(kReadChunkFrames * static_cast<size_t>(format->channels));
  // The last chunk may be only partly filled, so just the frames returned are appended.
  while (const size_t frames = source->read(chunk)) {
    buffer.samples.insert(buffer.samples.end(), chunk.begin(),
                          chunk.begin() + static_cast<ptrdiff_t>(frames * static_cast<size_t>(format->channels)));
  }
  return buffer;
}

bool write_sound_file(const std::string& path, const PcmBuffer& pcm, std::string* error) {
  std::unique_ptr<PcmSink> sink = PcmSink::create(path, pcm.format, error);
  if (!sink) return false;
  // A clip under 128 KiB reaches the file only in close(), so its result counts as much as that of
  // write().
  if (!sink->write(pcm.samples) || !sink->close()) {
    set_error(error, path + ": write failed");
    return false;
  }
  return true;
}

}  // namespace sim::audio
