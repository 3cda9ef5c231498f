// The base of every virtual remote device: its identity as the PC's stack
// reads it, and an L2CAP endpoint that opens, accepts or refuses channels
// and sends and receives packets. The protocol behaviour is the subclass's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bth/bthddi.h"
#include "sim/sdp/sdp_lookup.h"

namespace sim {

class VirtualRadio;

// Class of device: major classes the driver looks at.
constexpr uint32_t kCodMajorAudioVideo = 0x04;
constexpr uint32_t kCodMajorPhone = 0x02;
constexpr uint32_t kCodHeadset = 0x240404;     // audio/video, wearable headset, with audio and rendering
constexpr uint32_t kCodSmartphone = 0x5A020C;  // phone, smartphone

struct RemoteIdentity {
  BTH_ADDR address = 0;
  std::string name;                     // UTF-8
  uint32_t class_of_device = 0;
  uint64_t lmp_features = 0;            // EDR bits: LMP_EDR_ACL_2M, LMP_EDR_ACL_3M
  bool offers_audio_source = false;     // the PC can be a sink for it
  bool offers_audio_sink = false;       // the PC can be a source for it
  uint16_t receive_mtu = 1024;          // what it puts in its configuration requests
  BTH_LINK_MODE acl_mode = AclModeActive;
  // Before it connects, the device looks the PC up by SDP and connects only
  // to the PSM the PC's record names (a scripted remote never does).
  bool looks_up_pc = false;
};

class RemoteDevice {
 public:
  explicit RemoteDevice(RemoteIdentity identity) : identity_(std::move(identity)) {}
  virtual ~RemoteDevice() = default;
  RemoteDevice(const RemoteDevice&) = delete;
  RemoteDevice& operator=(const RemoteDevice&) = delete;

  const RemoteIdentity& identity() const { return identity_; }
  RemoteIdentity& identity() { return identity_; }

  // The PC asks to open a channel: return 0 to accept, or an L2CAP refusal
  // result (3 security block, 4 no resources).
  virtual uint16_t on_incoming_channel(uint16_t /*psm*/, uint16_t /*cid*/) { return 0; }
  // A channel is open (opened by either side); cid is this device's end.
  virtual void on_channel_open(uint16_t /*cid*/, uint16_t /*psm*/, bool /*we_opened*/) {}
  virtual void on_channel_refused(uint16_t /*psm*/, uint16_t /*result*/) {}
  virtual void on_data(uint16_t /*cid*/, std::vector<uint8_t> /*packet*/) {}
  virtual void on_channel_closed(uint16_t /*cid*/) {}

  // Opens a channel to the PC; the answer comes as on_channel_open or on_channel_refused.
  void open_channel(uint16_t psm);
  // False when the channel is not open or the packet is above the PC's MTU.
  bool send(uint16_t cid, std::vector<uint8_t> packet);
  void close_channel(uint16_t cid);
  // The PC's receive MTU on the channel (0 when not open).
  uint16_t send_mtu(uint16_t cid);

  // Looks the PC up by SDP, as a device does before it connects: opens PSM
  // 0x0001, asks for every attribute of the records of service_class
  // (following continuations), closes the channel; done gets the service
  // found, or nullopt when there is no such record or no answer.
  void look_up(uint16_t service_class, std::function<void(std::optional<sdp::Service>)> done);
  // The records the device publishes in its own SDP server: an A2DP record
  // for each A2DP service it offers (the PC's stack reads them to learn which
  // roles the PC can play towards it).
  std::vector<std::vector<uint8_t>> sdp_records() const;
  // The PDUs of the last lookup, requests and answers in order.
  const std::vector<std::vector<uint8_t>>& sdp_exchange() const { return sdp_exchange_; }

 private:
  friend class VirtualRadio;
  // Channel events as the radio delivers them: the lookup's channel is the
  // device's own, every other goes to the subclass.
  uint16_t accept_incoming(uint16_t psm, uint16_t cid);
  void deliver_open(uint16_t cid, uint16_t psm, bool we_opened);
  void deliver_refused(uint16_t psm, uint16_t result);
  void deliver_data(uint16_t cid, std::vector<uint8_t> packet);
  void deliver_closed(uint16_t cid);
  void finish_lookup(std::optional<sdp::Service> found);
  void ask(std::span<const uint8_t> continuation);

  struct Lookup {
    uint16_t service_class = 0;
    std::function<void(std::optional<sdp::Service>)> done;
    uint16_t cid = 0;  // 0 while opening
    uint16_t transaction = 0;
    std::vector<uint8_t> collected;
  };
  std::optional<Lookup> lookup_;
  std::vector<uint16_t> sdp_server_cids_;  // the PC's SDP channels to this device
  std::vector<std::vector<uint8_t>> sdp_exchange_;
  RemoteIdentity identity_;
  VirtualRadio* radio_ = nullptr;
};

}  // namespace sim
