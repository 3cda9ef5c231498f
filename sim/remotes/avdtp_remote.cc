/*
 * Joins an AVDTP peer to the virtual radio by translating between L2CAP CIDs and the two channel
 * kinds the peer knows, signalling and media. Radio callbacks look up or record the CID and pass
 * the event to the peer; the peer's own sends, opens, closes and timers come back through the link
 * and clock interfaces. A stored CID of 0 means that channel is not open. Starting is either
 * immediate or waits for an SDP lookup of the PC.
 */
#include "sim/remotes/avdtp_remote.h"

#include "platform/kernel/clock.h"

namespace sim {

namespace {
constexpr uint16_t kNoResources = 4;
}

AvdtpRemote::AvdtpRemote(RemoteIdentity identity, avdtp::PeerProfile profile) : RemoteDevice(std::move(identity)) {
  // Read the MTU before the profile is moved into the peer below.
  this->identity().receive_mtu = profile.mtu;
  avdtp::PeerLink& link = *this;
  avdtp::PeerClock& clock = *this;
  peer_ = std::make_unique<avdtp::Peer>(std::move(profile), link, clock);
}

void AvdtpRemote::start() {
  if (!identity().looks_up_pc) {
    peer_->start();
    return;
  }
  // A source wants the PC's Audio Sink record, a sink its Audio Source record.
  const uint16_t wanted = identity().offers_audio_source ? sdp::kAudioSink : sdp::kAudioSource;
  lookup_ = Lookup::kAsking;
  std::weak_ptr<bool> alive = alive_;
  look_up(wanted, [this, alive](std::optional<sdp::Service> found) {
    // The answer may come after this remote is gone: the lock fails once the flag is freed, and
    // the flag reads false while the destructor runs.
    if (auto a = alive.lock(); !a || !*a) return;
    pc_service_ = found;
    if (!found) {
      lookup_ = Lookup::kNoRecord;
      return;
    }
    lookup_ = Lookup::kFound;
    // Set before the peer starts, since opens and the check on incoming channels both use this
    // PSM.
    avdtp_psm_ = found->psm;
    peer_->start();
  });
}

AvdtpRemote::~AvdtpRemote() {
  *alive_ = false;
  // Destroyed by hand because peer_ is declared first and would otherwise outlive the CIDs and the
  // flag.
  peer_.reset();
}

bool AvdtpRemote::kind_of(uint16_t cid, avdtp::Channel* channel) const {
  // Without the test for 0, CID 0 would match a closed channel.
  if (cid != 0 && cid == signalling_) {
    *channel = avdtp::Channel::kSignalling;
  } else if (cid != 0 && cid == media_) {
    *channel = avdtp::Channel::kMedia;
  } else {
    return false;
  }
  return true;
}

uint16_t AvdtpRemote::on_incoming_channel(uint16_t psm, uint16_t cid) {
  if (psm != avdtp_psm_) return kNoResources;
  const avdtp::Channel channel = signalling_ == 0 ? avdtp::Channel::kSignalling : avdtp::Channel::kMedia;
  if (!peer_->on_incoming_channel_request(channel)) return kNoResources;
  incoming_cid_ = cid;
  incoming_ = channel;
  return 0;
}

void AvdtpRemote::on_channel_open(uint16_t cid, uint16_t, bool we_opened) {
  const avdtp::Channel channel = we_opened ? requested_ : incoming_;
  if (!we_opened && cid != incoming_cid_) return;
  // Stored before the peer is told, so that a send from inside its callback finds the CID.
  cid_of(channel) = cid;
  peer_->on_channel_open(channel, true, send_mtu(cid));
}

void AvdtpRemote::on_channel_refused(uint16_t, uint16_t) { peer_->on_channel_open(requested_, false, 0); }

void AvdtpRemote::on_data(uint16_t cid, std::vector<uint8_t> packet) {
  avdtp::Channel channel;
  if (kind_of(cid, &channel)) peer_->on_packet(channel, packet);
}

void AvdtpRemote::on_channel_closed(uint16_t cid) {
  avdtp::Channel channel;
  // A channel closed by close_channel() has already lost its CID, so it stops here.
  if (!kind_of(cid, &channel)) return;
  cid_of(channel) = 0;
  peer_->on_channel_closed(channel);
}

void AvdtpRemote::send(avdtp::Channel channel, std::span<const uint8_t> packet) {
  RemoteDevice::send(cid_of(channel), std::vector<uint8_t>(packet.begin(), packet.end()));
}

void AvdtpRemote::open_channel(avdtp::Channel channel) {
  requested_ = channel;
  RemoteDevice::open_channel(avdtp_psm_);
}

void AvdtpRemote::close_channel(avdtp::Channel channel) {
  uint16_t& cid = cid_of(channel);
  if (cid == 0) return;
  const uint16_t closing = cid;
  cid = 0;  // our own close: no notice back to the peer
  RemoteDevice::close_channel(closing);
}

uint16_t AvdtpRemote::out_mtu(avdtp::Channel channel) { return send_mtu(cid_of(channel)); }

uint64_t AvdtpRemote::now_ns() { return static_cast<uint64_t>(platform::now_ns()); }

void AvdtpRemote::schedule(uint64_t delay_ns, std::function<void()> task) {
  std::weak_ptr<bool> alive = alive_;
  platform::schedule_after(static_cast<int64_t>(delay_ns), [alive, task = std::move(task)] {
    if (auto a = alive.lock(); a && *a) task();
  });
}

}  // namespace sim
