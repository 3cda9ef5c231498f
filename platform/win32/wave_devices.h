// The PC's wave output devices behind waveOut: which there are, and what
// each plays into. A device is an Output: virtual speakers that consume
// buffers at the sample rate on the platform clock and record what they
// played, or live sound (wave_pulse.h). With no device, waveOutOpen on
// WAVE_MAPPER fails with MMSYSERR_NODRIVER.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::win32::wave {

struct Format {
  int channels = 2;
  int rate = 44100;
  int bits = 16;
  bool operator==(const Format&) const = default;
};

std::string describe(const Format& format);  // "44100 Hz, 2 channels, 16 bits"

// What a device plays into. Every call but supports() comes from the
// device's own thread, between open() and close().
class Output {
 public:
  virtual ~Output() = default;
  // Whether the device takes the format (WAVERR_BADFORMAT otherwise).
  virtual bool supports(const Format& format) const = 0;
  // A stream opens; false when the device cannot take one now (MMSYSERR_ALLOCATED).
  virtual bool open(const Format& format) = 0;
  // True: each buffer plays for its length on the platform clock and is
  // handed over once played. False: play() takes as long as the device needs.
  virtual bool clocked() const = 0;
  // PCM (whole sample frames) that played from start_ns on the platform clock.
  virtual void play(int64_t start_ns, std::span<const uint8_t> pcm) = 0;
  // Nothing was queued while playing: a gap of silence (clocked devices).
  virtual void underrun(int64_t start_ns, int64_t length_ns) = 0;
  virtual void close(int64_t at_ns) = 0;
};

// The devices, the default (WAVE_MAPPER) first; none: no wave output.
void set_devices(std::vector<std::shared_ptr<Output>> devices);
std::vector<std::shared_ptr<Output>> devices();
// Back to one pair of virtual speakers that records nothing. No device may be open.
void reset();
// Devices opened and not yet closed.
size_t open_count();

// The virtual speakers.
struct Underrun {
  int64_t start_ns = 0;
  int64_t length_ns = 0;
};

struct SpeakerReport {
  int opens = 0;
  int refused = 0;                  // formats it did not take
  std::optional<Format> format;     // of the first stream that played (the recording's)
  uint64_t frames_played = 0;       // sample frames of sound, silence not counted
  int64_t first_sample_ns = -1;     // when the first sample played
  int64_t last_sample_end_ns = -1;  // when the last one ended
  std::vector<Underrun> underruns;  // in order
  uint64_t frames_recorded = 0;     // sound and the silence of gaps
  uint64_t frames_not_recorded = 0; // of streams in another format than the first
  int64_t underrun_ns() const;
};

class VirtualSpeakers : public Output {
 public:
  // The recording: the samples (16-bit, interleaved) as the speakers played
  // them from their first sample on, every gap written as silence, in the
  // first stream's format. Called on the device's thread.
  using Recorder = std::function<void(const Format& format, std::span<const int16_t> pcm)>;

  // formats: what the speakers take (16-bit PCM only); empty for 1 or 2
  // channels at the usual rates from 8000 to 48000 Hz.
  explicit VirtualSpeakers(std::vector<Format> formats = {}, Recorder recorder = nullptr);

  bool supports(const Format& format) const override;
  bool open(const Format& format) override;
  bool clocked() const override { return true; }
  void play(int64_t start_ns, std::span<const uint8_t> pcm) override;
  void underrun(int64_t start_ns, int64_t length_ns) override;
  void close(int64_t at_ns) override;

  SpeakerReport report() const;

 private:
  void pad_to(int64_t at_ns);  // silence up to at_ns on the recording's timeline

  std::vector<Format> formats_;
  Recorder recorder_;
  mutable std::mutex lock_;
  mutable SpeakerReport report_;
  Format current_;
  std::vector<int16_t> silence_;
  std::vector<int16_t> samples_;
};

}  // namespace platform::win32::wave
