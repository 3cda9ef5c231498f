// The source intake runs on the audio engine's own thread while the
// work-item thread restarts the stream: the headset's SUSPEND and START (its
// START sets the encoder bitpool) and the PC's idle SUSPEND answered while
// the endpoint runs again (the PC's START resets the codec). Under
// ThreadSanitizer this shows that the intake and the codec's writers never
// touch the codec at once; in every build, that each packet sent decodes.
#include <atomic>
#include <thread>

#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_engine.h"
#include "tests/support/sbc_media.h"
#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kHeadset = 0x0025DB445566;
constexpr uint8_t kSuspend = 0x09;
constexpr size_t kRenderPacket = 441 * 4;  // 10 ms of 44.1 kHz 16-bit stereo
constexpr int kRounds = 8;
constexpr int kPacketsPerStep = 40;

// The audio engine's thread: hands the intake one render packet at a time at
// DISPATCH_LEVEL while it has packets granted. Like the engine's own
// real-time thread it is not a platform thread, so it runs whatever the
// virtual clock does.
class AudioEngine {
 public:
  explicit AudioEngine(A2dpContext* source)
      : source_(source), pcm_(sbc_media::Tone(kRenderPacket * 64, 2)), thread_([this] { Run(); }) {}
  ~AudioEngine() {
    stop_ = true;
    thread_.join();
  }
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  void Grant(int packets) { granted_ += packets; }
  // Waits until every packet granted went to the intake.
  void Drain() const {
    while (granted_.load() > 0) std::this_thread::yield();
  }

 private:
  void Run() {
    size_t offset = 0;
    while (!stop_) {
      if (granted_.load() <= 0) {
        std::this_thread::yield();
        continue;
      }
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      A2dpSourcePcmIntake(source_, pcm_.data() + offset, static_cast<ULONG>(kRenderPacket));
      KeLowerIrql(irql);
      offset = (offset + kRenderPacket) % pcm_.size();
      --granted_;
    }
  }

  A2dpContext* source_;
  const sbc_media::Bytes pcm_;
  std::atomic<int> granted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SourceIntakeRace : public PcSession {};

TEST_F(SourceIntakeRace, StreamRestartsNeverMeetARunningEncode) {
  sim::ScriptedRemote& headset = AddRemote(kHeadset, /*offers_sink=*/true);
  Start(headset);
  headset.open_avdtp_channel();
  platform::run_until_idle();
  Command(headset, 0, kSetConfiguration, {0x04, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
  Command(headset, 1, kOpen, {0x04});
  headset.open_avdtp_channel();  // media
  platform::run_until_idle();
  AvdtpContext* signalling = Signalling(headset);
  AvdtpRenderRun(signalling);
  platform::run_until_idle();
  Accept(headset, NextCommand(headset, kStart), kStart);
  A2dpContext* source = Role(headset, A2DP_ROLE_SOURCE);
  ASSERT_EQ(A2DP_STATE_STREAMING, source->State.load());

  {
    AudioEngine engine(source);
    uint8_t label = 2;
    for (int round = 0; round < kRounds; ++round) {
      // The headset suspends and starts again.
      engine.Grant(kPacketsPerStep);
      Command(headset, label++ & 0x0F, kSuspend, {0x04});
      engine.Grant(kPacketsPerStep);
      Command(headset, label++ & 0x0F, kStart, {0x04});
      // The endpoint stops; the PC suspends after a second, and the endpoint
      // runs again before the headset answers.
      AvdtpRenderStop(signalling);
      engine.Grant(kPacketsPerStep);
      platform::advance(platform::seconds(1));
      const int suspend = NextCommand(headset, kSuspend);
      AvdtpRenderRun(signalling);
      engine.Grant(kPacketsPerStep);
      Accept(headset, suspend, kSuspend);
      Accept(headset, NextCommand(headset, kStart), kStart);
      ASSERT_EQ(A2DP_STATE_STREAMING, source->State.load()) << "round " << round;
    }
    engine.Drain();
  }
  platform::run_until_idle();

  const std::vector<Bytes> frames = MediaFrames(headset);
  EXPECT_FALSE(frames.empty());
  sbc_media::Codec decoder(sbc_media::kHighQuality);
  size_t failed = 0;
  for (const Bytes& frame : frames) failed += decoder.Decode(frame).empty() ? 1 : 0;
  EXPECT_EQ(0u, failed) << "of " << frames.size() << " frames";
}

}  // namespace
}  // namespace cvnsim_test
