// Pacing of the render stream on the real clock: the audio engine plays
// silence into the endpoint of a connected headset for a minute (the driver
// started with DoNotCreateDataFiles, so no PCM goes to the source path or the
// radio), and each notification's lateness against the ideal period is taken,
// with the drift of what the stream took against the wall clock at the end.
// The floor, in the same run: a bare periodic platform timer of the same
// period, its DPC's lateness against its own ideal times.
// RENDER_PACING_SECONDS shortens the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/portcls/audio_engine.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"

namespace {

constexpr uint64_t kHeadset = 0x0022D03E2B5Full;
constexpr int64_t kPeriodNs = platform::ms(10);

int Seconds() {
  const char* text = std::getenv("RENDER_PACING_SECONDS");
  const int s = text ? std::atoi(text) : 60;
  return s > 0 ? s : 60;
}

struct Spread {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
};

Spread SpreadOf(std::vector<int64_t> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median_ms = v[v.size() / 2] / 1e6;
  s.p99_ms = v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1e6;
  s.max_ms = v.back() / 1e6;
  return s;
}

// The bare timer: each expiry's lateness against start + k periods.
struct Floor {
  KTIMER timer;
  KDPC dpc;
  int64_t start_ns = 0;
  std::vector<int64_t> lateness;
  std::atomic<uint64_t> fired{0};
};

void FloorDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* f = static_cast<Floor*>(context);
  const uint64_t k = f->fired.fetch_add(1) + 1;
  f->lateness.push_back(platform::now_ns() - (f->start_ns + static_cast<int64_t>(k) * kPeriodNs));
}

Spread RunFloor(int seconds) {
  platform::reset_clock(platform::ClockMode::Real);
  auto f = std::make_unique<Floor>();
  f->lateness.reserve(static_cast<size_t>(seconds) * 100 + 16);
  KeInitializeTimerEx(&f->timer, NotificationTimer);
  KeInitializeDpc(&f->dpc, FloorDpc, f.get());
  ExSetTimerResolution(10000, TRUE);
  LARGE_INTEGER due;
  due.QuadPart = -kPeriodNs / 100;
  f->start_ns = platform::now_ns();
  KeSetTimerEx(&f->timer, due, static_cast<LONG>(kPeriodNs / platform::kNsPerMs), &f->dpc);
  platform::run_until([&] { return f->fired.load() >= static_cast<uint64_t>(seconds) * 100; },
                      platform::seconds(seconds + 5));
  KeCancelTimer(&f->timer);
  KeFlushQueuedDpcs();
  ExSetTimerResolution(0, FALSE);
  platform::run_until_idle();
  return SpreadOf(f->lateness);
}

struct RenderRun {
  Spread spread;
  double drift_packets = 0;
  uint64_t late = 0, early = 0, notifications = 0;
  bool ok = false;
};

RenderRun RunRender(int seconds) {
  RenderRun out;
  sim::world::World world(sim::world::Options{true, {}, "", platform::ms(1)});
  platform::registry::set_dword(platform::registry::kDriverServiceKey + u"\\Parameters", u"DoNotCreateDataFiles", 1);
  sim::RemoteIdentity id;
  id.address = kHeadset;
  id.name = "Headset";
  id.class_of_device = 0x240404;
  id.offers_audio_sink = true;
  auto headset = std::make_unique<sim::AvdtpRemote>(id, sim::avdtp::HeadsetProfile());
  world.add_remote(headset.get());
  world.pair(kHeadset);
  PDEVICE_OBJECT device = sim::world::NodeDevice(world, kHeadset, sim::world::Role::kSource);
  std::vector<platform::audio::Endpoint> endpoints;
  platform::run_until(
      [&] {
        endpoints = platform::audio::endpoints();
        return !endpoints.empty() && endpoints[0].device == device;
      },
      platform::seconds(10));
  std::unique_ptr<platform::audio::RenderStream> stream;
  if (!endpoints.empty() && NT_SUCCESS(platform::audio::RenderStream::open(endpoints[0], {}, &stream))) {
    const uint64_t frames = static_cast<uint64_t>(seconds) * stream->sample_rate();
    auto left = std::make_shared<std::atomic<uint64_t>>(frames);
    const ULONG channels = stream->channels();
    const int64_t start_ns = platform::now_ns();
    stream->start(
        [left, channels](std::span<int16_t> pcm) {
          const uint64_t want = std::min<uint64_t>(pcm.size() / channels, left->load());
          std::fill(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(want * channels), int16_t{0});
          left->fetch_sub(want);
          return static_cast<size_t>(want);
        },
        true);
    platform::run_until([&] { return stream->done(); }, platform::seconds(seconds + 10));
    const double wall_s = (platform::now_ns() - start_ns) / 1e9;
    const platform::audio::RenderStats& s = stream->stats();
    out.spread = SpreadOf(s.lateness_ns);
    // The stream's first packet is due two periods after RUN and the engine
    // waits one more after its last: what it took against what the wall clock gave.
    const double ideal = wall_s * stream->sample_rate() / stream->packet_frames() - 3;
    out.drift_packets = ideal - static_cast<double>(s.position_frames) / stream->packet_frames();
    out.late = s.late;
    out.early = s.early;
    out.notifications = s.notifications;
    out.ok = NT_SUCCESS(s.end_status);
  }
  stream.reset();
  world.remove_remote(headset.get());
  return out;
}

void BM_RenderPacingAgainstBareTimer(benchmark::State& state) {
  const int seconds = Seconds();
  for (auto _ : state) {
    const Spread floor = RunFloor(seconds);
    const RenderRun render = RunRender(seconds);
    state.counters["seconds"] = seconds;
    state.counters["median_ms"] = render.spread.median_ms;
    state.counters["p99_ms"] = render.spread.p99_ms;
    state.counters["max_ms"] = render.spread.max_ms;
    state.counters["drift_packets"] = render.drift_packets;
    state.counters["late"] = static_cast<double>(render.late);
    state.counters["early"] = static_cast<double>(render.early);
    state.counters["notifications"] = static_cast<double>(render.notifications);
    state.counters["floor_median_ms"] = floor.median_ms;
    state.counters["floor_p99_ms"] = floor.p99_ms;
    state.counters["floor_max_ms"] = floor.max_ms;
    state.counters["p99_ratio"] = floor.p99_ms > 0 ? render.spread.p99_ms / floor.p99_ms : 0;
    state.counters["target_p99_ms"] = 0.5;
    state.counters["target_drift_packets"] = 1;
    state.counters["ok"] = render.ok ? 1 : 0;
  }
}
BENCHMARK(BM_RenderPacingAgainstBareTimer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
