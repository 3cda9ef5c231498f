// A whole session with an adversary: a remote offering both roles, paired
// with the PC the OS runs, whose every move comes from the input: signalling
// and media packets, answers to the PC's commands with their labels or with
// stale ones, channel opens and closes, the answer to the PC's channel
// opens, the radio link's faults and delays, jumps of time, user-mode
// connects, disconnects and cancels, the nodes' removal, stop and restart,
// unpairing and pairing again, sleep and resume, the render stream's run
// and stop, and pool allocations that fail.
//
// Whatever comes: every answer of the PC matches a command of the remote not
// yet answered, with its label and signal (a general reject its label);
// every packet of the PC fits the remote's receive MTU and its signalling
// reassembles; and when the remote is gone and the PC shut down, no pool
// block is left.
//
// Input: the remote's receive MTU (2 octets, little-endian; below 48 no
// channel opens), then operations of one octet, low 4 bits the operation,
// high 4 bits its argument, some with octets of their own:
//   0 [n][n octets]      the remote sends a signalling packet (n = 0: an empty one)
//   1 [n][octets]        the remote sends a media packet of argument << 8 | n octets
//   2 [n][n octets]      the remote answers the PC's oldest unanswered command with its label
//                        and signal: argument bits 1..0 accept, reject, general reject, accept;
//                        bit 2 cut at 48 octets; the octets are the parameters
//   3 [n][n octets]      an accept with a stale label: the last command the remote answered
//   4                    the remote opens a channel (signalling first, then media)
//   5                    the remote closes a channel: argument bit 0 media, else signalling
//   6                    the remote's answer to the PC's next open: argument 0 accept, else
//                        bit 0 no resources, bit 1 security block
//   7 [ms]               the link's controls: argument bit 0 drop, 1 silent, 2 refuse,
//                        3 security block; extra delay in milliseconds
//   8                    time passes: argument picks 1 ms .. 30 s
//   9                    user mode: argument bits 2..0 a request for a role (connect sink,
//                        connect source, disconnect sink, disconnect source, abort, suspend,
//                        resume, close-link), bit 3 cancels the oldest held request instead
//   10                   PnP and power: argument picks surprise removal, removal, stop or
//                        restart of a node, unpairing, pairing, sleep, resume
//   11 [k]               pool: argument 0..7 the k+1-th allocation from now fails, 8..14
//                        every allocation of a tag, 15 no more faults
//   12 [ms]              the air delay
//   13                   the render stream runs (argument bit 0: stops)
//   14 [k]               the render stream hands the source (k + 1) * 16 octets of PCM
//   15                   nothing
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "driver/a2dp/a2dp_media.h"
#include "driver/transport/cvn_alloc.h"
#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "sim/avdtp/signal_codec.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "tools/cvnsim/pc_view.h"

namespace {

using Kind = sim::ScriptedRemote::Kind;
using sim::avdtp::MessageType;
using sim::avdtp::Reassembler;
using sim::world::Role;

constexpr uint64_t kRemote = 0x5C5181D4E5F6ull;
constexpr size_t kMaxRequests = 32;  // held requests each keep a user thread
constexpr int64_t kTimes[16] = {
    platform::ms(1),  platform::ms(5),  platform::ms(10),  platform::ms(50),   platform::ms(100),  platform::ms(500),
    platform::seconds(1), platform::seconds(2), platform::seconds(3), platform::seconds(5), platform::seconds(6),
    platform::seconds(9), platform::seconds(10), platform::seconds(18), platform::seconds(20), platform::seconds(30)};
constexpr ULONG kTags[7] = {PoolTag("TBVC"), PoolTag("Asyc"), PoolTag("IoCr"), PoolTag("Irp "),
                            PoolTag("IoSB"), PoolTag("CvBt"), PoolTag("Devi")};
constexpr uint32_t kRequests[8] = {IOCTL_A2DP_CONNECT, IOCTL_A2DP_CONNECT, IOCTL_A2DP_DISCONNECT, IOCTL_A2DP_DISCONNECT,
                                   IOCTL_A2DP_ABORT,   IOCTL_A2DP_SUSPEND, IOCTL_A2DP_RESUME,     IOCTL_A2DP_CLOSE_LINK};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "session: %s\n", what);
  std::abort();
}

struct Command {
  uint8_t label;
  uint8_t signal;
};

// What the remote saw and sent, for the invariants.
struct Observer {
  uint16_t mtu = 0;
  Reassembler pc;                  // the PC's signalling
  std::deque<Command> remote_open;  // the remote's commands not yet answered
  std::deque<Command> pc_open;      // the PC's commands the remote has not answered
  std::optional<Command> last_answered;

