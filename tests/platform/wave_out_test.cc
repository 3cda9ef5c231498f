// Wave output: buffers played at the sample rate on the clock and given back
// on the device's own thread, the speakers' recording with its true
// timeline, underruns, reset and close, and the errors of each call.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"
#include "platform/win32/wave_devices.h"
#include "platform/win32/wave_pulse.h"

namespace {

using platform::win32::Token;
namespace wave = platform::win32::wave;

struct Message {
  UINT message;
  int64_t at_ns;
  DWORD thread;
  DWORD_PTR param1;
};

// Filled by the device's thread and read by the test, hence the lock. Of returns copies, so its
// result stays valid while more messages arrive.
struct Log {
  std::mutex lock;
  std::vector<Message> messages;
  std::vector<Message> of(UINT m) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Message> out;
    for (auto& x : messages) {
      if (x.message == m) out.push_back(x);
    }
    return out;
  }
};

// The instance value is the Log pointer given at open, so that log must outlive the device.
void CALLBACK Record(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  auto* log = reinterpret_cast<Log*>(instance);
  std::lock_guard<std::mutex> guard(log->lock);
  log->messages.push_back({message, platform::now_ns(), GetCurrentThreadId(), param1});
}

// The derived fields follow from 16-bit samples: stereo at 44100 Hz has a block of 4 bytes and
// 176400 bytes per second.
WAVEFORMATEX Pcm(WORD channels, DWORD rate) {
  return {WAVE_FORMAT_PCM, channels, rate, rate * channels * 2u, static_cast<WORD>(channels * 2), 16, 0};
}

// A buffer of `frames` stereo frames whose samples count up from `first`.
struct Buffer {
  std::vector<int16_t> samples;
  WAVEHDR header{};
  // The header points into this object's own samples, so a copy of a Buffer would still refer to
  // the original's. 1024 frames are 2048 samples and 4096 bytes.
  Buffer(size_t frames, int16_t first) : samples(frames * 2) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(first + i);
    header.lpData = reinterpret_cast<LPSTR>(samples.data());
    header.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
  }
};

class WaveOutTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
    UseSpeakers({});
  }
  // Work still pending runs out first; then devices and threads left over are reported, before the
  // reset would hide an open device.
  void TearDown() override {
    platform::run_until_idle();
    EXPECT_EQ(0u, wave::open_count());
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
    wave::reset();
  }

  // Installs one virtual speaker and starts an empty recording. The sink appends what is played to
  // recorded_, including the silence of gaps. The tests that pass an empty format list play 16-bit
  // stereo at 44100 Hz.
  void UseSpeakers(std::vector<wave::Format> formats) {
    recorded_.clear();
    speakers_ = std::make_shared<wave::VirtualSpeakers>(
        std::move(formats), [this](const wave::Format&, std::span<const int16_t> pcm) {
          recorded_.insert(recorded_.end(), pcm.begin(), pcm.end());
        });
    wave::set_devices({speakers_});
  }

  // Runs the body as a process and returns after it has ended. Devices the body leaves open are
  // closed by then.
  void Run(std::function<void()> body) {
    platform::win32::run_as(Token::LocalSystem(), [&] {
      body();
      return 0;
    });
  }

  HWAVEOUT Open(Log* log, WAVEFORMATEX format = Pcm(2, 44100)) {
    HWAVEOUT device = nullptr;
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Record),
                                            reinterpret_cast<DWORD_PTR>(log), CALLBACK_FUNCTION));
    return device;
  }

  // Returns nothing because the ASSERT macros need a void function, and a failure leaves just this
  // helper. The device works on the header by address, so the Buffer must stay in place until it
  // is given back.
  static void Queue(HWAVEOUT device, Buffer& b) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(device, &b.header, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(device, &b.header, sizeof(WAVEHDR)));
  }

  std::shared_ptr<wave::VirtualSpeakers> speakers_;
  std::vector<int16_t> recorded_;
};

// 1024 frames at 44100 Hz.
constexpr int64_t kBufferNs = 1024 * platform::kNsPerSecond / 44100;

