// Sink: media packets through A2dpSinkProcessAudio (cut, decode, hand to the
// SinkStream) against sbc_decode of the same frames alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/bench_timing.h"
#include "driver/a2dp/a2dp_media.h"
#include "driver/core/sink_stream.h"
#include "tests/support/sbc_media.h"

namespace {

using sbc_media::Bytes;

constexpr size_t kFrames = 860;  // about 10 s of 44.1 kHz audio
constexpr size_t kHeader = 13;   // RTP and the SBC payload header
constexpr double kTarget = 1.10;
UCHAR g_read_buffer[1024];
size_t g_delivered = 0;

}  // namespace

// A read is always pending: the PCM is copied into its buffer.
void SinkStreamDeliver(const void* pcm, ULONG length) {
  std::memcpy(g_read_buffer, pcm, std::min<ULONG>(length, sizeof(g_read_buffer)));
  benchmark::DoNotOptimize(g_read_buffer);
  g_delivered++;
}

namespace {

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

  bench::PairedTimer timer;
  g_delivered = 0;
  for (auto _ : state) {
    timer.Iterate(
        state,
        [&] {
          for (const Bytes& p : packets) A2dpSinkProcessAudio(sink.context(), p.data(), static_cast<ULONG>(p.size()));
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
  }
  sbc_finish(&decoder);
  state.counters["frames_per_packet"] = static_cast<double>(per_packet);
  // Every frame must have reached the SinkStream, or the path did less work:
  // 1.0 when it did.
  state.counters["delivered"] =
      static_cast<double>(g_delivered) / static_cast<double>(state.iterations() * frames.size());
  timer.Report(state, static_cast<double>(frames.size()), kTarget);
}

BENCHMARK(BM_SinkPacketsAgainstDecode)->ArgName("mtu")->Arg(672)->Arg(1021)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
