/*
 * Models speakers that count what they play and keep one continuous recording of it. The first
 * sound played fixes the recording's start time and format. Each later play() in that format first
 * has pad_to() write silence up to its start, then passes its own samples to the recorder, while
 * sound in another format is only counted. The device's calls and report() share the report under
 * one lock.
 */
#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/win32/wave_devices.h"

namespace platform::win32::wave {

namespace {

constexpr int kUsualRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// Frames of the recording from its start to at_ns (rounded: the device's
// times are whole nanoseconds, its frames are not).
uint64_t FramesAt(int64_t from_ns, int64_t at_ns, int rate) {
  if (at_ns <= from_ns) return 0;
  // A 64-bit product would overflow after about 106 hours at 48000 Hz.
  const auto span = static_cast<unsigned __int128>(at_ns - from_ns) * static_cast<unsigned>(rate);
  // One frame at 44100 Hz ends at 22675 ns once cut to whole nanoseconds, which is 0.99997 frames.
  // Rounding gives 1, where truncating would give 0 and lose a frame.
  return static_cast<uint64_t>((span + platform::kNsPerSecond / 2) / platform::kNsPerSecond);
}

}  // namespace

int64_t SpeakerReport::underrun_ns() const {
  int64_t total = 0;
  for (const auto& u : underruns) total += u.length_ns;
  return total;
}

VirtualSpeakers::VirtualSpeakers(std::vector<Format> formats, Recorder recorder)
    : formats_(std::move(formats)), recorder_(std::move(recorder)) {
  if (formats_.empty()) {
    for (int rate : kUsualRates) {
      for (int channels : {1, 2}) formats_.push_back({channels, rate, 16});
    }
  }
}

bool VirtualSpeakers::supports(const Format& format) const {
  const bool taken = std::find(formats_.begin(), formats_.end(), format) != formats_.end();
  if (!taken) {
    // Only the counter needs the lock, as formats_ does not change after construction.
    std::lock_guard<std::mutex> guard(lock_);
    ++report_.refused;
  }
  return taken;
}

bool VirtualSpeakers::open(const Format& format) {
  std::lock_guard<std::mutex> guard(lock_);
  ++report_.opens;
  current_ = format;
  return true;
}

// Called with lock_ held and after play() has set report_.format, which it dereferences.
void VirtualSpeakers::pad_to(int64_t at_ns) {
  const Format& f = *report_.format;
  const uint64_t due = FramesAt(report_.first_sample_ns, at_ns, f.rate);
  // A start at or before the recorded end adds nothing; the recording is never cut back.
  if (due <= report_.frames_recorded) return;
  uint64_t missing = due - report_.frames_recorded;
  report_.frames_recorded = due;
  if (!recorder_) return;
  constexpr uint64_t kChunk = 4096;
  // Sized for the largest chunk and reused: 10000 missing frames go out as 4096, 4096 and 1808.
  silence_.assign(static_cast<size_t>(std::min(missing, kChunk)) * static_cast<size_t>(f.channels), 0);
  while (missing > 0) {
    const uint64_t n = std::min(missing, kChunk);
    recorder_(f, {silence_.data(), static_cast<size_t>(n) * static_cast<size_t>(f.channels)});
    missing -= n;
  }
}

void VirtualSpeakers::play(int64_t start_ns, std::span<const uint8_t> pcm) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t block = static_cast<size_t>(current_.channels * current_.bits / 8);
  const uint64_t frames = block ? pcm.size() / block : 0;
  // An empty buffer must not start the recording or move its times.
  if (frames == 0) return;
  if (report_.first_sample_ns < 0) {
    report_.first_sample_ns = start_ns;
    report_.format = current_;
  }
  report_.frames_played += frames;
  report_.last_sample_end_ns =
      start_ns + static_cast<int64_t>(frames * platform::kNsPerSecond / static_cast<uint64_t>(current_.rate));
  // The recording keeps one format throughout. The time this sound took is filled with silence by
  // pad_to() if a matching stream plays later.
  if (!(current_ == *report_.format)) {
    report_.frames_not_recorded += frames;
    return;
  }
  pad_to(start_ns);
  report_.frames_recorded += frames;
  if (recorder_) {
    // 16-bit little-endian interleaved, as the buffer holds it.
    samples_.resize(frames * static_cast<size_t>(current_.channels));
    // Copied because the bytes may not be aligned for 16-bit samples.
    std::memcpy(samples_.data(), pcm.data(), samples_.size() * sizeof(int16_t));
    // Runs under lock_, so a recorder that calls report() would deadlock.
    recorder_(current_, samples_);
  }
}

void VirtualSpeakers::underrun(int64_t start_ns, int64_t length_ns) {
  std::lock_guard<std::mutex> guard(lock_);
  report_.underruns.push_back({start_ns, length_ns});
}

void VirtualSpeakers::close(int64_t) {}

SpeakerReport VirtualSpeakers::report() const {
  std::lock_guard<std::mutex> guard(lock_);
  return report_;
}

}  // namespace platform::win32::wave
