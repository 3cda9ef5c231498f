/*
 * Runs one audio session between a simulated PC and a virtual phone or headset, and judges how it
 * went. The argument parser turns the command line into options, which Play uses to prepare a
 * PlayStream, connect it and learn the negotiated format. Only then can it open the input and
 * output. While the stream plays, it pulls input through ProgrammeSource and hands decoded audio
 * to a callback, and both feed one SnrMeter under one mutex. The stream must be finished before
 * the counters and the meter are read. PlayResult gathers figures from all steps, the summary
 * prints them, and Verdict turns them into the exit code.
 */
#include "tools/cvnsim/play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "driver/a2dp/a2dp_context.h"
#include "driver/core/a2dp_device.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/audio/sbc_config.h"
#include "tools/cvnsim/play_stream.h"
#include "tools/cvnsim/remotes.h"
#include "tools/cvnsim/verbs.h"

namespace cvnsim {

// A raw string literal: the first closing parenthesis directly followed by a double quote ends it,
// so the text must not hold that pair. It is passed to printf as a %s argument, so percent signs
// in it need no escaping.
const char* const kPlayHelp = R"(usage: cvnsim play --to pc|headset [--input FILE] [--output FILE] [--seconds N]
                   [--min-snr DB] [--without-service] [--wave speakers|live|none]
                   [--realtime] [--jitter MS[:spikes|uniform|exponential]] [--phone-lead MS]
                   [--phone-format RATE:CHANNELS]
                   [--setting NAME=VALUE]... [--capture FILE]
                   [--trace MODULES:LEVEL] [--verbose] [--no-service]
                   [--radio-filters LIST] [--no-helper-library] [--crash-service FUNCTION[:MODULE]]
                   [--app ACTION]... [--app-script FILE]

Connects as cvnsim connect does and streams audio through the session:
  --to pc       a virtual phone connects to the PC and streams to it; the PC
                decodes into \\.\CvnA2dpSn\SinkStream, which the audio
                service CvnBtAudioServ reads (31 overlapped reads of 1024
                octets) and plays through a ring of 40 wave buffers on the
                PC's wave output: what the speakers played is the output
  --to headset  the PC connects to a virtual headset; the audio engine finds
                the Bluetooth speaker endpoint the open stream brings, opens
                a render stream on WaveSpeaker and writes the input into its
                cyclic buffer a 10 ms packet at a time as the driver's timer
                signals; each packet goes through the source path to the
                headset, which decodes it
The input is read, and the output written and compared with it, as the audio
goes, so a session of any length runs in the same memory. Ends with a
summary: the negotiated configuration, packets and frames sent and received,
frames dropped and why (among them those the driver dropped because no read
was pending), at the speakers the start latency (the phone's START to the
first sample played) and the underruns (count and length), the SNR of the
output against the input (aligned for the codec delay) and the run's speed
against real time; to the headset also the render stream's packets written,
handed on, refused as late or early, and the lateness of the driver's timer.

