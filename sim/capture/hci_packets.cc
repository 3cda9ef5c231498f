/*
 * Builds HCI packets octet by octet, keeping no state between calls. The two events are written
 * out directly, while signalling commands are wrapped in layers: a builder lays out the command's
 * fields, Signal puts the command header in front, and AclPacket adds the L2CAP and ACL headers
 * and the H4 type. The caller chooses handles, identifiers and CIDs and has to pair each response
 * with its request.
 */
#include "sim/capture/hci_packets.h"

#include "sim/capture/byte_writer.h"

namespace sim::capture {
namespace {

constexpr size_t kEventHeaderSize = 3;  // H4 type, event code, parameter length
// Status 1, handle 2, address 6, link type 1 and encryption 1 make 11 octets; a field added to the
// event must be counted here too.
constexpr uint8_t kConnectionCompleteLength = 11;
constexpr uint8_t kDisconnectionCompleteLength = 4;
constexpr size_t kOptionHeaderSize = 2;

// Only reserves room for what PutOptions writes, 8 octets with both options set. The length on the
// wire is taken from the finished data.
size_t OptionsSize(const ConfigOptions& options) {
  size_t size = 0;
  if (options.mtu) size += kOptionHeaderSize + kOptionLength16;
  if (options.flush_timeout_ms) size += kOptionHeaderSize + kOptionLength16;
  return size;
}

// Each option is type, length, value: an MTU of 672 (0x02A0) goes out as 01 02 A0 02. An unset
// option leaves no octets at all.
void PutOptions(ByteWriter& out, const ConfigOptions& options) {
  if (options.mtu) out.U8(kOptionMtu).U8(kOptionLength16).Le16(*options.mtu);
  if (options.flush_timeout_ms) out.U8(kOptionFlushTimeout).U8(kOptionLength16).Le16(*options.flush_timeout_ms);
}

// Code, identifier and length in front of the command's data, all in one
// ACL packet on the signalling channel.
Packet Signal(uint16_t handle, uint8_t code, uint8_t identifier, std::span<const uint8_t> data) {
  Packet command = ByteWriter(kSignalHeaderSize + data.size())
                       .U8(code)
                       .U8(identifier)
                       .Le16(static_cast<uint16_t>(data.size()))
                       .Bytes(data)
                       .Take();
  return AclPacket(handle, kSignallingCid, command);
}

// The commands whose data is two 16-bit fields.
Packet CidSignal(uint16_t handle, uint8_t code, uint8_t identifier, uint16_t first, uint16_t second) {
  return Signal(handle, code, identifier, ByteWriter(4).Le16(first).Le16(second).Take());
}

}  // namespace

Packet ConnectionCompleteEvent(uint8_t status, uint16_t handle, uint64_t address) {
  return ByteWriter(kEventHeaderSize + kConnectionCompleteLength)
      .U8(kH4Event)
      .U8(kEventConnectionComplete)
      .U8(kConnectionCompleteLength)
      .U8(status)
      .Le16(handle & kAclHandleMask)
      .Address(address)
      .U8(kLinkTypeAcl)
      .U8(kEncryptionOff)
      .Take();
}

Packet DisconnectionCompleteEvent(uint16_t handle, uint8_t reason) {
  return ByteWriter(kEventHeaderSize + kDisconnectionCompleteLength)
      .U8(kH4Event)
      .U8(kEventDisconnectionComplete)
      .U8(kDisconnectionCompleteLength)
      .U8(kHciSuccess)
      .Le16(handle & kAclHandleMask)
      .U8(reason)
      .Take();
}

Packet AclPacket(uint16_t handle, uint16_t cid, std::span<const uint8_t> payload) {
  // Must precede the casts: 65531 octets of payload give an ACL length of 65535, and one more
  // would wrap it to 0. BtsnoopWriter::Write refuses the empty packet returned here.
  if (payload.size() > kMaxL2capPayload) return {};
  const auto l2cap_length = static_cast<uint16_t>(payload.size());
  const auto acl_length = static_cast<uint16_t>(kL2capHeaderSize + payload.size());
  return ByteWriter(1 + kAclHeaderSize + acl_length)
      .U8(kH4Acl)
      .Le16(static_cast<uint16_t>((handle & kAclHandleMask) | (kAclFirstFlushable << kAclBoundaryShift)))
      .Le16(acl_length)
      .Le16(l2cap_length)
      .Le16(cid)
      .Bytes(payload)
      .Take();
}

Packet ConnectionRequest(uint16_t handle, uint8_t identifier, uint16_t psm, uint16_t source_cid) {
  // For PSM 0x0019 and CID 0x0040 the data is 19 00 40 00, the L2CAP length 8, the ACL length 12
  // and the whole packet 17 octets.
  return CidSignal(handle, kConnectionRequest, identifier, psm, source_cid);
}

Packet ConnectionResponse(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid,
                          uint16_t result, uint16_t status) {
  return Signal(handle, kConnectionResponse, identifier,
                ByteWriter(8).Le16(destination_cid).Le16(source_cid).Le16(result).Le16(status).Take());
}

Packet ConfigureRequest(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t flags,
                        const ConfigOptions& options) {
  // The 4 covers the CID and the flags, which are sent even when no option is set.
  ByteWriter data(4 + OptionsSize(options));
  data.Le16(destination_cid).Le16(flags);
  PutOptions(data, options);
  return Signal(handle, kConfigureRequest, identifier, data.Take());
}

Packet ConfigureResponse(uint16_t handle, uint8_t identifier, uint16_t source_cid, uint16_t flags, uint16_t result,
                         const ConfigOptions& options) {
  ByteWriter data(6 + OptionsSize(options));
  data.Le16(source_cid).Le16(flags).Le16(result);
  PutOptions(data, options);
  return Signal(handle, kConfigureResponse, identifier, data.Take());
}

Packet DisconnectionRequest(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid) {
  return CidSignal(handle, kDisconnectionRequest, identifier, destination_cid, source_cid);
}

Packet DisconnectionResponse(uint16_t handle, uint8_t identifier, uint16_t destination_cid, uint16_t source_cid) {
  // Both CIDs keep the places they had in the request, so the responder passes them on unswapped.
  return CidSignal(handle, kDisconnectionResponse, identifier, destination_cid, source_cid);
}

}  // namespace sim::capture
