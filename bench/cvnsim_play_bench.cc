// End to end: cvnsim play of 60 s of the test signal in each direction
// (connect, packets over the virtual radio, the driver's media path, the
// remote's codec, output file and SNR) against libsbc encoding and decoding
// the same audio alone. Reports the run's speed as a multiple of real time.
#include <benchmark/benchmark.h>
#include <sbc/sbc.h>

#include <filesystem>
#include <vector>

#include "bench/bench_timing.h"
#include "sim/audio/pcm.h"
#include "tools/cvnsim/play.h"

namespace {

constexpr double kSeconds = 60;
constexpr int kRate = 44100;
// The whole run against the two codec passes it cannot avoid.
constexpr double kTarget = 2.0;

const std::vector<int16_t>& Programme() {
  static const std::vector<int16_t> pcm = [] {
    const auto frames = static_cast<uint64_t>(kSeconds * kRate);
    sim::audio::TestSignal signal({kRate, 2}, frames);
    std::vector<int16_t> samples(frames * 2);
    signal.read(samples);
    return samples;
  }();
  return pcm;
}

// 44.1 kHz joint stereo, 16 blocks, 8 subbands, as both remotes agree it.
void EncodeAndDecode(const std::vector<int16_t>& pcm, int bitpool) {
  sbc_t encoder{}, decoder{};
  sbc_init(&encoder, 0);
  sbc_init(&decoder, 0);
  encoder.frequency = SBC_FREQ_44100;
  encoder.mode = SBC_MODE_JOINT_STEREO;
  encoder.blocks = SBC_BLK_16;
  encoder.subbands = SBC_SB_8;
  encoder.allocation = SBC_AM_LOUDNESS;
  encoder.bitpool = static_cast<uint8_t>(bitpool);
  const size_t codesize = sbc_get_codesize(&encoder);
  const auto* in = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t bytes = pcm.size() * sizeof(int16_t);
  uint8_t frame[512], out[512];
  for (size_t at = 0; at + codesize <= bytes; at += codesize) {
    ssize_t written = 0;
    sbc_encode(&encoder, in + at, codesize, frame, sizeof frame, &written);
    size_t decoded = 0;
    sbc_decode(&decoder, frame, static_cast<size_t>(written), out, sizeof out, &decoded);
    benchmark::DoNotOptimize(out);
  }
  sbc_finish(&encoder);
  sbc_finish(&decoder);
}

void BM_PlayAgainstCodec(benchmark::State& state) {
  const bool to_pc = state.range(0) != 0;
  const std::vector<int16_t>& pcm = Programme();
  const auto output = std::filesystem::temp_directory_path() / (to_pc ? "bench_play_pc.wav" : "bench_play_hs.wav");
  cvnsim::PlayOptions options;
  options.to_pc = to_pc;
  options.seconds = kSeconds;
  options.output = output.string();
  options.print_summary = false;
  bench::PairedTimer timer;
  double snr = 0;
  int bitpool = 0;
  for (auto _ : state) {
    timer.Iterate(
        state,
        [&] {
          cvnsim::PlayResult result;
          if (cvnsim::Play(options, &result) != 0) state.SkipWithError("play failed");
          snr = result.snr.snr_db;
          bitpool = result.bitpool;
        },
        [&] { EncodeAndDecode(pcm, bitpool ? bitpool : 53); });
  }
  std::filesystem::remove(output);
  timer.Report(state, kSeconds * kRate, kTarget);
  const double wall = state.iterations() ? state.counters["path_ns_per_frame"] * kSeconds * kRate / 1e9 : 0;
  state.counters["x_real_time"] = wall > 0 ? kSeconds / wall : 0;
  state.counters["snr_db"] = snr;
  state.SetLabel(to_pc ? "phone to PC, 60 s" : "PC to headset, 60 s");
}

}  // namespace

BENCHMARK(BM_PlayAgainstCodec)
    ->ArgName("to_pc")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
