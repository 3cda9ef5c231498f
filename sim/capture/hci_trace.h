// The HCI capture of the virtual radio, in the terms the radio knows: links
// that come and go, L2CAP channels that open and close, and packets on them.
// Each call writes what would have crossed the PC's HCI for that step, in
// order and direction, so a protocol analyser follows every channel from the
// capture alone.
//
// Use: one HciTrace per capture file, over a BtsnoopWriter.
//   LinkUp        when the ACL link to a remote exists (Connection Complete);
//   ChannelOpened when an L2CAP channel is open (connection request and
//                 response, then both configuration exchanges);
//   ChannelRefused when a connection request is refused;
//   Data          for every packet sent or received on an open channel;
//   ChannelClosed when it closes (disconnection request and response);
//   LinkDown      when the link goes (Disconnection Complete).
// Every call takes the time of the step in microseconds from the platform
// clock (see btsnoop.h for the date it shows as). Calls may come from any
// thread; each step is written whole.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "sim/capture/btsnoop.h"
#include "sim/capture/hci_packets.h"

namespace sim::capture {

// Which end of the link sends a packet or starts an exchange.
enum class Side : uint8_t { kPc, kRemote };

// An L2CAP channel on one ACL link.
struct ChannelIds {
  uint16_t handle;      // ACL connection handle
  uint16_t pc_cid;      // the PC's end: where the packets the PC receives go
  uint16_t remote_cid;  // the remote's end: where the packets the PC sends go
};

struct ChannelOpen {
  ChannelIds ids;
  uint16_t psm;
  Side initiator;  // the side that sends the connection request
  // What each side puts in its configuration request (and the other side
  // accepts): the MTU it can receive, and the flush timeout it will use for
  // what it sends (the media channel's, when that side gives one).
  ConfigOptions pc_config;
  ConfigOptions remote_config;
};

class HciTrace {
 public:
  // The writer is not owned and must outlive the trace.
  explicit HciTrace(BtsnoopWriter& writer) : writer_(writer) {}

  // Each returns false when the capture could not be written (see
  // BtsnoopWriter::error()); the session goes on regardless.
  bool LinkUp(uint64_t time_us, uint16_t handle, uint64_t remote_address);
  bool LinkDown(uint64_t time_us, uint16_t handle, uint8_t reason);
  bool ChannelOpened(uint64_t time_us, const ChannelOpen& channel);
  // A connection request from initiator (its end initiator_cid) refused with
  // result, e.g. kConnectionRefusedNoResources.
  bool ChannelRefused(uint64_t time_us, uint16_t handle, uint16_t psm, Side initiator, uint16_t initiator_cid,
                      uint16_t result);
  bool ChannelClosed(uint64_t time_us, const ChannelIds& ids, Side initiator);
  // One L2CAP PDU from sender; false also when it is too long for one PDU.
  bool Data(uint64_t time_us, const ChannelIds& ids, Side sender, std::span<const uint8_t> payload);

 private:
  bool Put(const Packet& packet, Side sender, uint64_t time_us);
  // The next signalling identifier of one side on one link: 1 to 255, then 1 again.
  uint8_t NextIdentifier(uint16_t handle, Side side);

  std::mutex lock_;
  BtsnoopWriter& writer_;
  std::map<std::pair<uint16_t, Side>, uint8_t> last_identifier_;
};

}  // namespace sim::capture
