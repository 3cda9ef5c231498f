// Sink playback: the reader's reads on the SinkStream, the ring of wave
// buffers with its start-up hold, the writer blocking on a full ring, the
// stale fill after a pause, the session's start and end, and its failures.
// The session runs in a process of the PC as the service's would; PCM comes
// from the driver's SinkStream, what played from the virtual speakers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/heap.h"
#include "platform/win32/wave_devices.h"
#include "platform/win32/win32.h"
#include "service/service.h"
#include "tests/support/service_process.h"
#include "tests/support/sink_pc.h"

namespace {

using platform::ms;
namespace wave = platform::win32::wave;

constexpr size_t kBuffer = 4096;
constexpr ULONGLONG kPhone = 0x00AA11BB22CCull;

class SinkPlaybackTest : public testing::Test {
 protected:
  void SetUp() override {
    pc_ = std::make_unique<sink_pc::Pc>();  // the clock starts here
    platform::win32::reset_processes();
    trace_ = std::make_unique<platform::trace::UserModeCapture>();
    UseSpeakers({});
    service_ = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(*service_);
  }

  void TearDown() override {
    service_.reset();
    pc_.reset();
    EXPECT_EQ(0u, wave::open_count());
    wave::reset();
    EXPECT_EQ(0u, platform::win32::heap::live_blocks());
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
    trace_.reset();
  }

  bool InService(std::function<void()> fn, int64_t limit = platform::seconds(30)) {
    return service_->Run(std::move(fn), limit);
  }

  void UseSpeakers(std::vector<wave::Format> formats) {
    played_.clear();
    speakers_ = std::make_shared<wave::VirtualSpeakers>(
        std::move(formats), [this](const wave::Format&, std::span<const int16_t> pcm) {
          const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
          played_.insert(played_.end(), bytes, bytes + pcm.size_bytes());
        });
    wave::set_devices({speakers_});
  }

  void Begin(DWORD rate = 44100, DWORD channels = 2) {
    ASSERT_TRUE(InService([=] { BeginSinkSession(kPhone, rate, channels); }));
  }
  void End() { ASSERT_TRUE(InService([] { EndSinkSession(); })); }

  // `n` octets of the stream, numbered on from the last call, in reads of at most 1024.
  std::vector<uint8_t> Deliver(size_t n) {
    std::vector<uint8_t> sent(n);
    for (auto& b : sent) b = static_cast<uint8_t>(next_++ * 7 + 1);
    for (size_t at = 0; at < n; at += 1024) {
      const size_t len = std::min<size_t>(1024, n - at);
      pc_->Deliver({sent.data() + at, len});
    }
    return sent;
  }

  wave::SpeakerReport Report() const { return speakers_->report(); }

