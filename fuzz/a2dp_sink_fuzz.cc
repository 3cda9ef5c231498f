// Media packets from a remote source into the sink media path, under a codec
// configured as a stream's SetConfiguration leaves it. The PCM goes where the
// driver sends it: to the SinkStream reads of the control device of a PC
// whose driver the OS loaded (a phone's node is present), read by user mode
// as the audio service reads it. Every block of PCM must come from a whole
// frame inside the packet and be 1 to 512 octets, and nothing the driver
// allocates may be left behind.
//
// Input: one octet of stream shape (bits 1..0 mode, 3..2 blocks, 4 subbands,
// 5 content protection, 7..6 frequency), one octet of bitpool, then packets
// as [length, two octets little-endian, at most 1024][bytes].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/a2dp/a2dp_media.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/trace.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "tests/support/sbc_media.h"

namespace {

constexpr size_t kMaxPacket = 1024;  // the transport's receive buffer
constexpr ULONG kMaxPcm = 8 * 16 * 2 * 2;

// One PC for the whole run: the driver loaded on a phone's node, so its
// control device is there, and user mode reading the SinkStream.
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
    reader = std::make_unique<sim::user::SinkStreamReader>(31, 1024);
    if (reader->start() != 0) {
      std::fprintf(stderr, "SinkStream not opened\n");
      std::abort();
    }
    platform::run_until_idle();
  }
  sim::world::World world;
  std::unique_ptr<sim::ScriptedRemote> phone;
  std::unique_ptr<sim::user::SinkStreamReader> reader;
};

Pc& ThePc() {
  static Pc* pc = new Pc;  // lives until the process ends
  return *pc;
}

// The lengths of the blocks the driver dropped for want of a pending read.
std::vector<ULONG> Dropped(const platform::trace::Capture& capture) {
  std::vector<ULONG> lengths;
  for (const auto& r : capture.records()) {
    unsigned length = 0;
    if (std::sscanf(r.text.c_str(), "SinkStream block of %u octets dropped", &length) == 1) lengths.push_back(length);
  }
  return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Pc& pc = ThePc();
  const ULONG tracked = CvnTrackedLiveCount();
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
      platform::trace::Capture capture(TRACE_CORE, TRACE_LEVEL_VERBOSE);
      // On a system thread, as the receive path runs it.
      platform::call_on_platform_thread(
          [&] { A2dpSinkProcessAudio(sink.context(), packet.get(), static_cast<ULONG>(n)); }, "media receive");
      platform::run_until_idle();  // the reads complete and are issued again
      std::vector<ULONG> blocks = Dropped(capture);
      for (uint32_t length : pc.reader->take_lengths()) blocks.push_back(length);
      pc.reader->take_pcm();
      for (ULONG length : blocks) {
        if (length == 0 || length > kMaxPcm) std::abort();
      }
      // Frames are at least six octets and come after a 13-octet header.
      if (blocks.size() > (n > 13 ? (n - 13) / 6 : 0)) std::abort();
    }
  }
  if (CvnTrackedLiveCount() != tracked) std::abort();
  return 0;
}
