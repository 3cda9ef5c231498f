// The PC's Bluetooth host stack as the driver sees it from below: the
// enumerator's device nodes, the request blocks they take, L2CAP channels
// with their configuration, indications to registered servers and channels,
// and device and radio information. It reaches remote devices through an Air
// (the virtual radio) and hears from them through the on_* calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/bth/bthddi.h"
#include "platform/kernel/ke.h"

namespace platform::bth {

// The radio as the host stack uses it. Calls come on the driver's threads;
// the radio answers later through the HostStack's on_* calls.
class Air {
 public:
  virtual ~Air() = default;
  virtual BTH_ADDR local_address() = 0;
  // The PC asks to open a channel. pc_receive_mtu goes into its configuration
  // request, with the flush timeout when one is given.
  virtual void open_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t pc_receive_mtu,
                            std::optional<uint16_t> flush_timeout_ms) = 0;
  // The PC answers a remote's request: result 0 accepts.
  virtual void answer_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t remote_cid, uint16_t result,
                              uint16_t pc_receive_mtu) = 0;
  virtual void send(BTH_ADDR remote, uint16_t pc_cid, std::vector<uint8_t> packet) = 0;
  virtual void close_channel(BTH_ADDR remote, uint16_t pc_cid) = 0;
  // False when the remote is unknown.
  virtual bool device_info(BTH_ADDR remote, BTH_DEVICE_INFO* info) = 0;
  virtual std::optional<uint64_t> lmp_features(BTH_ADDR remote) = 0;
  virtual BTH_LINK_MODE acl_mode(BTH_ADDR remote) = 0;
  virtual NTSTATUS enter_active_mode(BTH_ADDR remote) = 0;
};

class HostStack {
 public:
  explicit HostStack(Air& air);
  ~HostStack();
  HostStack(const HostStack&) = delete;
  HostStack& operator=(const HostStack&) = delete;

  // A device node of the enumerator for one remote service; a function
  // driver attaches above it and sends its requests to it.
  PDEVICE_OBJECT create_pdo(BTH_ADDR remote);
  void delete_pdo(PDEVICE_OBJECT pdo);

  // Asks the remote's SDP server which services carrying AVDTP it offers;
  // done gets their 16-bit service classes (0x110A Audio Source, 0x110B Audio
  // Sink), empty when there are none or no answer comes. It runs on the
  // time-driving side.
  void discover_services(BTH_ADDR remote, std::function<void(std::vector<uint16_t>)> done);

  // From the radio.
  void on_remote_open(BTH_ADDR remote, uint16_t psm, uint16_t remote_cid, uint16_t remote_receive_mtu);
  void on_open_result(BTH_ADDR remote, uint16_t pc_cid, uint16_t remote_cid, uint16_t result,
                      uint16_t remote_receive_mtu);
  void on_receive(BTH_ADDR remote, uint16_t pc_cid, std::vector<uint8_t> packet);
  void on_remote_close(BTH_ADDR remote, uint16_t pc_cid);

  // Knobs and observations for tests.
  void set_device_info_length(ULONG length) { device_info_length_ = length; }
  // The n-th outgoing transfer from now (1 the next) is refused at once with
  // STATUS_INSUFFICIENT_RESOURCES, as a stack out of buffers refuses it.
  void refuse_send_in(unsigned n);
  // Requests the stack answers itself (server registration, channel
  // response and close, link mode) complete this long after they were
  // taken, as on a stack that talks to its controller first; 0 (the
  // default) completes them at once.
  void set_request_delay(int64_t ns) { request_delay_ns_ = ns; }
  // Every request that reaches a PDO of the stack is shown to the observer
  // first, on the submitting thread (null to stop).
  using RequestObserver = std::function<void(PDEVICE_OBJECT pdo, PIRP irp)>;
  void set_request_observer(RequestObserver observer);
  // Every request block of the type fails with the status (success: no longer).
  void fail_requests(USHORT brb_type, NTSTATUS status);
  // The profile-driver interface query fails with the status (success: it is answered).
  void refuse_interface(NTSTATUS status);
  // The radio-information request fails with the status (success: it is answered).
  void fail_radio_info(NTSTATUS status);
  // Outgoing transfers complete this long after they went out (0: at once).
  void set_send_delay(int64_t ns) { send_delay_ns_ = ns; }
  size_t server_count() const;
  // The context the driver registered its server for that remote and PSM with; null without one.
  PVOID server_context(BTH_ADDR remote, uint16_t psm) const;
  // References the profile drivers hold on the stack's interface.
  int interface_references() const { return interface_references_.load(); }
  size_t open_channel_count() const;
  // Receive transfers the driver has queued on a channel.
  size_t queued_receives(uint16_t pc_cid) const;
  size_t queued_receives(L2CAP_CHANNEL_HANDLE handle) const;