  --input FILE           a sound file libsndfile reads; its rate and channel
                         count must be the negotiated ones (nothing resamples);
                         floating-point samples are scaled (1.0 full scale,
                         clipped beyond); a file shorter than its header says
                         plays what it holds, and the summary says so
                         (default: the built-in test signal)
  --output FILE          what came out, WAV (FLAC for .flac); its folder is
                         made (default out/speakers.wav, out/pc.wav without
                         the service, out/headset.wav)
  --seconds N            length of the test signal, or the most of the input
                         file to play (default 10 for the test signal)
  --min-snr DB           also fail the run when the SNR is under DB (silence
                         against silence is exact and passes)
  --without-service      --to pc: as --no-service, no audio service; the tool
                         reads the SinkStream itself as the service would,
                         and the output is the driver's PCM (for diagnosis)
  --wave speakers|live|none
                         the PC's wave output: virtual speakers that play at
                         the sample rate in virtual time and record what they
                         played with its true timeline (default), live sound
                         through the PC's PulseAudio server (needs
                         --realtime), or no device at all (nothing plays)
  --realtime             run on the real clock: the session lasts as long as
                         the audio (to the headset paced by the driver's
                         timer); the wave output is then live sound unless
                         --wave says otherwise
  --jitter MS[:spikes|uniform|exponential]
                         radio jitter: data packets wait an extra delay of up
                         to MS milliseconds, drawn for each packet: spikes
                         (one packet in 50 waits 0 to MS, the default),
                         uniform (every packet 0 to MS) or exponential (mean
                         MS/4); packets still arrive in order, so a late one
                         holds up those behind it
  --phone-lead MS        --to pc: the phone sends the first MS milliseconds of
                         audio at once and stays that far ahead, as phones
                         fill a receiver's buffer (default 0: paced from the
                         start); the service's ring then holds that much and
                         absorbs jitter up to it
  --phone-format RATE:CHANNELS
                         --to pc: the phone offers only this: 44100 or 48000
                         Hz (the rates the PC takes); 1 channel (mono) or 2
                         (every two-channel mode)
  --setting NAME=VALUE   a driver setting (registry DWORD), e.g. MaxBitpool=53;
                         names and values as the script's setting line takes them
  --capture FILE         write the HCI capture (btsnoop, H4) to FILE
  --trace MODULES:LEVEL  the driver's and the service's traces to stderr,
                         decoded (modules and areas as cvnsim connect
                         --help lists them), e.g. a2dp:verbose or playback:8
  --verbose              print the signalling steps as the remote saw them
  --no-service           the PC without its audio service; by default the
                         package's service runs, the remote finds the PC by
                         SDP, and a line says what the service did
  --radio-filters LIST   LowerFilters of the PC's USB radio, comma-separated
                         (default CvnBtFilter; none leaves the value out; a
                         radio without CvnBtFilter first makes the service
                         stop and remove itself)
  --no-helper-library    VavOrureVo left off the disk: the service cannot start
  --crash-service FUNCTION[:MODULE]
                         the service takes an access violation the next time
                         it enters FUNCTION (of MODULE, by default its own
                         CvnBtAudioServ.exe: a thread's routine, ServiceMain,
                         ControlHandler, DeviceNotify, WaveCallback); its
                         filter writes a dump under C:\Windows\TEMP, the
                         summary names it, and the service manager restarts
                         the service 60 s of virtual time later
  --app ACTION           with --to pc: an application of the PC's user that
                         loads RarOrodeDuror runs ACTION while the phone
                         streams ("at 3s avrcp pause"; several separated by
                         commas); the outside AVRCP driver serves the phone's
                         player. Every call is printed with its result, and
                         every command the AVRCP driver received and every
                         callback with its virtual time. The actions are those
                         of cvnsim app (cvnsim app --help lists them); actions
                         past the audio's end run after it. The phone
                         connects by itself; the sink commands reach its link
                         through the audio service (with --no-service they
                         fail, as without cvnsim app --pc)
  --app-script FILE      actions from FILE, one a line, before those of --app

Exits 0 when the session worked: the stream reached streaming, every frame
sent was received and decoded (reached the service's reads), the output was
written, sound reached the speakers, the PC gave back all its memory, and
the SNR is at least --min-snr when that is given. Underruns at the speakers
are reported, not failed. Exits 1 when it did not, 2 on bad arguments or
input, or when live sound has no sound server.
)";

namespace {

// The exit codes the help text promises. kBadInput also covers an output that cannot be created or
// written, and an input that yields no frame.
constexpr int kPassed = 0, kFailed = 1, kBadInput = 2;
// Longest programme played.
constexpr double kMaxSeconds = 3600;
// The receiver decodes from the stream's first frame, so only the SBC filter
// banks' delay (73 frames with 8 subbands, less with 4) separates output and
// input. A narrow search keeps a pure tone from aligning a period off.
constexpr int64_t kCodecDelaySearchFrames = 100;

// Takes the whole text as one number. The caller's value is untouched on failure, so a default
// stays in place.
bool ParseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // end == text catches text with no number at all, and *end != 0 catches trailing characters such
  // as the s of "10s". Writing !(v > 0) instead of v <= 0 also rejects NaN, for which both
  // comparisons are false.
  if (end == text || *end != 0 || !(v > 0) || v > kMaxSeconds) return false;
  *seconds = v;
  return true;
}

