// The PC's SDP server: answers remote devices' requests on L2CAP PSM 0x0001
// from the records registered through Winsock (each with its record handle
// as attribute 0x0000): service search, service attribute and service
// search-attribute requests, with continuation when an answer does not fit.
// Pure: a request's bytes in, the response's bytes out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bth/local_services.h"

namespace platform::bth::sdp {

constexpr uint16_t kSdpPsm = 0x0001;

// PDU IDs.
constexpr uint8_t kErrorResponse = 0x01;
constexpr uint8_t kServiceSearchRequest = 0x02;
constexpr uint8_t kServiceSearchResponse = 0x03;
constexpr uint8_t kServiceAttributeRequest = 0x04;
constexpr uint8_t kServiceAttributeResponse = 0x05;
constexpr uint8_t kServiceSearchAttributeRequest = 0x06;
constexpr uint8_t kServiceSearchAttributeResponse = 0x07;

// Error codes of an error response.
constexpr uint16_t kInvalidVersion = 0x0001;
constexpr uint16_t kInvalidRecordHandle = 0x0002;
constexpr uint16_t kInvalidSyntax = 0x0003;
constexpr uint16_t kInvalidPduSize = 0x0004;
constexpr uint16_t kInvalidContinuationState = 0x0005;

// The answer to one request PDU, no longer than `mtu` (the remote's receive
// MTU). Records are the server's at the moment of the call.
std::vector<uint8_t> Respond(std::span<const uint8_t> request, uint16_t mtu,
                             const std::vector<local::Record>& records);

// The stack's SDP client side: what it asks a remote to learn which A2DP
// services the remote offers, and how it reads the answers.
// A service search-attribute request for records holding AVDTP (UUID 0x0019),
// attribute 0x0001 only, with the continuation of the last answer.
std::vector<uint8_t> ServiceClassRequest(uint16_t transaction, std::span<const uint8_t> continuation);
struct AnswerPart {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> continuation;
};
AnswerPart ReadSearchAttributeAnswer(std::span<const uint8_t> pdu, uint16_t transaction);
// The 16-bit service classes listed in attribute 0x0001 of whole attribute lists.
std::vector<uint16_t> ServiceClasses(std::span<const uint8_t> attribute_lists);

}  // namespace platform::bth::sdp
