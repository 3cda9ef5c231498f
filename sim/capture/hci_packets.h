// What crosses the HCI of the PC's radio, as complete H4 packets (first octet
// the H4 packet type): the link events, ACL data carrying one L2CAP basic-mode
// PDU, and the L2CAP signalling commands on CID 0x0001 that open, configure and
// close channels. Pure functions; the capture file sink is in btsnoop.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::capture {

using Packet = std::vector<uint8_t>;

// H4 packet types.
constexpr uint8_t kH4Command = 0x01;
constexpr uint8_t kH4Acl = 0x02;
constexpr uint8_t kH4Sco = 0x03;
constexpr uint8_t kH4Event = 0x04;

// HCI events and their fields.
constexpr uint8_t kEventConnectionComplete = 0x03;
constexpr uint8_t kEventDisconnectionComplete = 0x05;
constexpr uint8_t kHciSuccess = 0x00;
constexpr uint8_t kLinkTypeAcl = 0x01;
constexpr uint8_t kEncryptionOff = 0x00;
// Disconnection reasons seen on audio links.
constexpr uint8_t kReasonConnectionTimeout = 0x08;
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
constexpr uint8_t kReasonLocalHostTerminated = 0x16;

// ACL header: 12-bit connection handle, packet boundary and broadcast flags.
constexpr uint16_t kAclHandleMask = 0x0FFF;
constexpr uint16_t kAclFirstFlushable = 0x2;  // packet boundary: first automatically flushable
constexpr int kAclBoundaryShift = 12;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kL2capHeaderSize = 4;
// Both the ACL and the L2CAP length fields are 16 bits wide.
constexpr size_t kMaxL2capPayload = 0xFFFF - kL2capHeaderSize;

// L2CAP channel identifiers and the AVDTP protocol/service multiplexer.
constexpr uint16_t kSignallingCid = 0x0001;
constexpr uint16_t kFirstDynamicCid = 0x0040;
constexpr uint16_t kPsmAvdtp = 0x0019;

// L2CAP signalling command codes.
constexpr uint8_t kCommandReject = 0x01;
constexpr uint8_t kConnectionRequest = 0x02;
constexpr uint8_t kConnectionResponse = 0x03;
constexpr uint8_t kConfigureRequest = 0x04;
constexpr uint8_t kConfigureResponse = 0x05;
constexpr uint8_t kDisconnectionRequest = 0x06;
constexpr uint8_t kDisconnectionResponse = 0x07;
constexpr size_t kSignalHeaderSize = 4;  // code, identifier, 16-bit length

// Connection Response results and status.
constexpr uint16_t kConnectionSuccessful = 0x0000;
constexpr uint16_t kConnectionPending = 0x0001;
constexpr uint16_t kConnectionRefusedPsm = 0x0002;
constexpr uint16_t kConnectionRefusedSecurity = 0x0003;
constexpr uint16_t kConnectionRefusedNoResources = 0x0004;
constexpr uint16_t kNoFurtherInformation = 0x0000;

// Configuration.
constexpr uint16_t kConfigNoContinuation = 0x0000;  // flags: the options are complete
constexpr uint16_t kConfigSuccess = 0x0000;
constexpr uint8_t kOptionMtu = 0x01;
constexpr uint8_t kOptionFlushTimeout = 0x02;
constexpr uint8_t kOptionLength16 = 2;

// The options a configuration request or response carries, in this order.
struct ConfigOptions {
  std::optional<uint16_t> mtu;
  std::optional<uint16_t> flush_timeout_ms;
};

// HCI events (controller to host).
Packet ConnectionCompleteEvent(uint8_t status, uint16_t handle, uint64_t address);
Packet DisconnectionCompleteEvent(uint16_t handle, uint8_t reason);

// One L2CAP PDU in one ACL packet. Empty when the payload exceeds
// kMaxL2capPayload, so nothing truncated ever reaches a capture.
Packet AclPacket(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload);

// Signalling commands, each in its own ACL packet on CID 0x0001. CIDs are named
// as in the command: "source" is the channel end of the sender of a request.
Packet ConnectionRequest(uint16_t handle, uint8_t identifier, uint16_t psm, uint16_t source_cid);
Packet ConnectionResponse(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid,
                          uint16_t result, uint16_t status);
Packet ConfigureRequest(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t flags,
                        const ConfigOptions& options);
Packet ConfigureResponse(uint16_t handle, uint8_t identifier, uint16_t source_cid, uint16_t flags, uint16_t result,
                         const ConfigOptions& options);
Packet DisconnectionRequest(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid);
Packet DisconnectionResponse(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid);

}  // namespace sim::capture