  std::unique_ptr<sink_pc::Pc> pc_;
  std::unique_ptr<platform::trace::UserModeCapture> trace_;
  std::shared_ptr<wave::VirtualSpeakers> speakers_;
  std::vector<uint8_t> played_;
  std::unique_ptr<ServiceProcess> service_;
  uint32_t next_ = 0;
};

TEST_F(SinkPlaybackTest, AReadCompletesTheBufferAndCarriesTheRestAndTwoFullBuffersStartTogether) {
  Begin();
  EXPECT_EQ(31u, pc_->PendingReads());
  std::vector<uint8_t> sent = Deliver(3500);  // 1024, 1024, 1024, 428
  const auto next = Deliver(1024);            // 596 fill buffer 0, 428 go to buffer 1
  sent.insert(sent.end(), next.begin(), next.end());
  platform::advance(ms(200));
  EXPECT_EQ(0u, Report().frames_played);  // the first full buffer is held
  const int64_t second = platform::now_ns();
  const auto rest = Deliver(2 * kBuffer - 4524);
  sent.insert(sent.end(), rest.begin(), rest.end());
  platform::advance(ms(100));
  const auto report = Report();
  EXPECT_EQ(second, report.first_sample_ns);  // both went to the device together
  EXPECT_EQ(2048u, report.frames_played);
  EXPECT_TRUE(report.underruns.empty());
  EXPECT_EQ(sent, played_);  // in order, nothing lost at the carry
  End();
}

TEST_F(SinkPlaybackTest, AfterTheRingRunsDryTheNextFullBufferIsHeldAgain) {
  Begin();
  Deliver(2 * kBuffer);
  platform::advance(ms(100));  // both played: every buffer is back
  EXPECT_EQ(2048u, Report().frames_played);
  Deliver(kBuffer);
  platform::advance(ms(100));
  EXPECT_EQ(2048u, Report().frames_played);  // held
  const int64_t restart = platform::now_ns();
  Deliver(kBuffer);
  platform::advance(ms(100));
  const auto report = Report();
  EXPECT_EQ(4096u, report.frames_played);
  ASSERT_EQ(1u, report.underruns.size());  // the dry spell, from the end of the first pair to the restart
  EXPECT_EQ(restart, report.underruns[0].start_ns + report.underruns[0].length_ns);
  End();
}

// One message per buffer handed to the wave output, only for a session that
// asks for level 8: below it the sites do not even reach the system.
TEST_F(SinkPlaybackTest, EachWaveBufferWrittenIsTracedAtLevelEightOnly) {
  Begin();
  const uint64_t calls = platform::win32::event_trace::message_calls();
  const size_t messages = trace_->messages().size();
  Deliver(2 * kBuffer);  // held, then both written
  platform::advance(ms(100));
  EXPECT_EQ(2048u, Report().frames_played);
  EXPECT_EQ(trace_->messages().size() - messages, platform::win32::event_trace::message_calls() - calls);
  {
    platform::trace::UserModeCapture buffers(TRACE_PLAYBACK, TRACE_LEVEL_BUFFERS);
    platform::run_until_idle();  // the provider hears the new level
    Deliver(3 * kBuffer);        // held again after the dry spell, then 2 and 3 together, then 4
    platform::advance(ms(100));
    EXPECT_EQ(5120u, Report().frames_played);
    std::vector<std::string> written;
    for (const auto& m : buffers.messages()) {
      if (m.level == TRACE_LEVEL_BUFFERS) written.push_back(m.text);
    }
    EXPECT_EQ((std::vector<std::string>{"wave buffer 2 written", "wave buffer 3 written", "wave buffer 4 written"}),
              written);
  }
  EXPECT_EQ(0u, trace_->count("wave buffer"));  // verbose, not per buffer
  End();
}

TEST_F(SinkPlaybackTest, WithAllFortyBuffersQueuedTheReaderWaitsForOneToFinish) {
  Begin();
  Deliver(40 * kBuffer);  // held, then 39 more: all 40 queued
  EXPECT_EQ(30u, pc_->PendingReads());  // the read that filled the last is not issued again
  Deliver(3 * 1024);
  EXPECT_EQ(27u, pc_->PendingReads());  // the reader is blocked: nothing is re-issued
  platform::advance(1024 * platform::kNsPerSecond / 44100 + 1);  // the first buffer finishes
  EXPECT_EQ(31u, pc_->PendingReads());
  // Blocked again, the session's end still releases it at once.
  Deliver(8 * 1024);
  const int64_t before = platform::now_ns();
  End();
  EXPECT_LT(platform::now_ns() - before, ms(100));
  EXPECT_EQ(0u, pc_->PendingReads());
}

TEST_F(SinkPlaybackTest, APauseOfHalfASecondDropsThePartialFill) {
  Begin();
  Deliver(300);
  platform::advance(ms(499));
  EXPECT_FALSE(trace_->contains("octets dropped"));
  platform::advance(ms(1));
  EXPECT_TRUE(trace_->contains("no PCM for 500 ms: 300 octets dropped"));
  const auto sent = Deliver(2 * kBuffer);
  platform::advance(ms(100));
  EXPECT_EQ(sent, played_);  // the stale 300 never play
  End();
}

TEST_F(SinkPlaybackTest, StartingTwiceRunsOneReaderWithTheFirstFormat) {
  Begin(44100, 2);
  Begin(48000, 1);
  EXPECT_EQ(1u, trace_->count("playing 44100 Hz, 2 channels"));
  EXPECT_EQ(31u, pc_->PendingReads());
  Deliver(2 * kBuffer);
  platform::advance(ms(100));
  EXPECT_EQ((wave::Format{2, 44100, 16}), Report().format);
  End();
  EXPECT_EQ(2, Report().opens);  // the new format record's wave test, and the one reader
}

TEST_F(SinkPlaybackTest, EndingWithOneHeldBufferDoesNotWait) {
  Begin();
  Deliver(kBuffer);  // held: never written
  const int64_t before = platform::now_ns();
  End();
  EXPECT_LT(platform::now_ns() - before, ms(100));
  EXPECT_EQ(0u, Report().frames_played);
}

TEST_F(SinkPlaybackTest, EachFormatOfTheLinkIsPlayedAsItIs) {
  struct Case {
    DWORD rate;
    DWORD channels;
  } cases[] = {{44100, 2}, {48000, 2}, {44100, 1}, {32000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    UseSpeakers({});
    Begin(c.rate, c.channels);
    Deliver(2 * kBuffer);
    platform::advance(ms(200));
    End();
    const auto report = Report();
    EXPECT_EQ((wave::Format{static_cast<int>(c.channels), static_cast<int>(c.rate), 16}), report.format);
    EXPECT_EQ(2 * kBuffer / (2 * c.channels), report.frames_played);
  }
}

TEST_F(SinkPlaybackTest, FailuresEndTheReaderAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DWORD rate;
    const char* traced;
  } cases[] = {
      {"format refused", [this] { UseSpeakers({{2, 44100, 16}}); }, 48000,
       "wave output 48000 Hz, 2 channels: 32"},
      {"no wave output", [] { wave::set_devices({}); }, 44100, "wave output 44100 Hz, 2 channels: 6"},
      {"no SinkStream", [this] { pc_->Unpair(); }, 44100, "SinkStream: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Begin(c.rate);
    EXPECT_TRUE(trace_->contains(c.traced));
    EXPECT_EQ(0u, pc_->PendingReads());  // the reader has closed the SinkStream
    End();
    EXPECT_EQ(0u, platform::win32::heap::live_blocks());
  }
}

TEST_F(SinkPlaybackTest, WithoutMemoryForTheWaveBuffersTheServiceEnds) {
  platform::win32::heap::FaultScope faults;
  platform::win32::heap::fail_size(165760);
  InService([] { StartSinkPlayback(2, 44100); });
  platform::run_until([this] { return service_->process().ended(); }, platform::seconds(5));
  ASSERT_TRUE(service_->process().ended());
  EXPECT_EQ(1u, service_->process().exit_code());
  EXPECT_EQ("Memory allocation error\n", service_->process().standard_error());
}

}  // namespace

namespace {

// A device whose write never finishes until the test lets it: the reader's
// reset waits on it, so the reader cannot end.
class StuckOutput : public wave::Output {
 public:
  explicit StuckOutput(HANDLE release) : release_(release) {}
  bool supports(const wave::Format&) const override { return true; }
  bool open(const wave::Format&) override { return true; }
  bool clocked() const override { return false; }
  void play(int64_t, std::span<const uint8_t>) override { WaitForSingleObject(release_, INFINITE); }
  void underrun(int64_t, int64_t) override {}
  void close(int64_t) override {}