// "MS[:spikes|uniform|exponential]".
bool ParseJitter(const std::string& text, sim::Jitter* jitter) {
  // "20:uniform" splits into "20" and "uniform". Without a colon find gives npos, substr(0, npos)
  // is the whole text and the kind falls back to spikes. "20:" has an empty kind, which matches no
  // name and is refused.
  const auto colon = text.find(':');
  const std::string ms = text.substr(0, colon);
  const std::string kind = colon == std::string::npos ? "spikes" : text.substr(colon + 1);
  char* end = nullptr;
  const double v = std::strtod(ms.c_str(), &end);
  // An empty number must be tested by itself: strtod then stops on the terminating zero, so *end
  // alone would look like a full parse. The upper bound is one minute.
  if (ms.empty() || *end != 0 || !(v > 0) || v > 60000) return false;
  if (kind == "spikes") {
    jitter->distribution = sim::Jitter::Distribution::kSpikes;
  } else if (kind == "uniform") {
    jitter->distribution = sim::Jitter::Distribution::kUniform;
  } else if (kind == "exponential") {
    jitter->distribution = sim::Jitter::Distribution::kExponential;
  } else {
    return false;
  }
  // Milliseconds to nanoseconds: 0.5 becomes 500000. The largest value accepted, 60000, becomes
  // 6e10, which needs the 64-bit type.
  jitter->max_ns = static_cast<int64_t>(v * 1e6);
  return true;
}

// The first octet of SBC capabilities for "RATE:CHANNELS"; 0 when malformed.
uint8_t ParsePhoneFormat(const std::string& text) {
  // The result joins one rate bit with the channel mode bits: "44100:2" gives 0x20 | 0x07 = 0x27
  // and "48000:1" gives 0x10 | 0x08 = 0x18. A valid result has a rate bit set, which leaves 0 free
  // to mean malformed.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return 0;
  const std::string rate = text.substr(0, colon), channels = text.substr(colon + 1);
  uint8_t octet = 0;
  if (rate == "44100") octet = 0x20;
  if (rate == "48000") octet = 0x10;
  // Leaves before the mode bits are added. Otherwise an unknown rate with valid channels would
  // give a nonzero octet and pass as a format.
  if (octet == 0) return 0;
  if (channels == "1") return octet | 0x08;                // mono
  if (channels == "2") return octet | 0x04 | 0x02 | 0x01;  // dual, stereo, joint stereo
  return 0;
}

// Zero and negative thresholds are valid. Infinity and NaN are refused, since neither could serve
// as a limit: no finite SNR reaches infinity, and no comparison with NaN holds.
bool ParseDecibels(const char* text, double* db) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != 0 || !std::isfinite(v)) return false;
  *db = v;
  return true;
}

// The programme as the session reads it: at most `frames` frames of the
// source, each piece also handed to the SNR's reference side. The audio
// engine reads it on its own thread while the output arrives on the
// driver of time's: the meter is shared under `lock`.
class ProgrammeSource : public sim::audio::PcmSource {
 public:
  // Keeps references only, so the source, the meter and the mutex must outlive this object. Play
  // declares them before it for that reason.
  ProgrammeSource(sim::audio::PcmSource& source, uint64_t frames, sim::audio::SnrMeter& meter, std::mutex& lock)
      : source_(source), left_(frames), meter_(meter), lock_(lock) {}
  sim::audio::PcmFormat format() const override { return source_.format(); }
  // Counts are in frames, while the span is in samples. With two channels and room for 960 samples
  // it asks for 480 frames, or for 100 when only 100 are left of the limit. Once the limit is used
  // up it asks for 0 frames.
  size_t read(std::span<int16_t> out) override {
    const auto channels = static_cast<size_t>(format().channels);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size() / channels, left_));
    const size_t got = source_.read(out.first(want * channels));
    // Counts what the source delivered, not what was asked for, so a short read neither uses up
    // the limit nor inflates frames_read().
    left_ -= got;
    read_ += got;
    // Taken only after the source has been read, so a slow file read does not hold up the thread
    // that pushes output into the meter.
    std::lock_guard<std::mutex> guard(lock_);
    meter_.push_reference(out.first(got * channels));
    return got;
  }
  // Reads the counter without the lock. Play calls it only after the stream has been finished.
  uint64_t frames_read() const { return read_; }

 private:
  sim::audio::PcmSource& source_;
  uint64_t left_;
  uint64_t read_ = 0;
  sim::audio::SnrMeter& meter_;
  std::mutex& lock_;
};

