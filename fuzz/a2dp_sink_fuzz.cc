// Media packets from a remote source into the sink media path, under a codec
// configured as a stream's SetConfiguration leaves it. Every block of PCM
// must come from a whole frame inside the packet, and no pool block may be
// left behind.
//
// Input: one octet of stream shape (bits 1..0 mode, 3..2 blocks, 4 subbands,
// 5 content protection, 7..6 frequency), one octet of bitpool, then packets
// as [length, two octets little-endian, at most 1024][bytes].
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "driver/a2dp/a2dp_media.h"
#include "driver/core/sink_stream.h"
#include "platform/kernel/pool.h"
#include "tests/support/sbc_media.h"

namespace {
constexpr size_t kMaxPacket = 1024;  // the transport's receive buffer
constexpr ULONG kMaxPcm = 8 * 16 * 2 * 2;
ULONG g_blocks = 0;
ULONG g_checksum = 0;
}  // namespace

void SinkStreamDeliver(const void* pcm, ULONG length) {
  if (length == 0 || length > kMaxPcm) std::abort();
  // Touch every octet so that a block reaching past its buffer is caught.
  const auto* bytes = static_cast<const UCHAR*>(pcm);
  for (ULONG i = 0; i < length; ++i) g_checksum += bytes[i];
  g_blocks++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const UCHAR shape = data[0];
  const sbc_media::Config config{static_cast<UCHAR>(shape >> 6),
                                 static_cast<UCHAR>(shape & 3),
                                 static_cast<UCHAR>((shape >> 2) & 3),
                                 static_cast<UCHAR>((shape >> 4) & 1),
                                 SBC_AM_LOUDNESS,
                                 data[1]};
  {
    sbc_media::ConfiguredContext sink(config, (shape & 0x20) != 0);
    size_t p = 2;
    while (p + 2 <= size) {
      const size_t n = std::min<size_t>(data[p] | data[p + 1] << 8, kMaxPacket);
      p += 2;
      if (n > size - p) break;
      // A copy of exactly the packet, so a read past it is caught.
      auto packet = std::make_unique<UCHAR[]>(n == 0 ? 1 : n);
      std::copy(data + p, data + p + n, packet.get());
      p += n;
      g_blocks = 0;
      A2dpSinkProcessAudio(sink.context(), packet.get(), static_cast<ULONG>(n));
      // Frames are at least six octets and come after a 13-octet header.
      if (g_blocks > (n > 13 ? (n - 13) / 6 : 0)) std::abort();
    }
  }
  if (platform::pool::live_blocks_total() != 0) std::abort();
  return 0;
}
