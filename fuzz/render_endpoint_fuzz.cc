// Requests of kernel-streaming clients to the render endpoint of the driver
// the OS loaded, a headset streaming from the PC: pins opened with any data
// format (and attribute list), and property requests with any instance and
// value to both filters. Input: records of [op][size, 2 octets little-endian]
// [octets of that size]: op bits 1..0 choose a pin open with the octets as its
// format, the proposed-format SET with them as value, a jack request or the
// effects list (octets as the instance); bits 7..2 the value size in 4-octet
// steps for the last two. Every successful property reports no more octets
// than its buffer, every opened pin takes a buffer and closes, and once the
// headset leaves no pool block is left.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "platform/portcls/audio_engine.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"

namespace {

constexpr uint64_t kHeadset = 0x0022D03E2B5Full;
constexpr size_t kMaxRecords = 16;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "render endpoint fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    sim::world::World world;
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Headset";
    id.class_of_device = 0x240404;
    id.offers_audio_sink = true;
    auto headset = std::make_unique<sim::AvdtpRemote>(id, sim::avdtp::HeadsetProfile());
    world.add_remote(headset.get());
    world.pair(kHeadset);
    PDEVICE_OBJECT device = sim::world::NodeDevice(world, kHeadset, sim::world::Role::kSource);
    platform::run_until([&] { return !platform::audio::endpoints().empty(); }, platform::seconds(5));
    const auto wave = platform::portcls::find_filter(device, u"WaveSpeaker");
    const auto topology = platform::portcls::find_filter(device, u"TopologySpeaker");
    Check(wave && topology, "no endpoint");
    size_t at = 0;
    for (size_t record = 0; record < kMaxRecords && at + 3 <= size; ++record) {
      const uint8_t op = data[at];
      const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
      const std::span<const uint8_t> octets(data + at + 3, length);
      at += 3 + length;
      const ULONG value_size = static_cast<ULONG>(op >> 2) * 4;
      platform::portcls::PropertyReply r;
      switch (op & 3) {
        case 0: {
          std::unique_ptr<platform::portcls::Pin> pin;
          if (NT_SUCCESS(platform::portcls::open_pin(wave, 0, octets, false, &pin))) {
            PVOID va = nullptr;
            ULONG actual = 0;
            if (NT_SUCCESS(pin->allocate_buffer_with_notification(2, 1764 * 2, &va, &actual))) {
              Check(actual <= 1764 * 2 && va != nullptr, "buffer");
            }
          }
          continue;
        }
        case 1:
          r = platform::portcls::property(wave, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                          KSPROPERTY_TYPE_SET, std::vector<uint8_t>(8, 0),
                                          static_cast<ULONG>(length), octets);
          Check(!NT_SUCCESS(r.status) || r.returned <= length, "proposed format");
          continue;
        case 2:
          r = platform::portcls::property(topology, KSPROPSETID_Jack, 1 + (op >> 7), KSPROPERTY_TYPE_GET, octets,
                                          value_size);
          break;
        default:
          r = platform::portcls::property(wave, KSPROPSETID_AudioEffectsDiscovery, 0, KSPROPERTY_TYPE_GET, octets,
                                          value_size);
          break;
      }
      Check(r.status == STATUS_BUFFER_OVERFLOW || !NT_SUCCESS(r.status) || r.returned <= value_size, "value size");
    }
    world.remove_remote(headset.get());
  }
  if (platform::pool::live_blocks_total() != 0) std::fprintf(stderr, "%s", platform::pool::describe_live().c_str());
  Check(platform::pool::live_blocks_total() == 0, "pool blocks left");
  return 0;
}