// Returns null with *error set when the folder cannot be made; otherwise the result and error are
// those of PcmSink::create.
std::unique_ptr<sim::audio::PcmSink> CreateOutput(const std::string& path, sim::audio::PcmFormat format,
                                                  std::string* error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent and needs no folder. A folder that already exists leaves
  // ec clear, so only a real failure stops the run.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) {
    *error = parent.string() + ": " + ec.message();
    return nullptr;
  }
  return sim::audio::PcmSink::create(path, format, error);
}

// 66150 frames at 44100 Hz give "1.500 s (66150 frames)". The cast to double comes before the
// division, which would otherwise drop the fraction.
std::string Seconds(uint64_t frames, int rate) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f s (%llu frames)", static_cast<double>(frames) / rate,
                static_cast<unsigned long long>(frames));
  return text;
}

// Only prints: the figures were all put into the result by Play and the stream beforehand. rate is
// the negotiated sample rate and turns frame counts into seconds, for the input as well as the
// speakers, since a file at another rate is refused earlier.
void PrintSummary(const PlayOptions& options, const PlayResult& r, int rate) {
  std::printf("configuration: %s, sent at bitpool %d\n", r.configuration.c_str(), r.bitpool);
  if (r.input_truncated) {
    std::printf("input: %s is truncated: its header promises %s, the file holds %s; that is what played\n",
                options.input.c_str(), Seconds(r.input_promised_frames, rate).c_str(),
                Seconds(r.input_frames, rate).c_str());
  }
  // The PC's driver keeps no packet count; the radio delivers what the phone sent.
  std::printf("packets: %llu sent, %llu %s\n", static_cast<unsigned long long>(r.packets_sent),
              static_cast<unsigned long long>(r.packets_received),
              options.to_pc ? "delivered to the PC by the radio" : "received");
  std::printf("frames: %llu sent, %llu received, %llu dropped\n", static_cast<unsigned long long>(r.frames_sent),
              static_cast<unsigned long long>(r.frames_received), static_cast<unsigned long long>(r.frames_dropped));
  for (const std::string& d : r.drops) std::printf("  dropped: %s\n", d.c_str());
  // An output identical to the input has no noise and so an infinite ratio, which gets its own
  // wording instead of "inf dB". ok is tested first because snr_db means something only when a
  // comparison was made.
  if (r.snr.ok && std::isinf(r.snr.snr_db)) {
    std::printf("SNR: exact (the output is the input) over %llu frames, output delayed by %lld frames\n",
                static_cast<unsigned long long>(r.snr.compared_frames), static_cast<long long>(r.snr.delay_frames));
  } else if (r.snr.ok) {
    std::printf("SNR: %.1f dB over %llu frames, output delayed by %lld frames\n", r.snr.snr_db,
                static_cast<unsigned long long>(r.snr.compared_frames), static_cast<long long>(r.snr.delay_frames));
  } else {
    std::printf("SNR: nothing to compare\n");
  }
  if (r.speakers) {
    const double played = static_cast<double>(r.speaker_frames) / rate;
    // Silence is tested before the wave kind, so a live run that played nothing is reported as
    // such too. The last branch alone prints start latency and underruns.
    if (r.speaker_frames == 0) {
      std::printf("speakers: nothing played\n");
    } else if (options.wave == PlayOptions::Wave::kLive) {
      std::printf("speakers: %.3f s played through the sound server (live sound: no recording, no SNR)\n", played);
    } else {
      std::printf("speakers: %.3f s played, first sample %.3f s after the phone's START, underruns after it: %llu "
                  "(%.3f s)\n",
                  played, r.start_latency_seconds, static_cast<unsigned long long>(r.underruns), r.underrun_seconds);
      if (r.underruns != 0) std::printf("  (each underrun shifts the audio after it: the SNR above compares across them)\n");
    }
  }
  // Only the headset direction has a render stream on the PC, so these figures are left out when
  // the phone is the sender.
  if (!options.to_pc) {
    const platform::audio::RenderStats& s = r.render;
    // Whole packets the stream position has passed: a position of 48000 frames with 480-frame
    // packets gives 100, and a part packet is dropped. The guard avoids dividing by zero when no
    // packet size was set.
    const uint64_t handed = r.render_packet_frames ? s.position_frames / r.render_packet_frames : 0;
    // The sum is in nanoseconds, so dividing by 1e6 and then by the count gives a mean in
    // milliseconds. Without notifications the mean is shown as 0.
    const double mean_ms = s.notifications ? s.lateness_sum_ns / 1e6 / static_cast<double>(s.notifications) : 0.0;
    std::printf("render stream: %llu packets written (%u frames, %u ms each), %llu handed on, %llu refused late, "
                "%llu refused early; timer lateness mean %.3f ms, max %.3f ms over %llu notifications\n",
                static_cast<unsigned long long>(s.packets_written), r.render_packet_frames, r.render_period_ms,
                static_cast<unsigned long long>(handed), static_cast<unsigned long long>(s.late),
                static_cast<unsigned long long>(s.early), mean_ms, s.lateness_max_ns / 1e6,
                static_cast<unsigned long long>(s.notifications));
  }
  const char* what = !options.to_pc ? "what the headset received"
                     : r.speakers   ? "what the PC's speakers played"
                                    : "the driver's PCM the SinkStream gave";
  std::printf("output: %s (%s)\n", r.output.c_str(), what);
  // The wall time spans the whole run, connecting and finishing included, so short programmes show
  // a lower factor: 10 s of audio in 0.5 s prints as 20x.
  std::printf("speed: %.2f s of audio in %.3f s: %.0fx real time (", r.audio_seconds, r.wall_seconds,
              r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0);
  for (size_t i = 0; i < r.phases.size(); ++i) {
    std::printf("%s%s %.3f s", i ? ", " : "", r.phases[i].first.c_str(), r.phases[i].second);
  }
  std::printf(")\n");
}

}  // namespace

