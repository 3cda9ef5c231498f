// What a remote device's SDP client sends and reads: a service
// search-attribute request for one service class with every attribute, and
// the L2CAP PSM, AVDTP version and name of the service found in the answer.
// The virtual world's own reading of SDP, independent of the PC's server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::sdp {

constexpr uint16_t kSdpPsm = 0x0001;
constexpr uint16_t kAudioSource = 0x110A;
constexpr uint16_t kAudioSink = 0x110B;

// Every attribute (0x0000-0xFFFF) of the records of the 16-bit service class,
// at most max_bytes of them per answer; the continuation of the last answer.
std::vector<uint8_t> SearchAttributeRequest(uint16_t transaction, uint16_t service_class, uint16_t max_bytes,
                                            std::span<const uint8_t> continuation);

struct Answer {
  bool ok = false;               // a search-attribute response of the transaction
  std::vector<uint8_t> bytes;    // this part of the attribute lists
  std::vector<uint8_t> continuation;
};
Answer ReadAnswer(std::span<const uint8_t> pdu, uint16_t transaction);

struct Service {
  uint32_t record_handle = 0;
  uint16_t psm = 0;
  uint16_t avdtp_version = 0;
  uint16_t profile_version = 0;
  std::string name;
};
// The first record of the class in the whole attribute lists, with an L2CAP PSM.
std::optional<Service> FindService(std::span<const uint8_t> attribute_lists, uint16_t service_class);

}  // namespace sim::sdp
