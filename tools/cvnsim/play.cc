#include "tools/cvnsim/play.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "driver/a2dp/a2dp_context.h"
#include "driver/core/a2dp_device.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/audio/sbc_config.h"
#include "tools/cvnsim/play_stream.h"
#include "tools/cvnsim/remotes.h"
#include "tools/cvnsim/sink_tap.h"
#include "tools/cvnsim/verbs.h"

namespace cvnsim {

const char* const kPlayHelp = R"(usage: cvnsim play --to pc|headset [--input FILE] [--output FILE] [--seconds N]
                   [--setting NAME=VALUE]... [--capture FILE] [--trace MODULES:LEVEL]
                   [--verbose]

Connects as cvnsim connect does and streams audio through the session:
  --to pc       a virtual phone connects to the PC and streams to it; the PC
                decodes into its SinkStream, and that PCM is the output
  --to headset  the PC connects to a virtual headset; a render stand-in hands
                the PC 10 ms of PCM at a time, the headset decodes it
Ends with a summary: the negotiated configuration, packets and frames sent and
received, frames dropped and why, the SNR of the output against the input
(aligned for the codec delay) and the run's speed against real time.

  --input FILE           a sound file libsndfile reads; its rate and channel
                         count must be the negotiated ones (nothing resamples)
                         (default: the built-in test signal)
  --output FILE          what the receiving side decoded, WAV (FLAC for .flac);
                         its folder is made (default out/pc.wav, out/headset.wav)
  --seconds N            length of the test signal, or the most of the input
                         file to play (default 10 for the test signal)
  --setting NAME=VALUE   a driver setting (registry DWORD), e.g. MaxBitpool=53;
                         names and values as the script's setting line takes them
  --capture FILE         write the HCI capture (btsnoop, H4) to FILE
  --trace MODULES:LEVEL  driver traces to stderr, e.g. a2dp:verbose
  --verbose              print the signalling steps as the remote saw them

Exits 0 when the stream reached streaming and the SNR is at least 30 dB, 1
when it did not stream or the SNR is lower, 2 on bad arguments or input.
)";

namespace {

constexpr int kPassed = 0, kFailed = 1, kBadInput = 2;
// Longest programme played: a few minutes of stereo PCM stay in memory.
constexpr double kMaxSeconds = 3600;
// The receiver decodes from the stream's first frame, so only the SBC filter
// banks' delay (73 frames with 8 subbands, less with 4) separates output and
// input. A narrow search keeps a pure tone from aligning a period off.
constexpr int64_t kCodecDelaySearchFrames = 100;

bool ParseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != 0 || !(v > 0) || v > kMaxSeconds) return false;
  *seconds = v;
  return true;
}

// The input file as it is, cut to --seconds when given.
bool LoadInputFile(const PlayOptions& options, sim::audio::PcmBuffer* pcm, std::string* error) {
  auto file = sim::audio::read_sound_file(options.input, error);
  if (!file) return false;
  *pcm = std::move(*file);
  if (options.seconds_given) {
    const auto frames = static_cast<size_t>(options.seconds * pcm->format.sample_rate_hz);
    if (frames < pcm->frames()) pcm->samples.resize(frames * static_cast<size_t>(pcm->format.channels));
  }
  if (pcm->frames() == 0) {
    *error = options.input + ": no audio";
    return false;
  }
  return true;
}

// The programme repeats sample for sample, so one cycle is computed and tiled.
sim::audio::PcmBuffer MakeTestSignal(sim::audio::PcmFormat format, double seconds) {
  const auto channels = static_cast<size_t>(format.channels);
  const auto frames = static_cast<size_t>(seconds * format.sample_rate_hz);
  sim::audio::TestSignal signal(format, frames);
  sim::audio::PcmBuffer pcm{format, std::vector<int16_t>(frames * channels)};
  const size_t cycle = std::min<size_t>(frames, static_cast<size_t>(signal.cycle_frames())) * channels;
  signal.read(std::span<int16_t>(pcm.samples.data(), cycle));
  for (size_t at = cycle; at < pcm.samples.size(); at += cycle) {
    std::copy_n(pcm.samples.begin(), std::min(cycle, pcm.samples.size() - at), pcm.samples.begin() + at);
  }
  return pcm;
}

bool WriteOutput(const std::string& path, const sim::audio::PcmBuffer& pcm, std::string* error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) {
    *error = parent.string() + ": " + ec.message();
    return false;
  }
  return sim::audio::write_sound_file(path, pcm, error);
}