// Returns false with *error set on bad arguments. The common options are taken out first, starting
// at argv[2], and what they leave in rest is parsed here. Checks that involve several options wait
// until the loop is over, so the order on the command line does not matter to them.
bool ParsePlayArguments(int argc, char** argv, PlayOptions* options, bool* help, std::string* error) {
  *help = false;
  std::vector<std::string> rest;
  if (!ParseCommonOptions(argc, argv, 2, &options->common, &rest, error)) return false;
  std::string to, wave;
  bool without_service = false;
  std::vector<std::string> app_texts;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--help" || a == "-h") {
      *help = true;
      // Help ends parsing at once and counts as success, with the checks after the loop skipped.
      // The caller must therefore test *help before it uses the options.
      return true;
    }
    // The two switches without a value. The conditional expression below selects which bool is set
    // to true.
    if (a == "--without-service" || a == "--realtime") {
      (a == "--realtime" ? options->realtime : without_service) = true;
      continue;
    }
    // Each option that takes a value must be both in this list and in the chain below. One missing
    // here is refused as unexpected; one listed here but not handled below would fall through to
    // the last branch and be parsed as --seconds.
    const bool takes_value = a == "--to" || a == "--input" || a == "--output" || a == "--seconds" ||
                             a == "--min-snr" || a == "--wave" || a == "--jitter" || a == "--phone-lead" ||
                             a == "--phone-format" || a == "--app" || a == "--app-script";
    if (!takes_value) {
      *error = "unexpected argument " + a;
      return false;
    }
    if (i + 1 >= rest.size()) {
      *error = a + " needs a value";
      return false;
    }
    // Moves i onto the value so the loop does not see it again. The word is taken as it is, even
    // when it starts with dashes.
    const std::string& v = rest[++i];
    if (a == "--to") {
      to = v;
    } else if (a == "--app") {
      // Kept aside until the loop is over, while script files are read on the spot. That puts the
      // scripts' actions before those of --app in whichever order the options were given.
      app_texts.push_back(v);
    } else if (a == "--app-script") {
      if (!ReadAppScript(v, kPhoneAddress, &options->app_actions, error)) return false;
    } else if (a == "--input") {
      options->input = v;
    } else if (a == "--output") {
      options->output = v;
    } else if (a == "--wave") {
      wave = v;
      if (v != "speakers" && v != "live" && v != "none") {
        *error = "--wave wants speakers, live or none: " + v;
        return false;
      }
    } else if (a == "--phone-format") {
      const uint8_t octet = ParsePhoneFormat(v);
      if (octet == 0) {
        *error = "--phone-format wants RATE:CHANNELS, RATE 44100 or 48000, CHANNELS 1 or 2: " + v;
        return false;
      }
      options->phone_rates_and_modes = octet;
    } else if (a == "--phone-lead") {
      char* end = nullptr;
      const double ms = std::strtod(v.c_str(), &end);
      // Zero is allowed here, unlike for --jitter, and means no lead. !(ms >= 0) also refuses NaN.
      if (end == v.c_str() || *end != 0 || !(ms >= 0) || ms > 900) {
        *error = "--phone-lead wants milliseconds from 0 to 900 (the ring holds about 0.93 s): " + v;
        return false;
      }
      options->phone_lead_seconds = ms / 1000;
    } else if (a == "--jitter") {
      if (!ParseJitter(v, &options->jitter)) {
        *error = "--jitter wants MS[:spikes|uniform|exponential], MS above 0, at most 60000: " + v;
        return false;
      }
    } else if (a == "--min-snr") {
      double db = 0;
      if (!ParseDecibels(v.c_str(), &db)) {
        *error = "--min-snr wants a number of decibels: " + v;
        return false;
      }
      options->min_snr_db = db;
    } else if (!ParseSeconds(v.c_str(), &options->seconds)) {
      *error = "--seconds wants a number of seconds above 0, at most 3600: " + v;
      return false;
    } else {
      // Tells a given length from the default one. An input file is cut to the length only when it
      // was given; otherwise it plays to its end.
      options->seconds_given = true;
    }
  }
  // Checked after the loop, so a missing --to and a wrong value get the same message, and a
  // repeated --to counts with its last value.
  if (to != "pc" && to != "headset") {
    *error = "--to pc|headset is needed";
    return false;
  }
  options->to_pc = to == "pc";
  for (const std::string& t : app_texts) {
    if (!ParseAppActions(t, kPhoneAddress, &options->app_actions, error)) return false;
  }
  // Tested once both sources of actions have been parsed, so an action from a script file is
  // refused for the headset just like one from --app.
  if (!options->app_actions.empty() && !options->to_pc) {
    *error = "--app and --app-script go with --to pc";
    return false;
  }
  // Only ever switches the service off, so it combines with a service option parsed earlier. The
  // copy below must come after it, and the default output name further down depends on that copy.
  if (without_service) options->common.service = false;
  options->service = options->common.service;
  // An explicit --wave wins. The default is live only with --realtime, so the check below can fail
  // only for a live output the user asked for.
  if (wave.empty()) wave = options->realtime ? "live" : "speakers";
  options->wave = wave == "live" ? PlayOptions::Wave::kLive
                  : wave == "none" ? PlayOptions::Wave::kNone
                                   : PlayOptions::Wave::kSpeakers;
  if (options->wave == PlayOptions::Wave::kLive && !options->realtime) {
    *error = "--wave live needs --realtime (virtual time runs faster than the sound server plays)";
    return false;
  }
  if (options->output.empty()) {
    // The name follows what is recorded: the headset's audio, the speakers' when the audio service
    // plays, or the driver's PCM when the tool reads the stream itself.
    options->output = !options->to_pc ? "out/headset.wav" : options->service ? "out/speakers.wav" : "out/pc.wav";
  }
  return true;
}

