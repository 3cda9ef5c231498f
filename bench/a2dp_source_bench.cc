// Source: render-stream PCM through A2dpSourcePcmIntake (cut, encode into the
// packet, send) against sbc_encode of the same PCM alone. The PC is the
// driver the OS loaded, streaming to a virtual headset it connected to at
// start; each packet goes out through the PC's host stack, which copies it,
// and the radio carries it to the headset between iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/bench_timing.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/a2dp/a2dp_media.h"
#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/world.h"
#include "tests/support/sbc_media.h"
#include "tools/cvnsim/pc_view.h"

namespace {

using sbc_media::Bytes;

constexpr size_t kRenderPacket = 441 * 4;  // 10 ms of 44.1 kHz 16-bit stereo
// 441 frames of 512 octets are exactly 128 render packets.
constexpr size_t kPcmOctets = 441 * 512;
constexpr size_t kCyclicBuffer = 16384;
constexpr double kTarget = 1.05;
constexpr uint64_t kHeadset = 0x0025DB112233ull;

// The PC streaming to a headset that takes packets of `mtu` octets.
struct Pc {
  explicit Pc(uint16_t mtu) : world(sim::world::Options{false, {{"AutoConnect", 1}}, "", 0}) {
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Headset";
    id.class_of_device = 0x240404;
    id.offers_audio_sink = true;
    id.receive_mtu = mtu;
    auto profile = sim::avdtp::HeadsetProfile();
    profile.mtu = mtu;
    headset = std::make_unique<sim::AvdtpRemote>(id, profile);
    world.add_remote(headset.get());
    world.pair(kHeadset);
    const bool streaming = platform::run_until(
        [&] {
          return cvnsim::RoleState(world, kHeadset, A2DP_ROLE_SOURCE) == A2DP_STATE_STREAMING &&
                 headset->peer().stream_state() == sim::avdtp::StreamState::kStreaming;
        },
        platform::seconds(30));
    source = cvnsim::RoleContext(world, kHeadset, A2DP_ROLE_SOURCE);
    if (!streaming || source == nullptr || source->Codec == nullptr) {
      std::fprintf(stderr, "the PC did not stream to the headset\n");
      std::abort();
    }
    // The render stream runs, so the PC does not suspend for idleness.
    cvnsim::RenderRun(world, kHeadset);
  }
  ~Pc() {
    cvnsim::RenderStop(world, kHeadset);
    world.remove_remote(headset.get());
  }
  sim::world::World world;
  std::unique_ptr<sim::AvdtpRemote> headset;
  A2dpContext* source = nullptr;
};
constexpr size_t kPayloadHeader = 12;  // after RTP, without content protection

// Pieces as the render stream hands them: one per render packet, or two when
// the packet crosses the end of the cyclic buffer.
std::vector<size_t> Pieces(bool cyclic) {
  std::vector<size_t> sizes;
  size_t position = 0;
  for (size_t done = 0; done < kPcmOctets; done += kRenderPacket) {
    const size_t first = cyclic ? std::min(kRenderPacket, kCyclicBuffer - position) : kRenderPacket;
    sizes.push_back(first);
    if (first < kRenderPacket) sizes.push_back(kRenderPacket - first);
    position = (position + kRenderPacket) % kCyclicBuffer;
  }
  return sizes;
}

void BM_SourceIntakeAgainstEncode(benchmark::State& state) {
  const auto mtu = static_cast<USHORT>(state.range(0));
  const bool cyclic = state.range(1) != 0;
  const Bytes pcm = sbc_media::Tone(kPcmOctets, 2);
  const std::vector<size_t> pieces = Pieces(cyclic);

  Pc pc(mtu);
  uint64_t packets = 0, sent_frames = 0;
  pc.headset->peer().on_media = [&](std::span<const uint8_t> packet) {
    ++packets;
    // The payload header says how many frames the packet carries.
    if (packet.size() > kPayloadHeader) sent_frames += packet[kPayloadHeader] & 0x0F;
  };

  // The raw encoder takes the configuration the PC streams with (44.1 kHz
  // joint stereo, the bitpool its packet limit allows).
  const sbc_t& used = pc.source->Codec->Handle;
  const sbc_media::Config config{used.frequency, used.mode, used.blocks, used.subbands, used.allocation, used.bitpool};
  sbc_t encoder{};
  sbc_init(&encoder, 0);
  sbc_media::Apply(&encoder, config);
  const size_t codesize = sbc_get_codesize(&encoder);
  UCHAR out[1024];

  bench::PairedTimer timer;
  for (auto _ : state) {
    timer.Iterate(
        state,
        [&] {
          // On a system thread, as the render stream's position runs it.
          platform::call_on_platform_thread([&] {
            size_t offset = 0;
            for (size_t n : pieces) {
              A2dpSourcePcmIntake(pc.source, pcm.data() + offset, static_cast<ULONG>(n));
              offset += n;
            }
          });
        },
        [&] {
          ssize_t written = 0;
          for (size_t offset = 0; offset + codesize <= pcm.size(); offset += codesize) {
            benchmark::DoNotOptimize(sbc_encode(&encoder, pcm.data() + offset, codesize, out, sizeof(out), &written));
          }
          benchmark::ClobberMemory();
        });
    // The packets cross to the headset, outside the timed parts.
    platform::run_until_idle();
  }
  pc.headset->peer().on_media = nullptr;
  sbc_finish(&encoder);
  const double frames = static_cast<double>(kPcmOctets / codesize);
  // Every frame must have reached the headset, or the path did less work: 1.0
  // when it did (less by the few frames of the packet still filling at the end).
  state.counters["sent"] = static_cast<double>(sent_frames) / (frames * static_cast<double>(state.iterations()));
  state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["bitpool"] = config.bitpool;
  timer.Report(state, frames, kTarget);
}

BENCHMARK(BM_SourceIntakeAgainstEncode)
    ->ArgNames({"mtu", "cyclic"})
    ->Args({672, 0})
    ->Args({672, 1})
    ->Args({1021, 0})
    ->Args({1021, 1})
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
