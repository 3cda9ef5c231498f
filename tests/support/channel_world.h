// A PC with a headset's source-role node whose AVDTP channels the headset
// opened: the signalling channel and, when asked, the media channel of a
// stream it configured on the PC's source SEP. Sends of the driver's code
// under test go out on these real channels and arrive at the headset.
#pragma once

#include <memory>
#include <vector>

#include "driver/avdtp/avdtp_context.h"
#include "platform/bth/bthddi.h"
#include "platform/kernel/clock.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"

class ChannelWorld {
 public:
  using Bytes = std::vector<UCHAR>;
  using Kind = sim::ScriptedRemote::Kind;
  static constexpr uint64_t kHeadset = 0x00334455AABBull;

  // remote_mtu: what the headset receives, and so the PC's outgoing MTU.
  explicit ChannelWorld(uint16_t remote_mtu, bool media) {
    world_ = std::make_unique<sim::world::World>(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0});
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Headset";
    id.class_of_device = 0x240404;
    id.offers_audio_sink = true;
    id.receive_mtu = remote_mtu;
    id.lmp_features = LMP_EDR_ACL_2M | LMP_EDR_ACL_3M;
    headset_ = std::make_unique<sim::ScriptedRemote>(id);
    world_->add_remote(headset_.get());
    world_->pair(kHeadset);
    headset_->open_avdtp_channel();
    platform::run_until_idle();
    if (media) {
      // SET_CONFIGURATION of the PC's source SEP 1 by the headset's SEP 1, OPEN, then the media channel.
      Send({0x00, 0x03, 0x04, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
      Send({0x10, 0x06, 0x04});
      headset_->open_avdtp_channel();
      platform::run_until_idle();
      Taken(Kind::kSignalling);
    }
  }

  ~ChannelWorld() {
    world_->remove_remote(headset_.get());
    world_.reset();
  }

  AvdtpContext* context() const { return sim::world::NodeSignalling(*world_, kHeadset); }
  sim::ScriptedRemote& headset() { return *headset_; }
  platform::bth::HostStack& stack() { return world_->radio().stack(); }

  // What the headset received on the channel since the last call.
  std::vector<Bytes> Taken(Kind kind) {
    platform::run_until_idle();
    std::vector<Bytes> out;
    while (auto packet = headset_->take(kind)) out.emplace_back(packet->begin(), packet->end());
    return out;
  }

 private:
  void Send(const Bytes& packet) {
    headset_->send_on(Kind::kSignalling, packet);
    platform::run_until_idle();
  }

  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<sim::ScriptedRemote> headset_;
};
