// AVDTP signalling packets as a remote device builds and reads them: the header, the four
// packet types, fragmentation by the channel MTU and reassembly with bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::avdtp {

enum class MessageType : uint8_t { kCommand = 0, kGeneralReject = 1, kAccept = 2, kReject = 3 };

// Signal identifiers.
inline constexpr uint8_t kDiscover = 0x01;
inline constexpr uint8_t kGetCapabilities = 0x02;
inline constexpr uint8_t kSetConfiguration = 0x03;
inline constexpr uint8_t kGetConfiguration = 0x04;
inline constexpr uint8_t kReconfigure = 0x05;
inline constexpr uint8_t kOpen = 0x06;
inline constexpr uint8_t kStart = 0x07;
inline constexpr uint8_t kClose = 0x08;
inline constexpr uint8_t kSuspend = 0x09;
inline constexpr uint8_t kAbort = 0x0A;
inline constexpr uint8_t kSecurityControl = 0x0B;
inline constexpr uint8_t kGetAllCapabilities = 0x0C;
inline constexpr uint8_t kDelayReport = 0x0D;

// Error codes the peer sends or reads (AVDTP ones, then those of the A2DP codecs).
namespace error {
inline constexpr uint8_t kBadHeaderFormat = 0x01;
inline constexpr uint8_t kBadLength = 0x11;
inline constexpr uint8_t kBadAcpSeid = 0x12;
inline constexpr uint8_t kSepInUse = 0x13;
inline constexpr uint8_t kSepNotInUse = 0x14;
inline constexpr uint8_t kBadServCategory = 0x17;
inline constexpr uint8_t kBadPayloadFormat = 0x18;
inline constexpr uint8_t kNotSupportedCommand = 0x19;
inline constexpr uint8_t kInvalidCapabilities = 0x1A;
inline constexpr uint8_t kBadRecoveryType = 0x22;
inline constexpr uint8_t kBadMediaTransportFormat = 0x23;
inline constexpr uint8_t kBadRecoveryFormat = 0x25;
inline constexpr uint8_t kBadRohcFormat = 0x26;
inline constexpr uint8_t kBadCpFormat = 0x27;
inline constexpr uint8_t kBadMultiplexingFormat = 0x28;
inline constexpr uint8_t kUnsupportedConfiguration = 0x29;
inline constexpr uint8_t kBadState = 0x31;
inline constexpr uint8_t kInvalidCodecType = 0xC1;
inline constexpr uint8_t kNotSupportedCodecType = 0xC2;
inline constexpr uint8_t kInvalidSamplingFrequency = 0xC3;
inline constexpr uint8_t kNotSupportedSamplingFrequency = 0xC4;
inline constexpr uint8_t kInvalidChannelMode = 0xC5;
inline constexpr uint8_t kNotSupportedChannelMode = 0xC6;
inline constexpr uint8_t kInvalidSubbands = 0xC7;
inline constexpr uint8_t kNotSupportedSubbands = 0xC8;
inline constexpr uint8_t kInvalidAllocationMethod = 0xC9;
inline constexpr uint8_t kNotSupportedAllocationMethod = 0xCA;
inline constexpr uint8_t kInvalidMinimumBitpool = 0xCB;
inline constexpr uint8_t kNotSupportedMinimumBitpool = 0xCC;
inline constexpr uint8_t kInvalidMaximumBitpool = 0xCD;
inline constexpr uint8_t kNotSupportedMaximumBitpool = 0xCE;
inline constexpr uint8_t kInvalidBlockLength = 0xDD;
inline constexpr uint8_t kInvalidCpType = 0xE0;
}  // namespace error

const char* SignalName(uint8_t signal);
const char* MessageTypeName(MessageType type);

struct SignalMessage {
  uint8_t label = 0;  // 4 bits
  MessageType type = MessageType::kCommand;
  uint8_t signal = 0;  // 6 bits
  std::vector<uint8_t> params;

  bool operator==(const SignalMessage&) const = default;
};

// "DISCOVER accept label 3: 04 08" for the event log.
std::string Describe(const SignalMessage& message);
std::string Hex(std::span<const uint8_t> bytes);

// Smallest signalling MTU that still carries a start packet with one parameter octet.
inline constexpr uint16_t kMinSignallingMtu = 4;
// Largest count a start packet's NOSP octet can hold.
inline constexpr size_t kMaxPacketsPerMessage = 255;

// Cuts one message into L2CAP SDUs of at most `mtu` octets: a single packet when it fits, else
// start, continue... end. Empty when the MTU is below kMinSignallingMtu or the message needs more
// packets than a start packet can count.
std::vector<std::vector<uint8_t>> BuildPackets(const SignalMessage& message, uint16_t mtu);

// Gathers the packets of one message. A single or start packet arriving while a fragmented
// message is incomplete abandons the incomplete one (a remote that restarts has given up on it).
class Reassembler {
 public:
  enum class Result { kDropped, kIncomplete, kComplete };

  // Parameters a message may carry in total; a real device's buffer is finite too.
  static constexpr size_t kMaxParams = 2048;

  Result Feed(std::span<const uint8_t> packet);
  // Valid after kComplete until the next Feed.
  const SignalMessage& message() const { return message_; }
  // Why the last kDropped happened, for the event log.
  const std::string& drop_reason() const { return drop_reason_; }
  bool in_progress() const { return in_progress_; }
  void Reset();

 private:
  Result Drop(std::string reason);
  Result Append(std::span<const uint8_t> bytes);

  SignalMessage message_;
  bool in_progress_ = false;
  size_t remaining_ = 0;  // packets still expected, the end packet included
  std::string drop_reason_;
};

}  // namespace sim::avdtp