void PrintSummary(const PlayOptions& options, const PlayResult& r) {
  std::printf("configuration: %s, sent at bitpool %d\n", r.configuration.c_str(), r.bitpool);
  // The PC's driver keeps no packet count; the radio delivers what the phone sent.
  std::printf("packets: %llu sent, %llu %s\n", static_cast<unsigned long long>(r.packets_sent),
              static_cast<unsigned long long>(r.packets_received),
              options.to_pc ? "delivered to the PC by the radio" : "received");
  std::printf("frames: %llu sent, %llu received, %llu dropped\n", static_cast<unsigned long long>(r.frames_sent),
              static_cast<unsigned long long>(r.frames_received), static_cast<unsigned long long>(r.frames_dropped));
  for (const std::string& d : r.drops) std::printf("  dropped: %s\n", d.c_str());
  if (r.snr.ok) {
    std::printf("SNR: %.1f dB over %llu frames, output delayed by %lld frames\n", r.snr.snr_db,
                static_cast<unsigned long long>(r.snr.compared_frames), static_cast<long long>(r.snr.delay_frames));
  } else {
    std::printf("SNR: nothing to compare\n");
  }
  std::printf("output: %s (%s)\n", r.output.c_str(),
              options.to_pc ? "what the PC received" : "what the headset received");
  std::printf("speed: %.2f s of audio in %.3f s: %.0fx real time (", r.audio_seconds, r.wall_seconds,
              r.wall_seconds > 0 ? r.audio_seconds / r.wall_seconds : 0.0);
  for (size_t i = 0; i < r.phases.size(); ++i) {
    std::printf("%s%s %.3f s", i ? ", " : "", r.phases[i].first.c_str(), r.phases[i].second);
  }
  std::printf(")\n");
}

}  // namespace

bool ParsePlayArguments(int argc, char** argv, PlayOptions* options, bool* help, std::string* error) {
  *help = false;
  std::vector<std::string> rest;
  if (!ParseCommonOptions(argc, argv, 2, &options->common, &rest, error)) return false;
  std::string to;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    }
    const bool takes_value = a == "--to" || a == "--input" || a == "--output" || a == "--seconds";
    if (!takes_value) {
      *error = "unexpected argument " + a;
      return false;
    }
    if (i + 1 >= rest.size()) {
      *error = a + " needs a value";
      return false;
    }
    const std::string& v = rest[++i];
    if (a == "--to") {
      to = v;
    } else if (a == "--input") {
      options->input = v;
    } else if (a == "--output") {
      options->output = v;
    } else if (!ParseSeconds(v.c_str(), &options->seconds)) {
      *error = "--seconds wants a number of seconds above 0, at most 3600: " + v;
      return false;
    } else {
      options->seconds_given = true;
    }
  }
  if (to != "pc" && to != "headset") {
    *error = "--to pc|headset is needed";
    return false;
  }
  options->to_pc = to == "pc";
  if (options->output.empty()) options->output = options->to_pc ? "out/pc.wav" : "out/headset.wav";
  return true;
}

// Wall time of the steps of a run, for the summary.
class PhaseClock {
 public:
  explicit PhaseClock(PlayResult* result) : result_(result) {}
  void end(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    result_->phases.emplace_back(phase, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  double total() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  PlayResult* result_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

int Play(const PlayOptions& options, PlayResult* result) {
  PhaseClock clock(result);
  std::string error;
  sim::audio::PcmBuffer input;
  if (!options.input.empty() && !LoadInputFile(options, &input, &error)) {
    std::fprintf(stderr, "cvnsim play: %s\n", error.c_str());
    return kBadInput;
  }
  PlayStream stream(options);
  if (!stream.prepare(&error)) {
    std::fprintf(stderr, "cvnsim play: %s\n", error.c_str());
    return kBadInput;
  }
  int code = kPassed;
  const std::optional<sim::audio::SbcConfig> config = stream.connect(result);
  clock.end("connect");
  if (!config) {
    std::fprintf(stderr, "cvnsim play: the stream did not reach streaming\n");
    code = kFailed;
  } else {
    const sim::audio::PcmFormat format{config->sample_rate_hz(), config->channels()};
    if (options.input.empty()) {
      input = MakeTestSignal(format, options.seconds);
      clock.end("test signal");
    } else if (!(input.format == format)) {
      std::fprintf(stderr, "cvnsim play: %s is %d Hz with %d channel(s); the stream is %d Hz with %d\n",
                   options.input.c_str(), input.format.sample_rate_hz, input.format.channels, format.sample_rate_hz,
                   format.channels);
      code = kBadInput;
    }
    if (code == kPassed) code = stream.play(*config, input, result) ? kPassed : kFailed;
  }
  stream.finish();
  clock.end("streaming");
  if (!result->streaming || code == kBadInput) return code;

  sim::audio::PcmBuffer output{input.format, stream.take_output()};
  result->output = options.output;
  if (!WriteOutput(options.output, output, &error)) {
    std::fprintf(stderr, "cvnsim play: %s\n", error.c_str());
    return kBadInput;
  }
  clock.end("output file");
  result->snr = sim::audio::snr_db(input.samples, output.samples, input.format.channels, kCodecDelaySearchFrames);
  clock.end("SNR");
  result->audio_seconds = static_cast<double>(input.frames()) / input.format.sample_rate_hz;
  result->wall_seconds = clock.total();
  if (options.print_summary) PrintSummary(options, *result);
  if (!result->snr.ok || result->snr.snr_db < kPlaySnrFloorDb) {
    std::fprintf(stderr, "cvnsim play: SNR under %.0f dB\n", kPlaySnrFloorDb);
    code = kFailed;
  }
  return code;
}

int RunPlay(int argc, char** argv) {
  PlayOptions options;
  bool help = false;
  std::string error;
  if (!ParsePlayArguments(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "cvnsim play: %s\n%s", error.c_str(), kPlayHelp);
    return kBadInput;
  }
  if (help) {
    std::fputs(kPlayHelp, stdout);
    return kPassed;
  }
  PlayResult result;
  return Play(options, &result);
}

}  // namespace cvnsim