  void Take(sim::ScriptedRemote& remote) {
    while (auto packet = remote.take(Kind::kSignalling)) {
      if (packet->size() > mtu) Fail("a signalling packet above the remote's MTU");
      if (pc.Feed(*packet) == Reassembler::Result::kDropped) Fail("a packet of the PC that does not reassemble");
      if (pc.in_progress()) continue;
      const auto& m = pc.message();
      if (m.type == MessageType::kCommand) {
        pc_open.push_back({m.label, m.signal});
        continue;
      }
      Answered(m);
    }
    while (auto packet = remote.take(Kind::kMedia)) {
      if (packet->size() > mtu) Fail("a media packet above the remote's MTU");
    }
    if (!remote.is_open(Kind::kSignalling)) {
      // A new signalling channel starts a new conversation.
      remote_open.clear();
      pc_open.clear();
      pc.Reset();
    }
  }

  // An answer of the PC: a command of the remote with its label (and signal,
  // except for a general reject) was waiting for it.
  void Answered(const sim::avdtp::SignalMessage& m) {
    auto match = remote_open.end();
    for (auto it = remote_open.begin(); it != remote_open.end(); ++it) {
      if (it->label != m.label) continue;
      if (it->signal == m.signal) {
        match = it;
        break;
      }
      if (m.type == MessageType::kGeneralReject && match == remote_open.end()) match = it;
    }
    if (match == remote_open.end()) Fail("an answer to no command of the remote");
    remote_open.erase(match);
  }

  // A single or start packet of the command type is a command.
  void Sent(const std::vector<uint8_t>& packet) {
    if (packet.empty()) return;
    const uint8_t packet_type = (packet[0] >> 2) & 3, message_type = packet[0] & 3;
    if (message_type != 0) return;
    if (packet_type == 0 && packet.size() >= 2) remote_open.push_back({uint8_t(packet[0] >> 4), uint8_t(packet[1] & 0x3F)});
    if (packet_type == 1 && packet.size() >= 3) remote_open.push_back({uint8_t(packet[0] >> 4), uint8_t(packet[2] & 0x3F)});
  }
};

class Session {
 public:
  Session(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void Run() {
    const uint16_t mtu = static_cast<uint16_t>(data_[0] | data_[1] << 8);
    pos_ = 2;
    world_ = std::make_unique<sim::world::World>(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0});
    sim::RemoteIdentity id;
    id.address = kRemote;
    id.name = "Speaker";
    id.class_of_device = 0x240414;
    id.offers_audio_sink = id.offers_audio_source = true;
    id.receive_mtu = mtu;
    remote_ = std::make_unique<sim::ScriptedRemote>(id);
    seen_.mtu = mtu;
    world_->add_remote(remote_.get());
    world_->pair(kRemote);
    while (pos_ < size_) {
      const uint8_t op = data_[pos_++];
      if (!Step(op & 0x0F, op >> 4)) break;
      platform::run_until_idle();
      seen_.Take(*remote_);
    }
    // The PC's timers run out with faults still set; then everything goes.
    platform::advance(platform::seconds(20));
    seen_.Take(*remote_);
    platform::pool::clear_faults();
    requests_.clear();
    world_->remove_remote(remote_.get());
    world_.reset();
    remote_.reset();
  }

 private:
  bool Bytes(size_t n, std::vector<uint8_t>* out) {
    if (n > size_ - pos_) return false;
    out->assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }
  bool Octet(uint8_t* out) {
    if (pos_ >= size_) return false;
    *out = data_[pos_++];
    return true;
  }
  bool Counted(std::vector<uint8_t>* out) {
    uint8_t n;
    return Octet(&n) && Bytes(n, out);
  }

  void SendSignalling(const std::vector<uint8_t>& packet) {
    seen_.Sent(packet);
    remote_->send_on(Kind::kSignalling, packet);
  }

  void Answer(const Command& c, MessageType type, std::vector<uint8_t> params, uint16_t cut) {
    sim::avdtp::SignalMessage m{c.label, type, c.signal, std::move(params)};
    for (auto& packet : sim::avdtp::BuildPackets(m, cut)) remote_->send_on(Kind::kSignalling, packet);
  }

  void Pnp(uint8_t arg) {
    const Role role = arg & 1 ? Role::kSource : Role::kSink;
    switch (arg >> 1) {
      case 0: world_->surprise_remove(kRemote, role); break;
      case 1: world_->remove(kRemote, role); break;
      case 2: world_->stop(kRemote, role); break;
      case 3: world_->restart(kRemote, role); break;
      case 4: world_->unpair(kRemote); break;
      case 5: world_->pair(kRemote); break;
      case 6: if (!asleep_) asleep_ = world_->sleep(); break;
      case 7: if (asleep_) world_->resume(); asleep_ = false; break;
    }
  }