 private:
  HANDLE release_;
};

TEST_F(SinkPlaybackTest, AReaderThatOutlivesTheStopKeepsItsBuffersUntilItEnds) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wave::set_devices({std::make_shared<StuckOutput>(release)});
  Begin();
  Deliver(2 * kBuffer);  // the device takes the first and never gives it back
  const int64_t before = platform::now_ns();
  End();
  EXPECT_EQ(before + platform::seconds(10), platform::now_ns());
  EXPECT_TRUE(trace_->contains("the reader has not ended 10000 ms after the stop"));
  EXPECT_EQ(2u, platform::win32::heap::live_blocks());  // the format record and the pool stay
  Begin();  // still running: this session cannot play
  EXPECT_TRUE(trace_->contains("the last reader still runs: nothing plays"));
  SetEvent(release);  // the device lets go: the reader ends
  platform::run_until_idle();
  UseSpeakers({});
  Begin();  // the old reader's leftovers go, a new one plays
  EXPECT_EQ(2u, trace_->count("playing 44100 Hz, 2 channels"));
  Deliver(2 * kBuffer);
  platform::advance(ms(100));
  EXPECT_EQ(2048u, Report().frames_played);
  End();
  EXPECT_EQ(0u, platform::win32::heap::live_blocks());
  CloseHandle(release);
}

}  // namespace
