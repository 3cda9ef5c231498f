/*
 * Plays PCM through one blocking PulseAudio playback stream. Create probes the server with a
 * short-lived connection; open then connects the real stream or takes up the one left by an
 * earlier close, play writes to it, and close drains it but leaves it connected. The mutex guards
 * the stream record, counters and error text, and is let go before a write or a drain so that the
 * getters need not wait for the audio. Without the library at build time the same methods are
 * stubs and create returns null.
 */
#include "platform/win32/wave_pulse.h"

#ifdef CVN_HAVE_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

namespace platform::win32::wave {

#ifdef CVN_HAVE_PULSE

// Defined here and merely declared in the header, so users of the header need no PulseAudio types.
struct LiveSound::Stream {
  pa_simple* simple = nullptr;
  bool open = false;  // a closed stream stays connected for the next open of its format
};

namespace {

pa_simple* Connect(const std::string& application, const Format& format, std::string* error) {
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16LE;
  sample.channels = static_cast<uint8_t>(format.channels);
  sample.rate = static_cast<uint32_t>(format.rate);
  int code = 0;
  // The null arguments pick the default server, the default device, and the default channel map
  // and buffering. The call blocks until the stream is ready or has failed, and code is filled on
  // failure.
  pa_simple* s = pa_simple_new(nullptr, application.c_str(), PA_STREAM_PLAYBACK, nullptr, "sink audio", &sample,
                               nullptr, nullptr, &code);
  if (s == nullptr && error) *error = pa_strerror(code);
  return s;
}

}  // namespace

std::shared_ptr<LiveSound> LiveSound::create(const std::string& application, std::string* error) {
  std::string why;
  pa_simple* probe = Connect(application, Format{}, &why);
  if (probe == nullptr) {
    if (error) *error = "no sound server for live sound (PulseAudio: " + why + ")";
    return nullptr;
  }
  pa_simple_free(probe);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<LiveSound>(new LiveSound(application));
}

LiveSound::~LiveSound() {
  if (stream_ && stream_->simple) pa_simple_free(stream_->simple);
}

bool LiveSound::open(const Format& format) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stream_ && stream_->open) return false;  // one stream at a time
  // Connecting takes the server a while: the PCM that arrives meanwhile has
  // no read to go to, so a stream of the same format is kept between opens.
  if (stream_ && format_ == format) {
    stream_->open = true;
    return true;
  }
  // Reached with a closed stream of another format. A Stream is stored only after Connect
  // succeeds, so simple is not null here.
  if (stream_) pa_simple_free(stream_->simple);
  stream_.reset();
  std::string why;
  pa_simple* s = Connect(application_, format, &why);
  if (s == nullptr) {
    last_error_ = why;
    return false;
  }
  stream_ = std::make_unique<Stream>();
  stream_->simple = s;
  stream_->open = true;
  format_ = format;
  return true;
}

void LiveSound::play(int64_t, std::span<const uint8_t> pcm) {
  pa_simple* s;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stream_ || !stream_->open) return;
    s = stream_->simple;
    // A frame is one 16-bit sample per channel: 3528 bytes of stereo are 3528 / 4 = 882 frames.
    // They are counted before the write, so a failed write counts too.
    frames_ += pcm.size() / static_cast<size_t>(format_.channels * 2);
  }
  int code = 0;
  if (!pcm.empty() && pa_simple_write(s, pcm.data(), pcm.size(), &code) < 0) {
    std::lock_guard<std::mutex> guard(lock_);
    last_error_ = pa_strerror(code);
  }
}

void LiveSound::close(int64_t) {
  pa_simple* s;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stream_ || !stream_->open) return;
    // Cleared before the drain, so a play that comes during it returns at once.
    stream_->open = false;
    s = stream_->simple;
  }
  int code = 0;
  pa_simple_drain(s, &code);
}

#else

struct LiveSound::Stream {};

std::shared_ptr<LiveSound> LiveSound::create(const std::string&, std::string* error) {
  if (error) *error = "live sound is not built in (PulseAudio's simple API was not found at build time)";
  return nullptr;
}

LiveSound::~LiveSound() = default;
bool LiveSound::open(const Format&) { return false; }
void LiveSound::play(int64_t, std::span<const uint8_t>) {}
void LiveSound::close(int64_t) {}

#endif

LiveSound::LiveSound(std::string application) : application_(std::move(application)) {}

// The sample rate limits are inclusive. Open does not repeat this check, so callers ask here
// first.
bool LiveSound::supports(const Format& format) const {
  return format.bits == 16 && (format.channels == 1 || format.channels == 2) && format.rate >= 8000 &&
         format.rate <= 192000;
}

std::string LiveSound::last_error() const {
  std::lock_guard<std::mutex> guard(lock_);
  return last_error_;
}

uint64_t LiveSound::frames_played() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

}  // namespace platform::win32::wave
