// Constant memory: `cvnsim play` of 60 s and of an hour in each direction,
// each a process of its own; the largest resident size the kernel saw. The
// hour's is the minute's: input, output and the SNR stream through buffers
// of fixed size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/cvnsim_process.h"

namespace {

void BM_SessionMemory(benchmark::State& state) {
  const bool to_pc = state.range(0) != 0;
  const int seconds = static_cast<int>(state.range(1));
  const std::string output =
      (std::filesystem::temp_directory_path() / ("bench_memory_" + std::to_string(getpid()) + ".wav")).string();
  bench::Session s;
  for (auto _ : state) {
    s = bench::RunSession(to_pc, seconds, bench::Allowed(), output);
    if (!s.ok) {
      state.SkipWithError("cvnsim play failed");
      break;
    }
    state.SetIterationTime(s.wall_s);
  }
  std::filesystem::remove(output);
  state.counters["max_rss_mb"] = static_cast<double>(s.max_rss_kb) / 1024;
  state.counters["packets"] = static_cast<double>(s.packets);
  state.counters["x_real_time"] = s.wall_s > 0 ? seconds / s.wall_s : 0;
  state.SetLabel(std::string(to_pc ? "phone to PC, " : "PC to headset, ") + std::to_string(seconds) + " s");
}

}  // namespace

BENCHMARK(BM_SessionMemory)
    ->ArgNames({"to_pc", "seconds"})
    ->Args({1, 60})
    ->Args({1, 3600})
    ->Args({0, 60})
    ->Args({0, 3600})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
