// End to end: `cvnsim play --seconds 60` as a user runs it (a process of its
// own: connect, the remote's codec, the radio, the driver's media path, to
// the PC the audio service's reader and ring and the speakers, the output
// file and the SNR), in each direction (to the PC also without the service,
// the driver's PCM read by the tool, to show what the service adds), on the CPUs this benchmark may
// use and pinned to the first of them, against the codec's own limit measured
// in the same run: libsbc encoding and decoding the same 60 s of audio, frame
// by frame, with the session's configuration and bitpool. Rounds alternate
// the session and the codec; the figures are the medians of the rounds.
#include <benchmark/benchmark.h>
#include <sbc/sbc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/cvnsim_process.h"
#include "sim/audio/pcm.h"
#include "sim/audio/sbc_config.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kRounds = 5;
// The session at three quarters of the codec's speed or better.
constexpr double kTarget = 1.33;

// The configuration the summary names: "44.1 kHz joint stereo, 16 blocks, 8
// subbands, loudness, bitpool 2..53".
std::optional<sim::audio::SbcConfig> ConfigNamed(const std::string& text) {
  using namespace sim::audio;
  for (int f = 0; f < 4; ++f) {
    for (int m = 0; m < 4; ++m) {
      for (int blocks : {4, 8, 12, 16}) {
        for (int subbands : {4, 8}) {
          for (int a = 0; a < 2; ++a) {
            SbcConfig c;
            c.frequency = static_cast<SbcFrequency>(f);
            c.mode = static_cast<SbcChannelMode>(m);
            c.blocks = blocks;
            c.subbands = subbands;
            c.allocation = static_cast<SbcAllocation>(a);
            const std::string name = c.describe();
            const std::string shape = name.substr(0, name.find(", bitpool"));
            if (text.starts_with(shape)) return c;
          }
        }
      }
    }
  }
  return std::nullopt;
}

// libsbc alone: every frame of `pcm` encoded and at once decoded, as the two
// ends of a session do it; the CPU seconds it took on `cpus`.
double CodecCpuSeconds(const sim::audio::SbcConfig& config, int bitpool, const std::vector<int16_t>& pcm,
                       const cpu_set_t& cpus) {
  const cpu_set_t before = bench::Allowed();
  sched_setaffinity(0, sizeof(cpus), &cpus);
  sbc_t encoder{}, decoder{};
  sbc_init(&encoder, 0);
  sbc_init(&decoder, 0);
  static constexpr uint8_t kFrequency[] = {SBC_FREQ_16000, SBC_FREQ_32000, SBC_FREQ_44100, SBC_FREQ_48000};
  static constexpr uint8_t kMode[] = {SBC_MODE_MONO, SBC_MODE_DUAL_CHANNEL, SBC_MODE_STEREO, SBC_MODE_JOINT_STEREO};
  encoder.frequency = kFrequency[static_cast<int>(config.frequency)];
  encoder.mode = kMode[static_cast<int>(config.mode)];
  encoder.blocks = static_cast<uint8_t>(config.blocks / 4 - 1);
  encoder.subbands = config.subbands == 8 ? SBC_SB_8 : SBC_SB_4;
  encoder.allocation = config.allocation == sim::audio::SbcAllocation::kSnr ? SBC_AM_SNR : SBC_AM_LOUDNESS;
  encoder.bitpool = static_cast<uint8_t>(bitpool);
  const size_t codesize = sbc_get_codesize(&encoder);
  const auto* in = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t bytes = pcm.size() * sizeof(int16_t);
  uint8_t frame[512], out[512];
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (size_t at = 0; at + codesize <= bytes; at += codesize) {
    ssize_t written = 0;
    sbc_encode(&encoder, in + at, codesize, frame, sizeof(frame), &written);
    size_t decoded = 0;
    sbc_decode(&decoder, frame, static_cast<size_t>(written), out, sizeof(out), &decoded);
    benchmark::DoNotOptimize(out);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  sbc_finish(&encoder);
  sbc_finish(&decoder);
  sched_setaffinity(0, sizeof(before), &before);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SessionAgainstCodec(benchmark::State& state) {
  const bool to_pc = state.range(0) != 0;
  const bool pinned = state.range(1) != 0;
  const bool without_service = to_pc && state.range(2) == 0;
  const cpu_set_t allowed = bench::Allowed();
  const cpu_set_t cpus = pinned ? bench::FirstOf(allowed) : allowed;
  const std::string output =
      (std::filesystem::temp_directory_path() / ("bench_play_" + std::to_string(getpid()) + ".wav")).string();
  std::vector<double> ratios, cpu_ratios, walls, codecs, session_cpus, voluntary, involuntary;
  for (auto _ : state) {
    // A first run, not counted, names the configuration and warms the caches.
    const bench::Session first = bench::RunSession(to_pc, kSeconds, cpus, output, without_service);
    const std::optional<sim::audio::SbcConfig> config = ConfigNamed(first.configuration);
    if (!first.ok || !config) {
      state.SkipWithError("cvnsim play did not run, or named no configuration");
      break;
    }
    const sim::audio::PcmFormat format{config->sample_rate_hz(), config->channels()};
    const auto frames = static_cast<uint64_t>(kSeconds) * static_cast<uint64_t>(format.sample_rate_hz);
    std::vector<int16_t> pcm(frames * static_cast<size_t>(format.channels));
    sim::audio::TestSignal(format, frames).read(pcm);
    for (int round = 0; round < kRounds; ++round) {
      bench::Session s;
      double codec = 0;
      if (round % 2 == 0) {
        s = bench::RunSession(to_pc, kSeconds, cpus, output, without_service);
        codec = CodecCpuSeconds(*config, first.bitpool, pcm, cpus);
      } else {
        codec = CodecCpuSeconds(*config, first.bitpool, pcm, cpus);
        s = bench::RunSession(to_pc, kSeconds, cpus, output, without_service);
      }
      if (!s.ok) {
        state.SkipWithError("cvnsim play failed");
        break;
      }
      ratios.push_back(s.wall_s / codec);
      cpu_ratios.push_back(s.cpu_s / codec);
      walls.push_back(s.wall_s);
      codecs.push_back(codec);
      session_cpus.push_back(s.cpu_s);
      voluntary.push_back(static_cast<double>(s.voluntary) / static_cast<double>(s.packets));
      involuntary.push_back(static_cast<double>(s.involuntary) / static_cast<double>(s.packets));
    }
    state.SetIterationTime(Median(walls));
  }
  std::filesystem::remove(output);
  if (ratios.empty()) return;
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["target"] = kTarget;
  // The session's own CPU time against the codec's: what other tasks on a
  // shared machine take from its wall time does not count in it.
  state.counters["cpu_ratio"] = Median(cpu_ratios);
  state.counters["session_s"] = Median(walls);
  state.counters["session_cpu_s"] = Median(session_cpus);
  state.counters["codec_cpu_s"] = Median(codecs);
  state.counters["vcsw_per_packet"] = Median(voluntary);
  state.counters["ivcsw_per_packet"] = Median(involuntary);
  state.counters["cpus"] = CPU_COUNT(&cpus);
  state.counters["x_real_time"] = kSeconds / Median(walls);
  state.SetLabel(std::string(!to_pc ? "PC to headset" : without_service ? "phone to PC's SinkStream" : "phone to PC's speakers") +
                 (pinned ? ", pinned" : ", unpinned"));
}

}  // namespace

BENCHMARK(BM_SessionAgainstCodec)
    ->ArgNames({"to_pc", "pinned", "service"})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
