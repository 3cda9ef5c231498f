// The virtual radio: links the PC's Bluetooth host stack to remote devices
// by address, carries L2CAP channels and packets between them with an air
// delay in platform time, and writes what crosses the PC's HCI to a capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/bth/host_stack.h"
#include "sim/capture/btsnoop.h"
#include "sim/capture/hci_trace.h"

namespace sim {

class RemoteDevice;

// Radio jitter: each data packet waits an extra delay drawn from the
// distribution (retransmissions, interference); packets of one direction of
// a link still arrive in the order they were sent, so a late one holds up
// those behind it.
struct Jitter {
  enum class Distribution : uint8_t { kNone, kUniform, kExponential, kSpikes };
  Distribution distribution = Distribution::kNone;
  // uniform: 0 to max; exponential: mean max / 4, cut at max; spikes: a
  // packet now and then (spike_probability) waits 0 to max, the others none.
  int64_t max_ns = 0;
  double spike_probability = 0.02;
  uint64_t seed = 1;  // the same seed gives the same delays
};

// What a test can do to one link.
struct LinkControls {
  bool drop = false;            // packets on the link are lost, both ways
  int64_t extra_delay_ns = 0;   // added to the air delay
  bool refuse = false;          // the remote answers channel opens with "no resources"
  bool security_block = false;  // ... with "security block"
  bool silent = false;          // the remote neither hears nor sends packets
};

class VirtualRadio : public platform::bth::Air {
 public:
  static constexpr BTH_ADDR kDefaultLocalAddress = 0x001A7DDA7113;

  explicit VirtualRadio(BTH_ADDR local_address = kDefaultLocalAddress);
  ~VirtualRadio() override;
  VirtualRadio(const VirtualRadio&) = delete;
  VirtualRadio& operator=(const VirtualRadio&) = delete;

  platform::bth::HostStack& stack() { return stack_; }

  // Remotes are not owned and must outlive their registration.
  void add(RemoteDevice* remote);
  void remove(RemoteDevice* remote);
  RemoteDevice* find(BTH_ADDR address);

  // Both may change mid-session: packets already on the air keep their delay.
  void set_air_delay(int64_t ns);
  void set_controls(BTH_ADDR remote, const LinkControls& controls);
  void set_jitter(BTH_ADDR remote, const Jitter& jitter);

  // Starts writing the capture; false with *error when the file cannot be made.
  bool open_capture(const std::filesystem::path& path, std::string* error);
  void capture_to(capture::Sink* sink);  // not owned
  void close_capture();

  // The ACL handle of the link to a remote, 0 when it is down.
  uint16_t link_handle(BTH_ADDR remote);
  size_t channel_count(BTH_ADDR remote);

  // What the remote device base calls.
  void remote_open(RemoteDevice* remote, uint16_t psm);
  bool remote_send(RemoteDevice* remote, uint16_t remote_cid, std::vector<uint8_t> packet);
  void remote_close(RemoteDevice* remote, uint16_t remote_cid);
  uint16_t remote_send_mtu(RemoteDevice* remote, uint16_t remote_cid);

  // Air.
  BTH_ADDR local_address() override { return local_address_; }
  void open_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t pc_receive_mtu,
                    std::optional<uint16_t> flush_timeout_ms) override;
  void answer_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t remote_cid, uint16_t result,
                      uint16_t pc_receive_mtu) override;
  void send(BTH_ADDR remote, uint16_t pc_cid, std::vector<uint8_t> packet) override;
  void close_channel(BTH_ADDR remote, uint16_t pc_cid) override;
  bool device_info(BTH_ADDR remote, BTH_DEVICE_INFO* info) override;
  std::optional<uint64_t> lmp_features(BTH_ADDR remote) override;
  BTH_LINK_MODE acl_mode(BTH_ADDR remote) override;
  NTSTATUS enter_active_mode(BTH_ADDR remote) override;

 private:
  struct Channel {
    uint16_t pc_cid;
    uint16_t remote_cid;
    uint16_t psm;
    capture::Side initiator;
    uint16_t pc_receive_mtu;
    uint16_t remote_receive_mtu;
  };
  struct PendingOpen {  // the remote's request, waiting for the PC's answer
    uint16_t psm;
    uint16_t remote_cid;
  };
  struct Link {
    RemoteDevice* remote = nullptr;
    uint16_t handle = 0;  // 0 while down
    LinkControls controls;
    Jitter jitter;
    uint16_t next_remote_cid = 0x0040;
    std::map<uint16_t, Channel> channels;  // by the PC's CID
    std::vector<PendingOpen> pending;
    std::mt19937_64 random{1};
    int64_t last_to_pc_ns = 0;  // when the last data packet each way arrives, under jitter
    int64_t last_to_remote_ns = 0;
  };

  // The delay of one data packet on the link, one way.
  int64_t data_delay_locked(Link& link, int64_t* last_arrival_ns);

  int64_t delay_locked(const Link& link) const { return air_delay_ns_ + link.controls.extra_delay_ns; }
  Link* link_locked(BTH_ADDR remote);
  void link_up_locked(Link& link);
  void link_down_if_idle_locked(Link& link);
  Channel* by_remote_cid_locked(Link& link, uint16_t remote_cid);
  // The channel of a PC CID on the link to remote, with its link; null when either is gone.
  Channel* by_pc_cid_locked(BTH_ADDR remote, uint16_t pc_cid, Link** link);
  uint64_t now_us() const;
  capture::ChannelIds ids(const Link& link, const Channel& c) const { return {link.handle, c.pc_cid, c.remote_cid}; }

  BTH_ADDR local_address_;
  platform::bth::HostStack stack_;
  std::mutex lock_;
  std::map<BTH_ADDR, Link> links_;
  uint16_t next_handle_ = 0x000B;
  int64_t air_delay_ns_ = 0;
  std::unique_ptr<capture::FileSink> file_sink_;
  std::unique_ptr<capture::BtsnoopWriter> writer_;
  std::unique_ptr<capture::HciTrace> trace_;
};

}  // namespace sim
