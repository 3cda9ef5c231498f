// A remote that speaks AVDTP and A2DP: the independent peer of sim/avdtp on
// the virtual radio. The first channel on the AVDTP PSM is signalling, the
// next the stream's media channel.
#pragma once

#include <memory>

#include "sim/avdtp/peer.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/radio/remote_device.h"

namespace sim {

class AvdtpRemote : public RemoteDevice, private avdtp::PeerLink, private avdtp::PeerClock {
 public:
  AvdtpRemote(RemoteIdentity identity, avdtp::PeerProfile profile);
  ~AvdtpRemote() override;

  avdtp::Peer& peer() { return *peer_; }
  // The remote starts initiating (opens signalling, discovers...); one that
  // looks the PC up first does so only when the PC has the record it wants.
  void start();
  enum class Lookup { kNotAsked, kAsking, kFound, kNoRecord };
  Lookup lookup() const { return lookup_; }
  const std::optional<sdp::Service>& pc_service() const { return pc_service_; }
  // The PC's receive MTU on the media channel (0 while it is not open).
  uint16_t media_mtu() { return media_ == 0 ? 0 : send_mtu(media_); }

  uint16_t on_incoming_channel(uint16_t psm, uint16_t cid) override;
  void on_channel_open(uint16_t cid, uint16_t psm, bool we_opened) override;
  void on_channel_refused(uint16_t psm, uint16_t result) override;
  void on_data(uint16_t cid, std::vector<uint8_t> packet) override;
  void on_channel_closed(uint16_t cid) override;

 private:
  // PeerLink.
  void send(avdtp::Channel channel, std::span<const uint8_t> packet) override;
  void open_channel(avdtp::Channel channel) override;
  void close_channel(avdtp::Channel channel) override;
  uint16_t out_mtu(avdtp::Channel channel) override;
  // PeerClock.
  uint64_t now_ns() override;
  void schedule(uint64_t delay_ns, std::function<void()> task) override;

  uint16_t& cid_of(avdtp::Channel channel) { return channel == avdtp::Channel::kSignalling ? signalling_ : media_; }
  bool kind_of(uint16_t cid, avdtp::Channel* channel) const;

  std::unique_ptr<avdtp::Peer> peer_;
  uint16_t signalling_ = 0;
  uint16_t media_ = 0;
  avdtp::Channel requested_ = avdtp::Channel::kSignalling;  // what our last open was for
  uint16_t incoming_cid_ = 0;                                 // the PC's open we accepted
  avdtp::Channel incoming_ = avdtp::Channel::kSignalling;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint16_t avdtp_psm_ = avdtp::kAvdtpPsm;
  Lookup lookup_ = Lookup::kNotAsked;
  std::optional<sdp::Service> pc_service_;
};

}  // namespace sim
