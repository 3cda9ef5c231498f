/*
 * Turns signalling messages into packets that fit the channel MTU and puts received packets back
 * together, with helpers that describe messages for the log. Building keeps no state: one call
 * yields all packets of a message. Receiving is stateful: Feed checks each header against the
 * message in progress, and Append adds the octets and counts down the packets still due. A broken
 * sequence is dropped with a reason instead of being passed on.
 */
#include "sim/avdtp/signal_codec.h"

#include <algorithm>
#include <cstdio>

namespace sim::avdtp {
namespace {

// Packet types in bits 3..2 of the first octet.
constexpr uint8_t kSingle = 0;
constexpr uint8_t kStartPacket = 1;
constexpr uint8_t kContinue = 2;
constexpr uint8_t kEnd = 3;

// Header octets in front of the parameters.
constexpr size_t kSingleHeader = 2;
constexpr size_t kStartHeader = 3;
constexpr size_t kFollowHeader = 1;

// Label in bits 7..4, packet type in bits 3..2, message type in bits 1..0. An accept with label 3
// in a single packet gives 0x32.
uint8_t FirstOctet(const SignalMessage& m, uint8_t packet_type) {
  return static_cast<uint8_t>((m.label & 0x0F) << 4 | packet_type << 2 | (static_cast<uint8_t>(m.type) & 0x03));
}

}  // namespace

const char* SignalName(uint8_t signal) {
  static constexpr const char* kNames[] = {"signal 0x00",
                                           "DISCOVER",
                                           "GET_CAPABILITIES",
                                           "SET_CONFIGURATION",
                                           "GET_CONFIGURATION",
                                           "RECONFIGURE",
                                           "OPEN",
                                           "START",
                                           "CLOSE",
                                           "SUSPEND",
                                           "ABORT",
                                           "SECURITY_CONTROL",
                                           "GET_ALL_CAPABILITIES",
                                           "DELAYREPORT"};
  // The table is indexed by signal identifier, so its order must follow the constants;
  // DELAYREPORT, 0x0D, is the last of 14 entries.
  return signal < std::size(kNames) ? kNames[signal] : "unknown signal";
}

const char* MessageTypeName(MessageType type) {
  switch (type) {
    case MessageType::kCommand:
      return "command";
    case MessageType::kGeneralReject:
      return "general reject";
    case MessageType::kAccept:
      return "accept";
    case MessageType::kReject:
      return "reject";
  }
  return "?";
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  // Room for a space, two digits and the terminating null.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

std::string Describe(const SignalMessage& m) {
  std::string out = SignalName(m.signal);
  if (m.signal > kDelayReport) {
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02X", m.signal);
    out += buf;
  }
  out += std::string(" ") + MessageTypeName(m.type) + " label " + std::to_string(m.label);
  if (!m.params.empty()) out += ": " + Hex(m.params);
  return out;
}

std::vector<std::vector<uint8_t>> BuildPackets(const SignalMessage& m, uint16_t mtu) {
  std::vector<std::vector<uint8_t>> packets;
  if (mtu < kMinSignallingMtu) return packets;
  const size_t length = m.params.size();
  const uint8_t signal = m.signal & 0x3F;
  // The single header is one octet shorter than the start header, so a message that does not fit
  // here always has parameters left after the start packet, and length - first below cannot wrap.
  if (length + kSingleHeader <= mtu) {
    std::vector<uint8_t> p = {FirstOctet(m, kSingle), signal};
    p.insert(p.end(), m.params.begin(), m.params.end());
    packets.push_back(std::move(p));
    return packets;
  }
  const size_t first = mtu - kStartHeader;
  const size_t per_follow = mtu - kFollowHeader;
  // One start packet plus the rest, rounded up. With an MTU of 48 and 100 parameter octets, first
  // is 45 and per_follow 47, so nosp = 1 + (55 + 46) / 47 = 3, and the packets carry 45, 47 and 8
  // octets.
  const size_t nosp = 1 + (length - first + per_follow - 1) / per_follow;
  if (nosp > kMaxPacketsPerMessage) return packets;
  std::vector<uint8_t> start = {FirstOctet(m, kStartPacket), static_cast<uint8_t>(nosp), signal};
  start.insert(start.end(), m.params.begin(), m.params.begin() + first);
  packets.push_back(std::move(start));
  for (size_t pos = first; pos < length;) {
    const size_t n = std::min(per_follow, length - pos);
    const bool last = pos + n == length;
    std::vector<uint8_t> p = {FirstOctet(m, last ? kEnd : kContinue)};
    p.insert(p.end(), m.params.begin() + pos, m.params.begin() + pos + n);
    packets.push_back(std::move(p));
    pos += n;
  }
  return packets;
}

void Reassembler::Reset() {
  in_progress_ = false;
  remaining_ = 0;
  message_ = SignalMessage{};
}

Reassembler::Result Reassembler::Drop(std::string reason) {
  drop_reason_ = std::move(reason);
  return Result::kDropped;
}

Reassembler::Result Reassembler::Append(std::span<const uint8_t> bytes) {
  // Checked before anything is added, so the buffer never grows past kMaxParams. After the Reset,
  // later packets of the same message are dropped for lack of a start.
  if (message_.params.size() + bytes.size() > kMaxParams) {
    Reset();
    return Drop("message longer than " + std::to_string(kMaxParams) + " octets");
  }
  message_.params.insert(message_.params.end(), bytes.begin(), bytes.end());
  // remaining_ counts this packet too, so a single packet, counted as 1, completes at once. On
  // completion message_ is left intact for the caller to read.
  if (--remaining_ > 0) return Result::kIncomplete;
  in_progress_ = false;
  return Result::kComplete;
}

Reassembler::Result Reassembler::Feed(std::span<const uint8_t> p) {
  if (p.empty()) return Drop("empty packet");
  const uint8_t h = p[0];
  const uint8_t packet_type = (h >> 2) & 0x03;
  const uint8_t label = h >> 4;
  if (packet_type == kSingle || packet_type == kStartPacket) {
    const size_t header = packet_type == kSingle ? kSingleHeader : kStartHeader;
    if (p.size() < header) return Drop("packet shorter than its header");
    const size_t nosp = packet_type == kSingle ? 1 : p[1];
    if (nosp == 0) return Drop("start packet with a packet count of 0");
    // Only a valid header gets this far, so a malformed start does not disturb a message in
    // progress.
    Reset();
    in_progress_ = true;
    remaining_ = nosp;
    message_.label = label;
    message_.type = static_cast<MessageType>(h & 0x03);
    // The signal is the last header octet: p[1] in a single packet, p[2] after the packet count in
    // a start packet.
    message_.signal = p[header - 1] & 0x3F;
    return Append(p.subspan(header));
  }
  if (!in_progress_) return Drop("continue or end packet without a start");
  // A foreign label drops only this packet; the message in progress can still be completed.
  if (label != message_.label) return Drop("continue or end packet with another label");
  const bool end = packet_type == kEnd;
  // The end packet must be exactly the last one counted. With a count of 3, two remain after the
  // start: the next must be a continue, the one after it the end.
  if (end != (remaining_ == 1)) {
    Reset();
    return Drop(end ? "end packet before the counted continue packets" : "more packets than the start counted");
  }
  return Append(p.subspan(kFollowHeader));
}

}  // namespace sim::avdtp
