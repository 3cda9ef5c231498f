// Live sound: a wave device that plays into the PC's sound server through
// PulseAudio's simple API (cvnsim --realtime). A write takes as long as the
// server needs to take the buffer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/wave_devices.h"

namespace platform::win32::wave {

class LiveSound : public Output {
 public:
  // The device, or null with the reason (no sound server, or live sound not
  // built in); it connects once to see that the server is there.
  static std::shared_ptr<LiveSound> create(const std::string& application, std::string* error);
  ~LiveSound() override;

  bool supports(const Format& format) const override;
  bool open(const Format& format) override;
  bool clocked() const override { return false; }
  void play(int64_t start_ns, std::span<const uint8_t> pcm) override;
  void underrun(int64_t, int64_t) override {}
  void close(int64_t at_ns) override;

  // The server's last complaint ("" when none).
  std::string last_error() const;
  uint64_t frames_played() const;

  struct Stream;

 private:
  explicit LiveSound(std::string application);

  std::string application_;
  mutable std::mutex lock_;
  std::unique_ptr<Stream> stream_;
  Format format_;
  std::string last_error_;
  uint64_t frames_ = 0;
};

}  // namespace platform::win32::wave