// Wall time of the steps of a run, for the summary.
class PhaseClock {
 public:
  // Keeps the pointer and appends to the result's phases, so the result must outlive the clock.
  // Time runs from construction.
  explicit PhaseClock(PlayResult* result) : result_(result) {}
  // Records the time since the previous end(), or since construction for the first, so consecutive
  // phases leave no gap between them.
  void end(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    result_->phases.emplace_back(phase, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // Measured from the start rather than summed from the phases. It can be called at any point
  // without disturbing the next phase.
  double total() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  PlayResult* result_;
  // last_ copies start_, which works because start_ is declared, and so initialised, before it.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

// Whether the session worked, with the reason on stderr when it did not.
int Verdict(const PlayOptions& options, const PlayResult& r) {
  // The first failing check decides the one message printed. Silence at the speakers comes first,
  // since lost frames or a poor SNR would say less about such a run.
  if (r.speakers && r.speaker_frames == 0) {
    std::fprintf(stderr, "cvnsim play: nothing reached the PC's speakers%s\n",
                 options.wave == PlayOptions::Wave::kNone ? " (no wave output device)" : "");
    return kFailed;
  }
  if (r.frames_dropped != 0) {
    std::fprintf(stderr, "cvnsim play: %llu of %llu frames sent did not come out\n",
                 static_cast<unsigned long long>(r.frames_dropped), static_cast<unsigned long long>(r.frames_sent));
    return kFailed;
  }
  // Written as the negation of success, so a run with nothing to compare fails when a minimum was
  // asked for. An exact match has an infinite SNR and passes any minimum.
  if (options.min_snr_db && !(r.snr.ok && r.snr.snr_db >= *options.min_snr_db)) {
    std::fprintf(stderr, "cvnsim play: SNR under %g dB\n", *options.min_snr_db);
    return kFailed;
  }
  return kPassed;
}

// Carries out one run and returns its exit code, filling *result as it goes. On an early return
// the result holds only what was gathered up to there, and no summary is printed.
int Play(const PlayOptions& options, PlayResult* result) {
  PhaseClock clock(result);
  std::string error;
  // Prints the reason and hands the code back so that an error path is a single return. It does
  // not touch the stream: once connect has been called, stream.finish() has to come first.
  auto fail = [&](int code, const std::string& why) {
    std::fprintf(stderr, "cvnsim play: %s\n", why.c_str());
    return code;
  };
  // Only the file's format is read here, so an unreadable input ends the run before anything is
  // connected. The comparison with the stream has to wait for the negotiated configuration.
  std::optional<sim::audio::PcmFormat> file_format;
  if (!options.input.empty()) {
    file_format = sim::audio::SoundFileSource::probe(options.input, &error);
    if (!file_format) return fail(kBadInput, error);
  }
  PlayStream stream(options);
  if (!stream.prepare(&error)) return fail(kBadInput, error);
  const std::optional<sim::audio::SbcConfig> config = stream.connect(result);
  clock.end("connect");
  if (!config) {
    stream.finish();
    return fail(kFailed, "the stream did not reach streaming");
  }
  const sim::audio::PcmFormat format{config->sample_rate_hz(), config->channels()};
  std::unique_ptr<sim::audio::PcmSource> source;
  sim::audio::SoundFileSource* file = nullptr;
  // The length in frames at the negotiated rate: 10 s at 44100 Hz is 441000. The fraction is cut
  // off, so a tiny length can become 0 frames, which is caught after the run.
  uint64_t frames = static_cast<uint64_t>(options.seconds * format.sample_rate_hz);
  if (file_format) {
    if (!(*file_format == format)) {
      stream.finish();
      return fail(kBadInput, options.input + " is " + std::to_string(file_format->sample_rate_hz) + " Hz with " +
                                 std::to_string(file_format->channels) + " channel(s); the stream is " +
                                 std::to_string(format.sample_rate_hz) + " Hz with " + std::to_string(format.channels));
    }
    auto opened = sim::audio::SoundFileSource::open(options.input, format, &error);
    // Remembered before ownership moves to source, because the truncation figures exist only on
    // the file type. The pointer stays valid as long as source does, which is to the end of the
    // function.
    file = opened.get();
    source = std::move(opened);
    // No limit: the largest count leaves the end of the file to stop the reading.
    if (!options.seconds_given) frames = UINT64_MAX;
  } else {
    source = std::make_unique<sim::audio::TestSignal>(format, frames);
  }
  // A file that failed to open leaves source null, which skips creating the output and lands in
  // the same error path with the open's message still in error.
  std::unique_ptr<sim::audio::PcmSink> output = source ? CreateOutput(options.output, format, &error) : nullptr;
  if (!output) {
    stream.finish();
    return fail(kBadInput, error);
  }
  result->output = options.output;
  sim::audio::SnrMeter meter(format.channels, kCodecDelaySearchFrames);
  std::mutex meter_lock;
  ProgrammeSource programme(*source, frames, meter, meter_lock);
  bool written = true;
  const bool played = stream.play(
      *config, programme,
      [&](std::span<const int16_t> pcm) {
        // The write stands on the left of && so that it is carried out even after an earlier one
        // failed. With the operands swapped, the first failure would stop all later writes.
        written = output->write(pcm) && written;
        // The file write above needs no lock; only the meter is shared with the thread that reads
        // the programme.
        std::lock_guard<std::mutex> guard(meter_lock);
        meter.push_output(pcm);
      },
      result);
  clock.end("streaming");
  // Has to come before the counters and the meter are read below. Its result is kept until the
  // end, so a failed finish still lets the summary and the verdict be printed.
  const bool clean = stream.finish();
  // Closing can fail as well, for instance when the last data cannot be written, and that counts
  // as a failed write. The frame count is taken after it.
  written = output->close() && written;
  result->output_frames = output->frames_written();
  result->input_frames = programme.frames_read();
  if (file && file->truncated()) {
    result->input_truncated = true;
    result->input_promised_frames = file->promised_frames();
  }
  result->snr = meter.finish();
  clock.end("finish");
  if (!played) return kFailed;
  if (!written) return fail(kBadInput, options.output + ": write failed");
  // Reached when the length rounds down to 0 frames or the file is empty. Leaving here keeps a run
  // without audio from being judged as a session that worked.
  if (result->input_frames == 0) {
    return fail(kBadInput, options.input.empty() ? "--seconds gives less than a frame" : options.input + ": no audio");
  }
  result->audio_seconds = static_cast<double>(result->input_frames) / format.sample_rate_hz;
  result->wall_seconds = clock.total();
  if (options.print_summary) PrintSummary(options, *result, format.sample_rate_hz);
  if (result->input_truncated) {
    std::fprintf(stderr, "cvnsim play: %s is truncated: played the %s it holds\n", options.input.c_str(),
                 Seconds(result->input_frames, format.sample_rate_hz).c_str());
  }
  // Worked out before clean is looked at, so its reason reaches stderr even when the failed finish
  // alone would decide the exit code.
  const int verdict = Verdict(options, *result);
  return clean ? verdict : kFailed;
}

// The verb's entry point. A parse error sends the message and the usage to stderr, while requested
// help goes to stdout with the fault options added.
int RunPlay(int argc, char** argv) {
  PlayOptions options;
  bool help = false;
  std::string error;
  if (!ParsePlayArguments(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "cvnsim play: %s\n%s", error.c_str(), kPlayHelp);
    return kBadInput;
  }
  if (help) {
    std::printf("%s\nFault options\n%s", kPlayHelp, kFaultOptionsHelp);
    return kPassed;
  }
  PlayResult result;
  return Play(options, &result);
}

}  // namespace cvnsim
