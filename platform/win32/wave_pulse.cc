/*
 * Loads PulseAudio's client library at run time and turns each open, play and close of the device
 * into blocking calls on one server stream. create() loads the library and tries a connection
 * before it hands out an object, so the other methods use the function table unchecked. A caller
 * passes supports() first, then open(), play() and close() in turn. lock_ guards the stream state,
 * the error text and the frame count, but is not held during a write or a drain.
 */
#include "platform/win32/wave_pulse.h"

#ifdef CVN_HAVE_PULSE
#include <dlfcn.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

namespace platform::win32::wave {

#ifdef CVN_HAVE_PULSE

// Holds a bare pointer with no destructor of its own, so open() and ~LiveSound() must free the
// connection before they drop the Stream.
struct LiveSound::Stream {
  pa_simple* simple = nullptr;
  bool open = false;  // a closed stream stays connected for the next open of its format
};

namespace {

// The sound server's client library, loaded when live sound is first asked
// for: a run without it does not load it and the many libraries it needs.
struct Pulse {
  decltype(&pa_simple_new) simple_new = nullptr;
  decltype(&pa_simple_free) simple_free = nullptr;
  decltype(&pa_simple_write) simple_write = nullptr;
  decltype(&pa_simple_drain) simple_drain = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
};

std::string& LoadError() {
  static std::string* text = new std::string;
  return *text;
}

// The static's initialiser runs once, even with several threads calling. A failure is kept too:
// later calls return null again without another attempt, and LoadError() still holds the reason.
const Pulse* LoadPulse() {
  static const Pulse* pulse = []() -> const Pulse* {
    void* library = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      LoadError() = why ? why : "libpulse-simple.so.0 not found";
      return nullptr;
    }
    auto* p = new Pulse;
    p->simple_new = reinterpret_cast<decltype(&pa_simple_new)>(dlsym(library, "pa_simple_new"));
    p->simple_free = reinterpret_cast<decltype(&pa_simple_free)>(dlsym(library, "pa_simple_free"));
    p->simple_write = reinterpret_cast<decltype(&pa_simple_write)>(dlsym(library, "pa_simple_write"));
    p->simple_drain = reinterpret_cast<decltype(&pa_simple_drain)>(dlsym(library, "pa_simple_drain"));
    // pa_strerror belongs to libpulse, which libpulse-simple depends on; dlsym on this handle
    // searches the dependencies as well.
    p->strerror = reinterpret_cast<decltype(&pa_strerror)>(dlsym(library, "pa_strerror"));
    // All or nothing, so no caller has to test a single pointer.
    if (!p->simple_new || !p->simple_free || !p->simple_write || !p->simple_drain || !p->strerror) {
      LoadError() = "libpulse-simple.so.0 lacks the simple API";
      delete p;
      return nullptr;
    }
    return p;
  }();
  return pulse;
}

const Pulse& Api() { return *LoadPulse(); }  // after create() found it

// Ignores format.bits and sends 16-bit little-endian samples whatever it says, which is why
// supports() admits 16 bits only.
pa_simple* Connect(const std::string& application, const Format& format, std::string* error) {
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16LE;
  sample.channels = static_cast<uint8_t>(format.channels);
  sample.rate = static_cast<uint32_t>(format.rate);
  int code = 0;
  pa_simple* s = Api().simple_new(nullptr, application.c_str(), PA_STREAM_PLAYBACK, nullptr, "sink audio", &sample,
                                  nullptr, nullptr, &code);
  if (s == nullptr && error) *error = Api().strerror(code);
  return s;
}

}  // namespace

std::shared_ptr<LiveSound> LiveSound::create(const std::string& application, std::string* error) {
  if (LoadPulse() == nullptr) {
    if (error) *error = "no sound server for live sound (PulseAudio's client library: " + LoadError() + ")";
    return nullptr;
  }
  std::string why;
  pa_simple* probe = Connect(application, Format{}, &why);
  if (probe == nullptr) {
    if (error) *error = "no sound server for live sound (PulseAudio: " + why + ")";
    return nullptr;
  }
  Api().simple_free(probe);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<LiveSound>(new LiveSound(application));
}

LiveSound::~LiveSound() {
  if (stream_ && stream_->simple) Api().simple_free(stream_->simple);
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
  // The kept stream has another format, for example 44100 Hz when 48000 is asked for. It is freed
  // before the new connection, so if that fails no stream is left and the next open() connects
  // afresh.
  if (stream_) Api().simple_free(stream_->simple);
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
    // A frame is one 2-octet sample per channel: 3840 octets are 960 stereo frames or 1920 mono
    // ones. The count is taken before the write.
    frames_ += pcm.size() / static_cast<size_t>(format_.channels * 2);
  }
  int code = 0;
  // The write blocks until the server takes the buffer; with lock_ held, last_error() and
  // frames_played() would wait as long.
  if (!pcm.empty() && Api().simple_write(s, pcm.data(), pcm.size(), &code) < 0) {
    std::lock_guard<std::mutex> guard(lock_);
    last_error_ = Api().strerror(code);
  }
}

void LiveSound::close(int64_t) {
  pa_simple* s;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stream_ || !stream_->open) return;
    // Cleared before the drain, so a play() that arrives from here on returns at once. The
    // connection itself stays for open() to reuse.
    stream_->open = false;
    s = stream_->simple;
  }
  int code = 0;
  Api().simple_drain(s, &code);
}

#else

// std::unique_ptr<Stream> needs a complete type where the destructor is defined, even in a build
// that makes no stream.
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

// For example, 16-bit stereo at 44100 Hz passes, while 24-bit or six-channel sound does not.
// Connect() and the frame count in play() rely on these limits.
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
