// Signalling packets into the virtual world's remote device: its reassembler
// and capability walk, a resend that must reassemble to the same message, and
// a whole peer (phone and headset) that answers or initiates on them.
//
// Input: MTU (2 octets, little-endian) for the resend, one octet of peer
// knobs (bit 0 the phone starts, bit 1 the headset starts, bit 2 commands time
// out, bit 3 GET_ALL_CAPABILITIES, bit 4 the link goes at the end, bits 7..5 the first
// user command: an empty packet also starts, suspends, closes or aborts the
// stream, in turn), then packets as [length][bytes].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "sim/avdtp/capabilities.h"
#include "sim/avdtp/peer.h"
#include "sim/avdtp/signal_codec.h"
#include "tests/sim/peer_wire.h"

namespace {

using sim::avdtp::BuildCapabilities;
using sim::avdtp::BuildPackets;
using sim::avdtp::Capabilities;
using sim::avdtp::Channel;
using sim::avdtp::ParseCapabilities;
using sim::avdtp::Peer;
using sim::avdtp::PeerProfile;
using sim::avdtp::Reassembler;
using sim::avdtp::SignalMessage;
using sim::avdtp::testing::FakeClock;
using sim::avdtp::testing::kMs;
using Packets = std::vector<std::vector<uint8_t>>;

constexpr uint16_t kRemoteMtu = 672;

// What a walk keeps survives being built and walked again.
void CheckCapabilities(std::span<const uint8_t> elements) {
  const Capabilities caps = ParseCapabilities(elements).caps;
  const auto again = ParseCapabilities(BuildCapabilities(caps, true));
  if (again.error || again.caps.media_transport != caps.media_transport || again.caps.cp_types != caps.cp_types ||
      again.caps.delay_reporting != caps.delay_reporting || again.caps.codec.has_value() != caps.codec.has_value()) {
    std::abort();
  }
  if (caps.codec &&
      (again.caps.codec->media_type != caps.codec->media_type ||
       again.caps.codec->codec_type != caps.codec->codec_type || again.caps.codec->info != caps.codec->info)) {
    std::abort();
  }
}

void RoundTrip(const SignalMessage& message, uint16_t mtu) {
  const Packets packets = BuildPackets(message, mtu);
  if (packets.empty()) return;  // MTU too small, or too many packets for a start packet to count
  Reassembler back;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].size() > mtu) std::abort();
    const auto result = back.Feed(packets[i]);
    const bool last = i + 1 == packets.size();
    if (result != (last ? Reassembler::Result::kComplete : Reassembler::Result::kIncomplete)) std::abort();
  }
  if (!(back.message() == message)) std::abort();
}

// The other side of the peer: channels it asks for open at once; what it sends is kept and
// must be within the MTU, reassemble without a drop and answer only commands it was given.
class Remote : public sim::avdtp::PeerLink {
 public:
  explicit Remote(FakeClock& clock) : clock_(clock) {}
  void attach(Peer* peer) { peer_ = peer; }

  void send(Channel c, std::span<const uint8_t> packet) override {
    if (!open_[Index(c)]) return;
    if (packet.size() > peer_->in_mtu()) std::abort();  // both sides offer the same MTU here
    if (c != Channel::kSignalling) return;
    const auto result = sent_.Feed(packet);
    if (result == Reassembler::Result::kDropped) std::abort();
    // After its OPEN or CLOSE is accepted, the side that drives the stream opens or closes
    // the media channel.
    if (result == Reassembler::Result::kComplete && sent_.message().type != sim::avdtp::MessageType::kCommand) {
      TakeCommand(sent_.message());
    }
    if (result == Reassembler::Result::kComplete && sent_.message().type == sim::avdtp::MessageType::kAccept) {
      if (sent_.message().signal == sim::avdtp::kOpen) media_step_ = MediaStep::kOpen;
      if (sent_.message().signal == sim::avdtp::kClose) media_step_ = MediaStep::kClose;
    }
  }
  void open_channel(Channel c) override {
    clock_.schedule(0, [this, c] {
      const bool accept = !open_[Index(c)];
      open_[Index(c)] = open_[Index(c)] || accept;
      peer_->on_channel_open(c, accept, accept ? peer_->in_mtu() : 0);
    });
  }
  void close_channel(Channel c) override { open_[Index(c)] = false; }
  uint16_t out_mtu(Channel c) override { return open_[Index(c)] ? peer_->in_mtu() : 0; }

