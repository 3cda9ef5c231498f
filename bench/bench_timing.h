// Paired timing: the system's path and the raw codec on the same data, taken
// in turn inside every iteration so both see the same machine state.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

class PairedTimer {
 public:
  template <typename F>
  static double Seconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // One iteration: the order alternates so neither side always runs warm.
  template <typename Path, typename Raw>
  void Iterate(benchmark::State& state, Path&& path, Raw&& raw) {
    double p, r;
    if (odd_) {
      r = Seconds(raw);
      p = Seconds(path);
    } else {
      p = Seconds(path);
      r = Seconds(raw);
    }
    odd_ = !odd_;
    path_ += p;
    raw_ += r;
    state.SetIterationTime(p);
  }

  // Reported time is the path's; the counters carry both and their ratio.
  void Report(benchmark::State& state, double frames_per_iteration, double target) const {
    const double frames = frames_per_iteration * static_cast<double>(state.iterations());
    state.counters["path_ns_per_frame"] = path_ * 1e9 / frames;
    state.counters["raw_ns_per_frame"] = raw_ * 1e9 / frames;
    state.counters["ratio"] = raw_ > 0 ? path_ / raw_ : 0;
    state.counters["target"] = target;
  }

 private:
  bool odd_ = false;
  double path_ = 0;
  double raw_ = 0;
};

}  // namespace bench