TEST_F(WaveOutTest, BuffersPlayAtTheSampleRateAndComeBackOnTheDevicesThread) {
  Log log;
  Buffer a(1024, 0), b(1024, 3000);
  DWORD caller = 0;
  Run([&] {
    caller = GetCurrentThreadId();
    HWAVEOUT device = Open(&log);
    Queue(device, a);
    Queue(device, b);
    // With both buffers queued, neither the header nor the device can be let go yet.
    EXPECT_EQ(WAVERR_STILLPLAYING, waveOutUnprepareHeader(device, &a.header, sizeof(WAVEHDR)));
    EXPECT_EQ(WAVERR_STILLPLAYING, waveOutClose(device));
    // Two buffers last about 46.4 ms, so both are finished well within this wait.
    Sleep(100);
    // An exact comparison, so it also shows that the in-queue flag is gone.
    EXPECT_EQ(WHDR_DONE | WHDR_PREPARED, a.header.dwFlags);
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(device, &a.header, sizeof(WAVEHDR)));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(device, &b.header, sizeof(WAVEHDR)));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(device));
  });
  ASSERT_EQ(1u, log.of(WOM_OPEN).size());
  ASSERT_EQ(1u, log.of(WOM_CLOSE).size());
  const auto done = log.of(WOM_DONE);
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ(reinterpret_cast<DWORD_PTR>(&a.header), done[0].param1);
  EXPECT_EQ(reinterpret_cast<DWORD_PTR>(&b.header), done[1].param1);
  EXPECT_EQ(kBufferNs, done[0].at_ns);  // when its last sample has played
  // Worked out from all 2048 frames at once. Twice kBufferNs would be 1 ns short, 46439908 against
  // 46439909, because each division rounds down; the device must not add up rounded lengths.
  EXPECT_EQ(2048 * platform::kNsPerSecond / 44100, done[1].at_ns);
  // Every message, open and close included, comes from one thread that is not the caller's. The
  // log can be read without its lock here, since the process has ended.
  for (const auto& m : log.messages) {
    EXPECT_NE(caller, m.thread);
    EXPECT_EQ(log.messages[0].thread, m.thread);
  }
  EXPECT_EQ(WOM_OPEN, log.messages.front().message);
  EXPECT_EQ(WOM_CLOSE, log.messages.back().message);
  std::vector<int16_t> expected = a.samples;
  expected.insert(expected.end(), b.samples.begin(), b.samples.end());
  EXPECT_EQ(expected, recorded_);
  const auto report = speakers_->report();
  EXPECT_EQ(2048u, report.frames_played);
  EXPECT_EQ(0, report.first_sample_ns);
  EXPECT_TRUE(report.underruns.empty());
}

TEST_F(WaveOutTest, AGapWithNothingQueuedIsSilenceAndAnUnderrun) {
  Log log;
  // Samples start at 1 and stay above zero, so a zero in the recording can only be silence.
  Buffer a(1024, 1), b(1024, 1);
  Run([&] {
    HWAVEOUT device = Open(&log);
    Sleep(50);  // before the first buffer: start-up, not an underrun
    Queue(device, a);
    Sleep(100);
    Queue(device, b);
    Sleep(100);
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(device));
  });
  const auto report = speakers_->report();
  EXPECT_EQ(platform::ms(50), report.first_sample_ns);
  ASSERT_EQ(1u, report.underruns.size());
  // The gap begins when the first buffer runs out, at about 73.2 ms, and lasts until the second is
  // queued at 150 ms, about 76.8 ms later.
  EXPECT_EQ(platform::ms(50) + kBufferNs, report.underruns[0].start_ns);
  EXPECT_EQ(platform::ms(100) - kBufferNs, report.underruns[0].length_ns);
  // The recording: a, then 100 ms less a's length of silence, then b.
  const size_t gap = static_cast<size_t>(4410 - 1024);
  // 100 ms are 4410 frames, less the 1024 played leaves 3386 of silence. Altogether that is 5434
  // frames, or 10868 samples, as each frame has two.
  ASSERT_EQ((2048 + gap) * 2, recorded_.size());
  EXPECT_EQ(1, recorded_[0]);
  // Index 2048 is the first sample after the 1024 stereo frames of the first buffer.
  EXPECT_EQ(0, recorded_[2048]);
  EXPECT_EQ(0, recorded_[(1024 + gap) * 2 - 1]);
  EXPECT_EQ(1, recorded_[(1024 + gap) * 2]);
}

TEST_F(WaveOutTest, ResetGivesEveryBufferBackAndKeepsOnlyWhatPlayed) {
  Log log;
  Buffer a(1024, 5), b(1024, 5);
  Run([&] {
    HWAVEOUT device = Open(&log);
    Queue(device, a);
    Queue(device, b);
    Sleep(10);  // 441 frames of a have played
    // Buffers that were not played to the end also come back as done, and their callbacks have run
    // by the time the call returns.
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutReset(device));
    // Back before the reset returns, both done.
    EXPECT_EQ(2u, log.of(WOM_DONE).size());
    EXPECT_TRUE(a.header.dwFlags & WHDR_DONE);
    EXPECT_TRUE(b.header.dwFlags & WHDR_DONE);
    EXPECT_FALSE(b.header.dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(device));
  });
  // 10 ms at 44100 Hz are 441 frames. The rest of the first buffer and all of the second never
  // reach the recording.
  EXPECT_EQ(441u * 2, recorded_.size());
  EXPECT_EQ(platform::ms(10), log.of(WOM_DONE)[1].at_ns);
}