  NTSTATUS dispatch(PDEVICE_OBJECT pdo, PIRP irp);
  // The interface's InterfaceReference (+1) and InterfaceDereference (-1).
  void interface_reference(int delta) { interface_references_.fetch_add(delta); }

 private:
  struct Channel;
  struct Server {
    BTH_ADDR remote;
    uint16_t psm;
    PFNBTHPORT_INDICATION_CALLBACK callback;
    PVOID context;
  };

  NTSTATUS submit_brb(BTH_ADDR remote, PIRP irp, PBRB brb);
  NTSTATUS open_channel(BTH_ADDR remote, PIRP irp, struct BRB_L2CA_OPEN_CHANNEL& brb);
  NTSTATUS open_channel_response(BTH_ADDR remote, struct BRB_L2CA_OPEN_CHANNEL& brb);
  NTSTATUS close_channel(struct BRB_L2CA_CLOSE_CHANNEL& brb);
  NTSTATUS acl_transfer(PIRP irp, struct BRB_L2CA_ACL_TRANSFER& brb);
  NTSTATUS device_control(BTH_ADDR remote, PIRP irp);
  Channel* find_locked(L2CAP_CHANNEL_HANDLE handle);
  Channel* find_cid_locked(uint16_t pc_cid);
  // A server's or channel's callback runs only between these two; its
  // unregistration or close waits until no call of it is in progress, so the
  // stack never calls into a profile driver that has let it go.
  void enter_callback_locked(const void* key);
  void leave_callback(const void* key);
  void wait_callbacks(std::unique_lock<std::mutex>& held, const void* key);
  // Completes a request the stack handled itself, after the request delay.
  NTSTATUS finish(PIRP irp, NTSTATUS status);
  // Completes queued receives with waiting packets; call without the lock.
  void deliver(uint16_t pc_cid);
  void fail_receives_locked(Channel& channel, NTSTATUS status, std::vector<PIRP>& out);

  // The stack's own SDP server answers remotes on PSM 0x0001.
  struct SdpChannel {
    BTH_ADDR remote;
    uint16_t remote_cid;
    uint16_t remote_receive_mtu;
  };
  bool sdp_open(BTH_ADDR remote, uint16_t psm, uint16_t remote_cid, uint16_t remote_receive_mtu);
  bool sdp_receive(uint16_t pc_cid, const std::vector<uint8_t>& packet);
  struct SdpQuery {
    BTH_ADDR remote;
    std::function<void(std::vector<uint16_t>)> done;
    uint16_t transaction = 0;
    std::vector<uint8_t> collected;
  };
  bool sdp_query_opened(uint16_t pc_cid, uint16_t result);
  bool sdp_query_answer(uint16_t pc_cid, const std::vector<uint8_t>& packet);
  bool sdp_query_closed(uint16_t pc_cid);
  void sdp_query_finish(uint16_t pc_cid, std::vector<uint16_t> classes, bool close);
  std::map<uint16_t, SdpQuery> sdp_queries_;  // by the PC's CID

  Air& air_;
  mutable std::mutex lock_;
  std::map<uint16_t, SdpChannel> sdp_channels_;  // by the PC's CID
  DRIVER_OBJECT driver_{};
  std::map<L2CAP_SERVER_HANDLE, Server> servers_;
  std::map<uint16_t, std::unique_ptr<Channel>> channels_;  // by the PC's CID
  uintptr_t next_server_ = 1;
  uint16_t next_cid_ = 0x0040;
  ULONG device_info_length_ = sizeof(BTH_DEVICE_INFO);
  unsigned refuse_send_in_ = 0;
  std::atomic<int64_t> request_delay_ns_{0};
  std::atomic<int64_t> send_delay_ns_{0};
  RequestObserver observer_;
  std::map<USHORT, NTSTATUS> failing_;
  NTSTATUS interface_status_ = 0;
  NTSTATUS radio_info_status_ = 0;
  std::atomic<int> interface_references_{0};
  struct CallbackWaiter {
    const void* key;
    PKEVENT done;
  };
  std::multiset<const void*> calling_;  // callbacks in progress, by server handle or channel
  std::vector<CallbackWaiter> callback_waiters_;
};

// Incoming packets a channel keeps while no receive transfer is queued
// beyond its queue depth are dropped.
constexpr size_t kDefaultIncomingQueueDepth = 10;

}  // namespace platform::bth
