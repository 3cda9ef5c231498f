// The PC's SDP server on its own: answers cut to the remote's MTU and the
// byte count asked for, joined again by continuation, and the error answers.
#include "platform/bth/sdp_server.h"

#include <gtest/gtest.h>

namespace {

using platform::bth::local::Record;
using platform::bth::sdp::Respond;
using Bytes = std::vector<uint8_t>;

// Each byte list is one SDP data element: 0x35 0x0D opens a sequence of 13 bytes, 0x09 leads a
// 16-bit attribute id and 0x19 a 16-bit UUID. The handle is a separate field and not part of the
// bytes, so the server has to add that attribute to its answers.
const std::vector<Record> kRecords = {
    {0x00010000, 0x160, {0x35, 0x0D, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B, 0x09, 0x01, 0x00, 0x25, 0x00}},
    {0x00010001, 0x100, {0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0C}},
};

// Builds a service search attribute request: a pattern with one UUID, the byte limit, the
// attribute range 0x0000 to 0xFFFF, then the continuation state behind its length byte. With no
// state the parameters take 15 bytes.
Bytes SearchAttribute(uint16_t uuid, uint16_t max_bytes, const Bytes& continuation, uint16_t transaction = 1) {
  Bytes p = {0x35, 0x03, 0x19, static_cast<uint8_t>(uuid >> 8), static_cast<uint8_t>(uuid),
             static_cast<uint8_t>(max_bytes >> 8), static_cast<uint8_t>(max_bytes), 0x35, 0x05, 0x0A, 0x00, 0x00,
             0xFF, 0xFF, static_cast<uint8_t>(continuation.size())};
  p.insert(p.end(), continuation.begin(), continuation.end());
  Bytes pdu(5 + p.size());
  pdu[0] = 0x06;
  pdu[1] = static_cast<uint8_t>(transaction >> 8);
  pdu[2] = static_cast<uint8_t>(transaction);
  // The upper length byte at index 3 stays zero, so the parameters must be shorter than 256 bytes.
  pdu[4] = static_cast<uint8_t>(p.size());
  std::copy(p.begin(), p.end(), pdu.begin() + 5);
  return pdu;
}

// An error answer is a 5-byte header with id 0x01 and a 2-byte code. Anything else gives 0, which
// none of the expected errors uses.
uint16_t ErrorCode(const Bytes& answer) {
  return answer.size() == 7 && answer[0] == 0x01 ? static_cast<uint16_t>(answer[5] << 8 | answer[6]) : 0;
}

TEST(SdpServer, AnswersInPiecesThatJoinToTheWholeAttributeLists) {
  const Bytes whole = {0x35, 0x17, 0x35, 0x15,                                      // lists, record
                       0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00,              // its handle
                       0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B,              // service classes
                       0x09, 0x01, 0x00, 0x25, 0x00};                               // an empty name
  // The whole answer is 25 bytes, so a limit of 7 needs at least four rounds and 10 at least
  // three, while 64 has room for all of it.
  for (uint16_t max_bytes : {7, 10, 64}) {
    SCOPED_TRACE(max_bytes);
    Bytes joined, continuation;
    // The bound stops a server that keeps sending continuation; the comparison after the loop then
    // fails.
    for (int round = 0; round < 10; ++round) {
      const Bytes a = Respond(SearchAttribute(0x110B, max_bytes, continuation), 672, kRecords);
      ASSERT_EQ(0x07, a[0]);
      const size_t count = static_cast<size_t>(a[5] << 8 | a[6]);
      ASSERT_LE(count, max_bytes);
      joined.insert(joined.end(), a.begin() + 7, a.begin() + 7 + static_cast<long>(count));
      // After the 5-byte header and the 2-byte count come count bytes of data, one length byte,
      // then the state. The state is sent back unchanged in the next request.
      continuation.assign(a.begin() + 8 + static_cast<long>(count), a.end());
      ASSERT_EQ(a[7 + count], continuation.size());
      if (continuation.empty()) break;
    }
    EXPECT_EQ(whole, joined);
  }
  // The remote's MTU bounds an answer too.
  const Bytes small = Respond(SearchAttribute(0x110B, 0xFFFF, {}), 20, kRecords);
  // The request allows 0xFFFF bytes, so it is the MTU of 20 that limits this answer, headers
  // included.
  EXPECT_LE(small.size(), 20u);
}

TEST(SdpServer, SearchFindsRecordsByAnyUuidTheyHold) {
  // Asks for UUID 0x110C, held by the second record alone. The answer gives a total of 1, a
  // current count of 1 and the handle 0x00010001.
  const Bytes search = {0x02, 0x00, 0x07, 0x00, 0x08, 0x35, 0x03, 0x19, 0x11, 0x0C, 0x00, 0x10, 0x00};
  EXPECT_EQ((Bytes{0x03, 0x00, 0x07, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00}),
            Respond(search, 672, kRecords));
}

TEST(SdpServer, MalformedRequestsGetTheirErrors) {
  struct Case {
    const char* name;
    Bytes request;
    uint16_t error;
  };
  Bytes bad_length = SearchAttribute(0x110B, 64, {});
  // The header now claims 16 bytes of parameters where 15 follow.
  bad_length[4] += 1;
  Bytes unknown_state = SearchAttribute(0x110B, 64, {0x00, 0x00, 0x10, 0x00});
  Bytes odd_state = SearchAttribute(0x110B, 64, {0x01});
  // Asks for handle 0x00020009, which neither record has; the rest of the request is well formed,
  // so the handle decides the error.
  const Bytes attribute_bad_handle = {0x04, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x09, 0x00, 0x40,
                                      0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
  const Case cases[] = {
      {"length field disagrees", bad_length, 0x0004},
      {"continuation past the end", unknown_state, 0x0005},
      {"continuation not ours", odd_state, 0x0005},
      {"byte count below 7", SearchAttribute(0x110B, 6, {}), 0x0003},
      {"unknown PDU", {0x20, 0x00, 0x01, 0x00, 0x00}, 0x0003},
      {"truncated header", {0x06, 0x00}, 0x0003},
      {"empty pattern", {0x06, 0x00, 0x01, 0x00, 0x0C, 0x35, 0x00, 0x00, 0x40, 0x35, 0x05, 0x0A, 0, 0, 0xFF, 0xFF, 0},
       0x0003},
      {"no such record", attribute_bad_handle, 0x0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, ErrorCode(Respond(c.request, 672, kRecords)));
  }
}

}  // namespace
