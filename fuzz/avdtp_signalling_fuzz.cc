// Signalling packets from a remote into the driver the OS loaded, through
// the driver's real receive path: the host stack's channel, the transport's
// receive, reassembly, the command handlers and the answers they send back
// through the stack. The remote offers both roles (two device nodes share
// one AVDTP context); when the PC accepts an OPEN the remote opens the media
// channel, as real remotes do. A fresh PC for every input.
//
// Whatever comes: every packet the PC sends fits the remote's MTU and
// reassembles; the PC answers no command more often than the remote sent
// one with that label; and once the remote is gone and the PC shut down,
// no pool block is left.
//
// Input: the remote's receive MTU (2 octets, little-endian; below 48 the
// channel has no common MTU and does not open), then packets as
// [length][bytes]; a length of 0 lets one second pass instead.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "sim/avdtp/signal_codec.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/world.h"

namespace {

using Kind = sim::ScriptedRemote::Kind;
using sim::avdtp::MessageType;
using sim::avdtp::Reassembler;

constexpr uint64_t kRemote = 0x5C5181D4E5F6ull;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Observer {
  uint16_t mtu = 0;
  Reassembler pc;                      // the PC's messages
  std::array<int, 16> commands{};      // command packets the remote sent, by label
  std::array<int, 16> answers{};       // the PC's answers, by label
  bool open_accepted = false;

  // What the PC sent since the last look.
  void Take(sim::ScriptedRemote& remote) {
    while (auto packet = remote.take(Kind::kSignalling)) {
      if (packet->size() > mtu) Fail("a packet above the remote's MTU");
      if (pc.Feed(*packet) == Reassembler::Result::kDropped) Fail("a packet of the PC that does not reassemble");
      if (!pc.in_progress() && pc.message().type != MessageType::kCommand && !packet->empty()) {
        const auto& m = pc.message();
        if (++answers[m.label] > commands[m.label]) Fail("an answer to no command of the remote");
        if (m.type == MessageType::kAccept && m.signal == sim::avdtp::kOpen) open_accepted = true;
      }
    }
    while (remote.take(Kind::kMedia)) {
    }
  }

  // A single or start packet of the command type counts as a command.
  void Sent(const std::vector<uint8_t>& packet) {
    if (packet.empty()) return;
    const uint8_t packet_type = (packet[0] >> 2) & 3, message_type = packet[0] & 3;
    if ((packet_type == 0 || packet_type == 1) && message_type == 0) ++commands[packet[0] >> 4];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t mtu = static_cast<uint16_t>(data[0] | data[1] << 8);
  {
    sim::world::World world(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0});
    sim::RemoteIdentity id;
    id.address = kRemote;
    id.name = "Speaker";
    id.class_of_device = 0x240414;
    id.offers_audio_sink = id.offers_audio_source = true;
    id.receive_mtu = mtu;
    sim::ScriptedRemote remote(id);
    world.add_remote(&remote);
    world.pair(kRemote);
    remote.open_avdtp_channel();
    platform::run_until_idle();
    Observer seen;
    seen.mtu = mtu;
    bool media_opened = false;
    size_t p = 2;
    while (p < size && remote.is_open(Kind::kSignalling)) {
      const size_t n = data[p++];
      if (n > size - p) break;
      if (n == 0) {
        platform::advance(platform::seconds(1));
      } else {
        const std::vector<uint8_t> packet(data + p, data + p + n);
        p += n;
        seen.Sent(packet);
        remote.send_on(Kind::kSignalling, packet);
        platform::run_until_idle();
      }
      seen.Take(remote);
      if (seen.open_accepted && !media_opened) {
        media_opened = true;
        remote.open_avdtp_channel();  // the media channel
        platform::run_until_idle();
        seen.Take(remote);
      }
    }
    // The PC's timers run out; then the remote goes.
    platform::advance(platform::seconds(20));
    seen.Take(remote);
    world.remove_remote(&remote);
  }
  if (platform::pool::live_blocks_total() != 0) {
    std::fprintf(stderr, "pool blocks left:\n%s", platform::pool::describe_live().c_str());
    std::abort();
  }
  return 0;
}
