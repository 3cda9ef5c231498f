// Sink: media packets through A2dpSinkProcessAudio (cut, decode, hand to the
// SinkStream) against sbc_decode of the same frames alone. The SinkStream is
// the control device's of the driver the OS loaded on a phone's node, with
// a read pending for every frame (user mode reads as the audio service does,
// with its reads issued again between iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/bench_timing.h"
#include "driver/a2dp/a2dp_media.h"
#include "platform/kernel/clock.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "tests/support/sbc_media.h"

namespace {

using sbc_media::Bytes;

constexpr size_t kFrames = 860;  // about 10 s of 44.1 kHz audio
constexpr size_t kHeader = 13;   // RTP and the SBC payload header
constexpr double kTarget = 1.10;

// The PC with its control device, and a read pending for each frame.
struct Pc {
  Pc() : world(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0}) {
    sim::RemoteIdentity id;
    id.address = 0x5C5181A1B2C3ull;
    id.name = "Phone";
    id.class_of_device = 0x5A020C;
    id.offers_audio_source = true;
    phone = std::make_unique<sim::ScriptedRemote>(id);
    world.add_remote(phone.get());
    world.pair(id.address);
    reader = std::make_unique<sim::user::SinkStreamReader>(kFrames, 1024);
    if (reader->start() != 0) {
      std::fprintf(stderr, "SinkStream not opened\n");
      std::abort();
    }
  }
  ~Pc() {
    reader.reset();
    world.remove_remote(phone.get());
  }
  sim::world::World world;
  std::unique_ptr<sim::ScriptedRemote> phone;
  std::unique_ptr<sim::user::SinkStreamReader> reader;
};

void BM_SinkPacketsAgainstDecode(benchmark::State& state) {
  const auto mtu = static_cast<size_t>(state.range(0));
  const sbc_media::Config config = sbc_media::kHighQuality;
  sbc_media::Codec remote(config);
  const std::vector<Bytes> frames = remote.Encode(sbc_media::Tone(remote.codesize() * kFrames, 2));
  const size_t frame_length = frames[0].size();
  const size_t per_packet = (mtu - kHeader) / frame_length;
  std::vector<Bytes> packets;
  for (size_t i = 0; i < frames.size(); i += per_packet) {
    const size_t n = std::min(per_packet, frames.size() - i);
    packets.push_back(sbc_media::MediaPacket(
        {.sequence = static_cast<USHORT>(packets.size()), .payload_header = static_cast<UCHAR>(n)},
        {frames.begin() + i, frames.begin() + i + n}));
  }

  sbc_media::ConfiguredContext sink(config, false);
  sbc_t decoder{};
  sbc_init(&decoder, 0);
  sbc_media::Apply(&decoder, config);
  UCHAR pcm[512];

  Pc pc;
  bench::PairedTimer timer;
  uint64_t delivered = 0;
  for (auto _ : state) {
    timer.Iterate(
        state,
        [&] {
          // On a system thread, as the receive path runs it.
          platform::call_on_platform_thread([&] {
            for (const Bytes& p : packets) {
              A2dpSinkProcessAudio(sink.context(), p.data(), static_cast<ULONG>(p.size()));
            }
          });
        },
        [&] {
          // The same frames where the path finds them: back to back in the packets.
          for (const Bytes& p : packets) {
            for (size_t at = kHeader; at + frame_length <= p.size(); at += frame_length) {
              benchmark::DoNotOptimize(sbc_decode(&decoder, p.data() + at, frame_length, pcm, sizeof(pcm), nullptr));
            }
          }
          benchmark::ClobberMemory();
        });
    // The reads are issued again, outside the timed parts.
    platform::run_until_idle();
    delivered += pc.reader->take_lengths().size();
    pc.reader->take_pcm();
  }
  sbc_finish(&decoder);
  state.counters["frames_per_packet"] = static_cast<double>(per_packet);
  // Every frame must have reached a SinkStream read, or the path did less
  // work: 1.0 when it did.
  state.counters["delivered"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations() * frames.size());
  timer.Report(state, static_cast<double>(frames.size()), kTarget);
}

BENCHMARK(BM_SinkPacketsAgainstDecode)->ArgName("mtu")->Arg(672)->Arg(1021)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