  void UserRequest(uint8_t arg) {
    if (arg & 8) {
      for (auto& r : requests_) {
        if (!r->done()) {
          r->cancel();
          break;
        }
      }
      return;
    }
    if (requests_.size() >= kMaxRequests) return;
    A2dpLinkRequest link{};
    link.Role = arg & 1 ? A2DP_ROLE_SOURCE : A2DP_ROLE_SINK;
    link.Address = kRemote;
    std::vector<uint8_t> input(sizeof(link));
    std::memcpy(input.data(), &link, sizeof(link));
    requests_.push_back(std::make_unique<sim::user::PendingRequest>(kRequests[arg & 7], input, 16));
  }

  bool Step(uint8_t op, uint8_t arg) {
    std::vector<uint8_t> bytes;
    uint8_t octet = 0;
    switch (op) {
      case 0:
        if (!Counted(&bytes)) return false;
        SendSignalling(bytes);
        return true;
      case 1:
        if (!Octet(&octet) || !Bytes(static_cast<size_t>(arg) << 8 | octet, &bytes)) return false;
        remote_->send_on(Kind::kMedia, bytes);
        return true;
      case 2: {
        if (!Counted(&bytes)) return false;
        if (seen_.pc_open.empty()) return true;
        const Command c = seen_.pc_open.front();
        seen_.pc_open.pop_front();
        static constexpr MessageType kTypes[4] = {MessageType::kAccept, MessageType::kReject,
                                                  MessageType::kGeneralReject, MessageType::kAccept};
        Answer(c, kTypes[arg & 3], bytes, arg & 4 ? 48 : 672);
        seen_.last_answered = c;
        return true;
      }
      case 3:
        if (!Counted(&bytes)) return false;
        if (seen_.last_answered) Answer(*seen_.last_answered, MessageType::kAccept, bytes, 672);
        return true;
      case 4:
        remote_->open_avdtp_channel();
        return true;
      case 5:
        remote_->close(arg & 1 ? Kind::kMedia : Kind::kSignalling);
        return true;
      case 6:
        remote_->answer_next_open(arg == 0 ? 0 : arg & 2 ? 3 : 4);
        return true;
      case 7: {
        if (!Octet(&octet)) return false;
        sim::LinkControls c;
        c.drop = arg & 1;
        c.silent = arg & 2;
        c.refuse = arg & 4;
        c.security_block = arg & 8;
        c.extra_delay_ns = platform::ms(octet);
        world_->radio().set_controls(kRemote, c);
        return true;
      }
      case 8:
        platform::advance(kTimes[arg]);
        return true;
      case 9:
        UserRequest(arg);
        return true;
      case 10:
        Pnp(arg);
        return true;
      case 11:
        if (arg < 8) {
          if (!Octet(&octet)) return false;
          platform::pool::fail_nth(octet + 1u);
        } else if (arg < 15) {
          platform::pool::fail_tag(kTags[arg - 8]);
        } else {
          platform::pool::clear_faults();
        }
        return true;
      case 12:
        if (!Octet(&octet)) return false;
        world_->radio().set_air_delay(platform::ms(octet));
        return true;
      case 13:
        // The render endpoint is the source-role device's.
        if (world_->has_node(kRemote, Role::kSource)) (arg & 1 ? cvnsim::RenderStop : cvnsim::RenderRun)(*world_, kRemote);
        return true;
      case 14:
        if (!Octet(&octet)) return false;
        Render((octet + 1u) * 16);
        return true;
      default:
        return true;
    }
  }

  // A piece of the render stream's cyclic buffer, handed on from the audio
  // engine's side as the render stand-in of cvnsim play does.
  void Render(ULONG length) {
    static const std::vector<uint8_t> pcm = [] {
      std::vector<uint8_t> p(4096);
      uint32_t x = 0x2545F491;
      for (auto& b : p) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
      return p;
    }();
    A2dpContext* source = cvnsim::RoleContext(*world_, kRemote, A2DP_ROLE_SOURCE);
    if (source == nullptr) return;
    platform::schedule_after(0, [source, length] { A2dpSourcePcmIntake(source, pcm.data(), length); });
    platform::run_until_idle();
  }

  using World = sim::world::World;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::unique_ptr<World> world_;
  std::unique_ptr<sim::ScriptedRemote> remote_;
  std::vector<std::unique_ptr<sim::user::PendingRequest>> requests_;
  Observer seen_;
  bool asleep_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Session(data, size).Run();
  if (platform::pool::live_blocks_total() != 0) {
    std::fprintf(stderr, "pool blocks left:\n%s", platform::pool::describe_live().c_str());
    std::abort();
  }
  return 0;
}