  // The remote opens a channel itself, as a PC that drives the stream does.
  void Offer(Channel c) {
    if (open_[Index(c)] || !peer_->on_incoming_channel_request(c)) return;
    open_[Index(c)] = true;
    peer_->on_channel_open(c, true, peer_->in_mtu());
  }
  bool open(Channel c) const { return open_[Index(c)]; }
  // A signalling packet handed to the peer; its commands may be answered once each.
  void Deliver(std::span<const uint8_t> packet) {
    if (delivered_.Feed(packet) == Reassembler::Result::kComplete &&
        delivered_.message().type == sim::avdtp::MessageType::kCommand) {
      commands_.emplace_back(delivered_.message().label, delivered_.message().signal);
    }
    peer_->on_packet(Channel::kSignalling, packet);
  }
  // The link goes: both channels close under the peer.
  void Hangup() {
    for (Channel c : {Channel::kMedia, Channel::kSignalling}) {
      if (!open_[Index(c)]) continue;
      open_[Index(c)] = false;
      peer_->on_channel_closed(c);
    }
  }
  void StepMedia() {
    const MediaStep step = std::exchange(media_step_, MediaStep::kNone);
    if (step == MediaStep::kOpen) Offer(Channel::kMedia);
    if (step == MediaStep::kClose && open_[Index(Channel::kMedia)]) {
      open_[Index(Channel::kMedia)] = false;
      peer_->on_channel_closed(Channel::kMedia);
    }
  }

 private:
  static int Index(Channel c) { return static_cast<int>(c); }
  // Every answer carries the label and signal of a command the peer received and had not answered.
  void TakeCommand(const SignalMessage& answer) {
    const auto it = std::find(commands_.begin(), commands_.end(), std::pair{answer.label, answer.signal});
    if (it == commands_.end()) std::abort();
    commands_.erase(it);
  }
  FakeClock& clock_;
  Peer* peer_ = nullptr;
  bool open_[2] = {};
  Reassembler sent_;
  Reassembler delivered_;
  std::vector<std::pair<uint8_t, uint8_t>> commands_;  // label, signal
  enum class MediaStep { kNone, kOpen, kClose } media_step_ = MediaStep::kNone;
};

void UserCommand(Peer& peer, int which) {
  switch (which % 4) {
    case 0:
      return peer.start_stream();
    case 1:
      return peer.suspend_stream();
    case 2:
      return peer.close_stream();
    default:
      return peer.abort_stream();
  }
}

void DrivePeer(PeerProfile profile, uint8_t knobs, bool starts, const Packets& packets) {
  if (knobs & 4) profile.response_timeout_ns = 20 * kMs;
  profile.use_get_all_capabilities = (knobs & 8) != 0;
  profile.mtu = kRemoteMtu;
  FakeClock clock;
  Remote remote(clock);
  Peer peer(std::move(profile), remote, clock);
  remote.attach(&peer);
  if (starts) {
    peer.start();
  } else {
    remote.Offer(Channel::kSignalling);
  }
  clock.RunFor(kMs);
  int user = knobs >> 5;
  const uint8_t media[] = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x00};
  for (const auto& packet : packets) {
    if (remote.open(Channel::kSignalling)) remote.Deliver(packet);
    // An empty packet also stands for the device's user pressing a button.
    if (packet.empty()) UserCommand(peer, user++);
    clock.RunFor(10 * kMs);
    remote.StepMedia();
    if (peer.stream_state() == sim::avdtp::StreamState::kStreaming) {
      peer.send_media(media);
      if (remote.open(Channel::kMedia)) peer.on_packet(Channel::kMedia, media);
    }
    clock.RunFor(kMs);
  }
  clock.RunFor(100 * kMs);
  if (knobs & 16) {
    remote.Hangup();
    clock.RunFor(100 * kMs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto mtu = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint8_t knobs = data[2];
  Packets packets;
  Reassembler reassembler;
  for (size_t p = 3; p < size;) {
    const size_t n = data[p++];
    if (n > size - p) break;
    // A copy of exactly the packet, so a read past it is caught.
    packets.emplace_back(data + p, data + p + n);
    p += n;
    if (reassembler.Feed(packets.back()) != Reassembler::Result::kComplete) continue;
    const SignalMessage& message = reassembler.message();
    CheckCapabilities(message.params);
    // SET_CONFIGURATION and RECONFIGURE put their elements after the SEIDs.
    if (message.params.size() > 2) CheckCapabilities(std::span(message.params).subspan(2));
    if (message.params.size() > 1) CheckCapabilities(std::span(message.params).subspan(1));
    RoundTrip(message, mtu);
  }
  DrivePeer(sim::avdtp::PhoneProfile(), knobs, (knobs & 1) != 0, packets);
  DrivePeer(sim::avdtp::HeadsetProfile(), knobs, (knobs & 2) != 0, packets);
  return 0;
}
