// The world of one cvnsim play run: the PC with the driver, the remote, and
// the SinkStream reader of user mode, taken to streaming and then through
// the programme.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/audio/pcm.h"
#include "sim/audio/sbc_config.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "tools/cvnsim/play.h"
#include "tools/cvnsim/play_app.h"
#include "tools/cvnsim/service_world.h"
#include "tools/cvnsim/world.h"

namespace platform::win32::wave {
class VirtualSpeakers;
class LiveSound;
}  // namespace platform::win32::wave

namespace cvnsim {

// What the PC's speakers played, handed from the wave device's thread to
// the run's as it plays.
class SpeakerTap {
 public:
  void record(std::span<const int16_t> pcm);
  void take(std::vector<int16_t>* pcm);

 private:
  std::mutex lock_;
  std::vector<int16_t> pending_;
};

class PlayStream {
 public:
  explicit PlayStream(const PlayOptions& options);
  ~PlayStream();
  PlayStream(const PlayStream&) = delete;
  PlayStream& operator=(const PlayStream&) = delete;

  // Settings, traces, capture, the remote on the radio; false with a message.
  bool prepare(std::string* error);
  // Starts the PC side and connects; the agreed configuration once both
  // ends are streaming, nothing when they did not get there.
  std::optional<sim::audio::SbcConfig> connect(PlayResult* result);
  // Where the receiving side's PCM goes as it is decoded: whole frames,
  // interleaved, in order.
  using PcmOut = std::function<void(std::span<const int16_t>)>;
  // Streams `input` (in the stream's format) to its end, handing on what
  // comes out as it comes, and counts what went through; false when the
  // media ends could not be set up.
  bool play(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out, PlayResult* result);
  // Removes the PC's devices and ends the world (also done on destruction);
  // false when the PC kept pool blocks.
  bool finish();

 private:
  bool play_to_pc(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out,
                  PlayResult* result);
  bool with_service() const { return options_.to_pc && options_.service && options_.common.service; }
  void speaker_results(PlayResult* result) const;
  bool play_to_headset(const sim::audio::SbcConfig& config, sim::audio::PcmSource& input, const PcmOut& out,
                       PlayResult* result);
  BTH_ADDR address() const { return remote_->identity().address; }
  // Lets what is still on its way arrive.
  static void Drain();

  const PlayOptions& options_;
  std::unique_ptr<RunTraces> traces_;
  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<sim::AvdtpRemote> remote_;
  std::unique_ptr<ServiceRun> service_;
  // The PC's sink end as the audio service reads it (without the service).
  std::unique_ptr<sim::user::SinkStreamReader> reader_;
  // With the service: the PC's wave output.
  std::shared_ptr<SpeakerTap> tap_;
  std::shared_ptr<platform::win32::wave::VirtualSpeakers> speakers_;
  std::shared_ptr<platform::win32::wave::LiveSound> live_;
  int64_t streaming_ns_ = -1;  // when both ends reached streaming
  // The application beside the stream, when the run has actions for one.
  std::unique_ptr<PlayApp> app_;
  bool prepared_ = false;
};

}  // namespace cvnsim