TEST_F(WaveOutTest, EachCallAnswersItsErrors) {
  Log log;
  Run([&] {
    HWAVEOUT device = nullptr;
    const auto cb = reinterpret_cast<DWORD_PTR>(&Record);
    const auto inst = reinterpret_cast<DWORD_PTR>(&log);
    WAVEFORMATEX good = Pcm(2, 44100);
    WAVEFORMATEX not_pcm = good;
    not_pcm.wFormatTag = 3;
    WAVEFORMATEX bad_align = good;
    // 16-bit stereo needs a block of 4 bytes, so this format contradicts itself.
    bad_align.nBlockAlign = 2;
    // Each case differs from a good open in what it names. The query is the one that succeeds: it
    // asks whether the format is taken and opens nothing, so it needs no place for a handle.
    struct Case {
      const char* what;
      LPHWAVEOUT out;
      UINT id;
      const WAVEFORMATEX* format;
      DWORD flags;
      MMRESULT expected;
    } cases[] = {
        {"no format", &device, WAVE_MAPPER, nullptr, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
        {"no handle to fill", nullptr, WAVE_MAPPER, &good, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
        {"window callback", &device, WAVE_MAPPER, &good, CALLBACK_WINDOW, MMSYSERR_INVALFLAG},
        {"not PCM", &device, WAVE_MAPPER, &not_pcm, CALLBACK_FUNCTION, WAVERR_BADFORMAT},
        {"block align", &device, WAVE_MAPPER, &bad_align, CALLBACK_FUNCTION, WAVERR_BADFORMAT},
        {"no such device", &device, 1, &good, CALLBACK_FUNCTION, MMSYSERR_BADDEVICEID},
        {"query only", nullptr, WAVE_MAPPER, &good, CALLBACK_FUNCTION | WAVE_FORMAT_QUERY, MMSYSERR_NOERROR},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.expected, waveOutOpen(c.out, c.id, c.format, cb, inst, c.flags)) << c.what;
    }
    // Neither the refused opens nor the query left a device behind.
    EXPECT_EQ(0u, wave::open_count());

    device = Open(&log);
    Buffer a(16, 0);
    EXPECT_EQ(WAVERR_UNPREPARED, waveOutWrite(device, &a.header, sizeof(WAVEHDR)));
    // With 8-byte pointers a WAVEHDR is larger than 32 bytes, so this size is too small to be one.
    EXPECT_EQ(MMSYSERR_INVALPARAM, waveOutPrepareHeader(device, &a.header, 32));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(device));
    // The handle stopped being valid at the close above, and the following calls get the same
    // answer for it.
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutClose(device));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutReset(device));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutPrepareHeader(device, &a.header, sizeof(WAVEHDR)));
  });
  EXPECT_TRUE(log.of(WOM_DONE).empty());
}

TEST_F(WaveOutTest, SpeakersRefuseFormatsTheyDoNotTakeAndNoDeviceIsNoDriver) {
  // The speakers now take a single format, so the other rate and the mono format are each turned
  // down.
  UseSpeakers({{2, 44100, 16}});
  Run([&] {
    HWAVEOUT device = nullptr;
    WAVEFORMATEX f48 = Pcm(2, 48000), mono = Pcm(1, 44100), ok = Pcm(2, 44100);
    EXPECT_EQ(WAVERR_BADFORMAT, waveOutOpen(&device, WAVE_MAPPER, &f48, 0, 0, CALLBACK_NULL));
    EXPECT_EQ(WAVERR_BADFORMAT, waveOutOpen(&device, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&device, WAVE_MAPPER, &ok, 0, 0, CALLBACK_NULL));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(device));
    // Takes the device away from the system, while speakers_ keeps the object alive for the report
    // read later.
    wave::set_devices({});
    EXPECT_EQ(0u, waveOutGetNumDevs());
    EXPECT_EQ(MMSYSERR_NODRIVER, waveOutOpen(&device, WAVE_MAPPER, &ok, 0, 0, CALLBACK_NULL));
  });
  // The last open found no device at all, so it adds to neither count.
  EXPECT_EQ(2, speakers_->report().refused);
  EXPECT_EQ(1, speakers_->report().opens);
}

TEST_F(WaveOutTest, ADeviceLeftOpenClosesWithItsProcess) {
  Log log;
  // The buffer and the log live outside the process body, so they are still valid while the
  // process's end closes the device.
  Buffer a(1024, 0);
  Run([&] {
    HWAVEOUT device = Open(&log);
    Queue(device, a);
  });
  EXPECT_EQ(0u, wave::open_count());
  EXPECT_TRUE(log.of(WOM_CLOSE).empty());  // nobody is told
}

}  // namespace

namespace {

TEST(LiveSoundTest, WithoutASoundServerTheErrorSaysSo) {
  // Points the client at a socket that does not exist, so the result does not depend on whether
  // this machine has a sound server.
  setenv("PULSE_SERVER", "unix:/nonexistent/cvn-no-server", 1);
  std::string error;
  EXPECT_EQ(nullptr, wave::LiveSound::create("cvnsim", &error));
  unsetenv("PULSE_SERVER");
  EXPECT_NE(std::string::npos, error.find("live sound")) << error;
}

}  // namespace
