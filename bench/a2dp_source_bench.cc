// Source: render-stream PCM through A2dpSourcePcmIntake (cut, encode into the
// packet, send) against sbc_encode of the same PCM alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/bench_timing.h"
#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_context.h"
#include "platform/kernel/status.h"
#include "tests/support/sbc_media.h"

namespace {

using sbc_media::Bytes;

constexpr size_t kRenderPacket = 441 * 4;  // 10 ms of 44.1 kHz 16-bit stereo
// 441 frames of 512 octets are exactly 128 render packets.
constexpr size_t kPcmOctets = 441 * 512;
constexpr size_t kCyclicBuffer = 16384;
constexpr double kTarget = 1.05;
constexpr size_t kPayloadHeader = 12;  // after RTP, without content protection
UCHAR g_send_buffer[1024];
size_t g_sent_frames = 0;

}  // namespace

// The asynchronous send copies the packet into its own buffer; the payload
// header says how many frames went.
NTSTATUS BthSend(PDEVICE_OBJECT, BthConnection*, const void* data, ULONG length, BOOLEAN) {
  std::memcpy(g_send_buffer, data, std::min<ULONG>(length, sizeof(g_send_buffer)));
  benchmark::DoNotOptimize(g_send_buffer);
  if (length > kPayloadHeader) g_sent_frames += g_send_buffer[kPayloadHeader] & 0x0F;
  return STATUS_PENDING;
}

namespace {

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
  const sbc_media::Config config = sbc_media::kHighQuality;
  const Bytes pcm = sbc_media::Tone(kPcmOctets, 2);
  const std::vector<size_t> pieces = Pieces(cyclic);

  sbc_media::ConfiguredContext source(config, false);
  BthConnection media{};
  media.ChannelHandle = &media;
  media.OutMtu = mtu;
  AvdtpContext avdtp{};
  avdtp.Media = &media;
  source.context()->Signalling = &avdtp;
  source.context()->PacketLimit = mtu;

  sbc_t encoder{};
  sbc_init(&encoder, 0);
  sbc_media::Apply(&encoder, config);
  const size_t codesize = sbc_get_codesize(&encoder);
  UCHAR out[1024];

  bench::PairedTimer timer;
  g_sent_frames = 0;
  for (auto _ : state) {
    timer.Iterate(
        state,
        [&] {
          size_t offset = 0;
          for (size_t n : pieces) {
            A2dpSourcePcmIntake(source.context(), pcm.data() + offset, static_cast<ULONG>(n));
            offset += n;
          }
        },
        [&] {
          ssize_t written = 0;
          for (size_t offset = 0; offset + codesize <= pcm.size(); offset += codesize) {
            benchmark::DoNotOptimize(sbc_encode(&encoder, pcm.data() + offset, codesize, out, sizeof(out), &written));
          }
          benchmark::ClobberMemory();
        });
  }
  sbc_finish(&encoder);
  const double frames = static_cast<double>(kPcmOctets / codesize);
  // Every frame must have been sent, or the path did less work: 1.0 when it
  // was (less by the few frames of the packet still filling at the end).
  state.counters["sent"] = static_cast<double>(g_sent_frames) / (frames * static_cast<double>(state.iterations()));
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
