/*
 * Turns each step the radio reports into the HCI packets it would have caused and hands them to
 * the BtsnoopWriter with the step's time. The public methods hold lock_ for their whole run, so
 * the packets of one step stay together in the capture; the private helpers rely on that lock
 * being held. Signalling steps draw an identifier from the side that sends the request and reuse
 * it in the response. Channel traffic goes through Put, which turns the sending side into a
 * direction.
 */
#include "sim/capture/hci_trace.h"

namespace sim::capture {
namespace {

Side Other(Side side) { return side == Side::kPc ? Side::kRemote : Side::kPc; }

// The CID at one side's end of the channel.
uint16_t EndOf(const ChannelIds& ids, Side side) { return side == Side::kPc ? ids.pc_cid : ids.remote_cid; }

}  // namespace

bool HciTrace::LinkUp(uint64_t time_us, uint16_t handle, uint64_t remote_address) {
  std::lock_guard guard(lock_);
  return writer_.Write(ConnectionCompleteEvent(kHciSuccess, handle, remote_address), Direction::kReceived, time_us);
}

bool HciTrace::LinkDown(uint64_t time_us, uint16_t handle, uint8_t reason) {
  std::lock_guard guard(lock_);
  // Forgetting both sides' identifiers lets a later link that reuses this handle start again at 1,
  // and keeps the map from growing with dead links.
  last_identifier_.erase({handle, Side::kPc});
  last_identifier_.erase({handle, Side::kRemote});
  return writer_.Write(DisconnectionCompleteEvent(handle, reason), Direction::kReceived, time_us);
}

bool HciTrace::ChannelOpened(uint64_t time_us, const ChannelOpen& channel) {
  std::lock_guard guard(lock_);
  const uint16_t handle = channel.ids.handle;
  const Side initiator = channel.initiator;
  const Side acceptor = Other(initiator);
  const uint16_t initiator_cid = EndOf(channel.ids, initiator);
  const uint16_t acceptor_cid = EndOf(channel.ids, acceptor);
  // The configurations follow the role, so the exchange below is written once: when the remote
  // initiates, initiator_config is remote_config.
  const ConfigOptions& initiator_config = initiator == Side::kPc ? channel.pc_config : channel.remote_config;
  const ConfigOptions& acceptor_config = initiator == Side::kPc ? channel.remote_config : channel.pc_config;

  const uint8_t connect_id = NextIdentifier(handle, initiator);
  bool ok = Put(ConnectionRequest(handle, connect_id, channel.psm, initiator_cid), initiator, time_us);
  // The &= still runs Put after an earlier failure, so the rest of the sequence is attempted and
  // the result is true only if every write succeeded.
  ok &= Put(
      ConnectionResponse(handle, connect_id, acceptor_cid, initiator_cid, kConnectionSuccessful, kNoFurtherInformation),
      acceptor, time_us);
  // Each side configures the direction it receives; the other accepts.
  const uint8_t initiator_config_id = NextIdentifier(handle, initiator);
  // Each configuration command names the channel end of the side that receives it: the request
  // carries acceptor_cid and its response initiator_cid.
  ok &= Put(ConfigureRequest(handle, initiator_config_id, acceptor_cid, kConfigNoContinuation, initiator_config),
            initiator, time_us);
  ok &= Put(ConfigureResponse(handle, initiator_config_id, initiator_cid, kConfigNoContinuation, kConfigSuccess,
                              initiator_config),
            acceptor, time_us);
  // This identifier comes from the acceptor's own count: on a fresh link the initiator has used 1
  // and 2 by now, and the acceptor takes 1.
  const uint8_t acceptor_config_id = NextIdentifier(handle, acceptor);
  ok &= Put(ConfigureRequest(handle, acceptor_config_id, initiator_cid, kConfigNoContinuation, acceptor_config),
            acceptor, time_us);
  ok &= Put(ConfigureResponse(handle, acceptor_config_id, acceptor_cid, kConfigNoContinuation, kConfigSuccess,
                              acceptor_config),
            initiator, time_us);
  return ok;
}

bool HciTrace::ChannelRefused(uint64_t time_us, uint16_t handle, uint16_t psm, Side initiator, uint16_t initiator_cid,
                              uint16_t result) {
  std::lock_guard guard(lock_);
  const uint8_t id = NextIdentifier(handle, initiator);
  bool ok = Put(ConnectionRequest(handle, id, psm, initiator_cid), initiator, time_us);
  // A refusal names no channel at the refusing end.
  ok &= Put(ConnectionResponse(handle, id, 0, initiator_cid, result, kNoFurtherInformation), Other(initiator), time_us);
  return ok;
}

bool HciTrace::ChannelClosed(uint64_t time_us, const ChannelIds& ids, Side initiator) {
  std::lock_guard guard(lock_);
  const Side acceptor = Other(initiator);
  const uint8_t id = NextIdentifier(ids.handle, initiator);
  // Both commands name the receiver of the request as destination.
  const uint16_t destination = EndOf(ids, acceptor);
  const uint16_t source = EndOf(ids, initiator);
  bool ok = Put(DisconnectionRequest(ids.handle, id, destination, source), initiator, time_us);
  ok &= Put(DisconnectionResponse(ids.handle, id, destination, source), acceptor, time_us);
  return ok;
}

bool HciTrace::Data(uint64_t time_us, const ChannelIds& ids, Side sender, std::span<const uint8_t> payload) {
  std::lock_guard guard(lock_);
  // The packet is addressed to the receiver's end: data from the PC carries remote_cid.
  return Put(AclPacket(ids.handle, EndOf(ids, Other(sender)), payload), sender, time_us);
}

bool HciTrace::Put(const Packet& packet, Side sender, uint64_t time_us) {
  return writer_.Write(packet, sender == Side::kPc ? Direction::kSent : Direction::kReceived, time_us);
}

uint8_t HciTrace::NextIdentifier(uint16_t handle, Side side) {
  // A missing entry starts as 0, so the first identifier is 1; 254 gives 255, and 255 gives 1.
  uint8_t& last = last_identifier_[{handle, side}];
  last = last == 0xFF ? 1 : last + 1;  // 0 is never a valid identifier
  return last;
}

}  // namespace sim::capture
