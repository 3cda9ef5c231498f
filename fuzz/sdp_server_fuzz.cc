// Any request PDU into the PC's SDP server, against three records (one with
// a long attribute, so answers need continuation). The answer must fit the
// MTU, carry the request's transaction ID and a parameter length that agrees
// with its size, and be an error or the response to the request's PDU.
//
// Input: the MTU (2 octets, little-endian; 48 and up), then the request.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bth/sdp_server.h"

namespace {

using platform::bth::local::Record;

std::vector<Record> Records() {
  std::vector<uint8_t> long_text = {0x35, 0xC5, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B,
                                    0x09, 0x01, 0x00, 0x26, 0x00, 0xB8};
  long_text.resize(long_text.size() + 0xB8, 'x');
  return {
      {0x00010000, 0x160, {0x35, 0x0D, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B, 0x09, 0x01, 0x00, 0x25, 0x00}},
      {0x00010001, 0x100, {0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x19, 0x11, 0x0F}},
      {0x00010002, 0x160, long_text},
  };
}

void Check(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer, uint16_t mtu) {
  if (answer.size() < 5 || answer.size() > mtu) std::abort();
  if (static_cast<size_t>(answer[3] << 8 | answer[4]) != answer.size() - 5) std::abort();
  if (request.size() >= 3 && (answer[1] != request[1] || answer[2] != request[2])) std::abort();
  if (answer[0] != 0x01 && (request.empty() || answer[0] != request[0] + 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t mtu = static_cast<uint16_t>(data[0] | data[1] << 8);
  if (mtu < 48) return 0;
  static const std::vector<Record> records = Records();
  const std::vector<uint8_t> request(data + 2, data + size);
  Check(request, platform::bth::sdp::Respond(request, mtu, records), mtu);
  return 0;
}
