// Control requests from user mode to \\.\CvnA2dpSn with random codes,
// lengths and contents, while devices are present: a headset and a phone
// that answer AVDTP as real ones do, and a speaker offering both roles that
// never answers. Requests are overlapped on a handle each, so those the
// driver holds stay held while the next ones go; time passes between them.
// Whatever comes: no more octets back than the buffer holds, the known
// codes answer only their record sizes (ABORT none, or the reply without a
// device), every held request completes once its handle goes, and after the
// remotes leave nothing is left.
//
// Input: requests as [op][input length][output length, 2 octets
// little-endian][input octets]. op bits 3..0 pick the code (the twelve, or
// 12..15: the code from the first four input octets), bit 4 puts a present
// device's address at octets 8..15 of the input, bit 5 cancels the oldest
// request still held, bit 6 closes its handle, bit 7 lets one second pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"

namespace {

constexpr uint32_t kCodes[12] = {IOCTL_A2DP_CONNECT,         IOCTL_A2DP_DISCONNECT,      IOCTL_A2DP_GET_STATUS,
                                 IOCTL_A2DP_ABORT,           IOCTL_A2DP_GET_RENDER_ADDRESS, IOCTL_A2DP_SUSPEND,
                                 IOCTL_A2DP_RESUME,          IOCTL_A2DP_GET_SINK_FORMAT, IOCTL_A2DP_GET_LINK_COUNTS,
                                 IOCTL_A2DP_GET_LINK_LIST,   IOCTL_A2DP_GET_LINK_STATE,  IOCTL_A2DP_CLOSE_LINK};
constexpr uint64_t kHeadset = 0x0025DB112233ull, kPhone = 0x5C5181A1B2C3ull, kSpeaker = 0x001B66AABBCCull;
constexpr uint64_t kAddresses[3] = {kHeadset, kPhone, kSpeaker};
constexpr size_t kMaxRequests = 64;  // held requests each keep a user thread
constexpr size_t kMaxLength = 600;   // beyond the largest record list (255 entries) there is nothing new

[[noreturn]] void Fail(const char* what, uint32_t code) {
  std::fprintf(stderr, "control request 0x%08X: %s\n", code, what);
  std::abort();
}

// What a completed request may have answered.
void Check(uint32_t code, uint32_t output_length, const sim::user::Completion& c) {
  if (c.information > output_length) Fail("more octets back than the buffer holds", code);
  if (!c.succeeded) return;
  bool known = false;
  for (uint32_t k : kCodes) known = known || k == code;
  if (!known) Fail("an unknown code succeeded", code);
  const uint32_t n = c.information;
  const bool sized = code == IOCTL_A2DP_GET_LINK_COUNTS ? n == 4
                     : code == IOCTL_A2DP_GET_LINK_LIST ? n % 16 == 0
                     : code == IOCTL_A2DP_ABORT         ? n == 0 || n == 16  // 16: the reply -1 without a device
                                                        : n == 16;
  if (!sized) Fail("an answer of another size than its record", code);
}

std::unique_ptr<sim::AvdtpRemote> Peer(uint64_t address, bool sink, const char* name) {
  sim::RemoteIdentity id;
  id.address = address;
  id.name = name;
  id.class_of_device = sink ? 0x240404 : 0x5A020C;
  id.offers_audio_sink = sink;
  id.offers_audio_source = !sink;
  return std::make_unique<sim::AvdtpRemote>(id, sink ? sim::avdtp::HeadsetProfile() : sim::avdtp::PhoneProfile());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    sim::world::World world(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0});
    auto headset = Peer(kHeadset, true, "Headset");
    auto phone = Peer(kPhone, false, "Phone");
    sim::RemoteIdentity both;
    both.address = kSpeaker;
    both.name = "Speaker";
    both.class_of_device = 0x240414;
    both.offers_audio_sink = both.offers_audio_source = true;
    sim::ScriptedRemote speaker(both);
    for (sim::RemoteDevice* r : {static_cast<sim::RemoteDevice*>(headset.get()),
                                 static_cast<sim::RemoteDevice*>(phone.get()), static_cast<sim::RemoteDevice*>(&speaker)}) {
      world.add_remote(r);
      world.pair(r->identity().address);
    }
    struct Issued {
      uint32_t code;
      uint32_t output;
      std::unique_ptr<sim::user::PendingRequest> request;
      bool checked = false;
    };
    std::vector<Issued> issued;
    size_t p = 0;
    while (p + 4 <= size && issued.size() < kMaxRequests) {
      const uint8_t op = data[p];
      const size_t in_length = data[p + 1];
      const uint32_t out_length = static_cast<uint32_t>(std::min<size_t>(data[p + 2] | data[p + 3] << 8, kMaxLength));
      p += 4;
      if (in_length > size - p) break;
      std::vector<uint8_t> input(data + p, data + p + in_length);
      p += in_length;
      const unsigned pick = op & 0x0F;
      uint32_t code = kCodes[pick < 12 ? pick : 0];
      if (pick >= 12 && input.size() >= 4) std::memcpy(&code, input.data(), 4);
      if ((op & 0x10) && input.size() >= 16) {
        const uint64_t address = kAddresses[input[0] % 3];
        std::memcpy(input.data() + 8, &address, 8);
      }
      issued.push_back({code, out_length, std::make_unique<sim::user::PendingRequest>(code, input, out_length)});
      // Withdraw the oldest request still held.
      for (auto& i : issued) {
        if (i.request->done() || !(op & 0x60)) continue;
        if (op & 0x20) {
          i.request->cancel();
        } else {
          i.request->close_handle();
        }
        break;
      }
      if (op & 0x80) platform::advance(platform::seconds(1));
      platform::run_until_idle();
      for (auto& i : issued) {
        if (i.checked || !i.request->done()) continue;
        i.checked = true;
        if (i.request->completions() != 1) Fail("completed more than once", i.code);
        Check(i.code, i.output, i.request->result());
      }
    }
    // Timers and watchdogs run out; then every handle goes.
    platform::advance(platform::seconds(40));
    for (auto& i : issued) {
      i.request.reset();
    }
    world.remove_remote(headset.get());
    world.remove_remote(phone.get());
    world.remove_remote(&speaker);
  }
  if (platform::pool::live_blocks_total() != 0) {
    std::fprintf(stderr, "pool blocks left:\n%s", platform::pool::describe_live().c_str());
    std::abort();
  }
  return 0;
}
