#include "sim/capture/hci_packets.h"

#include <gtest/gtest.h>

namespace sim::capture {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(HciPackets, ConnectionCompleteEvent) {
  EXPECT_EQ(ConnectionCompleteEvent(kHciSuccess, 0x0042, 0x0000001A7DDA7113ull),
            (Bytes{0x04,                                // H4 event
                   0x03,                                // Connection Complete
                   0x0B,                                // parameter length 11
                   0x00,                                // status success
                   0x42, 0x00,                          // handle 0x0042
                   0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00,  // BD_ADDR 00:1A:7D:DA:71:13, little-endian
                   0x01,                                // link type ACL
                   0x00}));                             // encryption off
}

TEST(HciPackets, ConnectionCompleteKeepsOnlyTheAddressAndHandleBits) {
  const Packet event = ConnectionCompleteEvent(0x04, 0xF123, 0xFFFF112233445566ull);
  EXPECT_EQ(event[3], 0x04);                                                    // status: page timeout
  EXPECT_EQ(Bytes(event.begin() + 4, event.begin() + 6), (Bytes{0x23, 0x01}));  // 12-bit handle
  EXPECT_EQ(Bytes(event.begin() + 6, event.begin() + 12), (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(event.size(), 14u);
}

TEST(HciPackets, DisconnectionCompleteEvent) {
  EXPECT_EQ(DisconnectionCompleteEvent(0x0042, kReasonRemoteUserTerminated),
            (Bytes{0x04,        // H4 event
                   0x05,        // Disconnection Complete
                   0x04,        // parameter length
                   0x00,        // status success
                   0x42, 0x00,  // handle
                   0x13}));     // reason: remote user terminated
}

TEST(HciPackets, AclPacketCarriesOneBasicL2capPdu) {
  const Bytes payload{0x10, 0x01};  // AVDTP DISCOVER command, label 1
  EXPECT_EQ(AclPacket(0x0042, 0x0041, payload),
            (Bytes{0x02,        // H4 ACL
                   0x42, 0x20,  // handle 0x042, boundary 0x2 (first, flushable), broadcast 0
                   0x06, 0x00,  // ACL length
                   0x02, 0x00,  // L2CAP length
                   0x41, 0x00,  // CID
                   0x10, 0x01}));
}

TEST(HciPackets, AclPacketAtTheLengthLimits) {
  EXPECT_EQ(AclPacket(0x0001, 0x0040, {}), (Bytes{0x02, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00}));

  const Bytes largest(kMaxL2capPayload, 0xAA);
  const Packet packet = AclPacket(0x0001, 0x0040, largest);
  ASSERT_EQ(packet.size(), 1 + kAclHeaderSize + kL2capHeaderSize + kMaxL2capPayload);
  EXPECT_EQ(Bytes(packet.begin() + 3, packet.begin() + 7), (Bytes{0xFF, 0xFF, 0xFB, 0xFF}));

  EXPECT_TRUE(AclPacket(0x0001, 0x0040, Bytes(kMaxL2capPayload + 1)).empty());
}

// Every signalling command: one ACL packet to CID 1, then the command.
struct SignalCase {
  const char* name;
  Packet packet;
  Bytes command;  // after the ACL and L2CAP headers
};

class SignalPackets : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalPackets, AreOneCommandOnTheSignallingChannel) {
  const SignalCase& c = GetParam();
  const auto acl_length = static_cast<uint8_t>(c.command.size() + 4);
  Bytes expected{0x02,  // H4 ACL
                 0x0B,
                 0x20,  // handle 0x00B, first flushable
                 acl_length,
                 0x00,  // ACL length
                 static_cast<uint8_t>(c.command.size()),
                 0x00,  // L2CAP length
                 0x01,
                 0x00};  // signalling CID
  expected.insert(expected.end(), c.command.begin(), c.command.end());
  EXPECT_EQ(c.packet, expected);
}

const SignalCase kSignalCases[] = {
    {"ConnectionRequest",
     ConnectionRequest(0x000B, 0x03, kPsmAvdtp, 0x0040),
     {0x02, 0x03, 0x04, 0x00,  // code, identifier, length
      0x19, 0x00,              // PSM AVDTP
      0x40, 0x00}},            // source CID
    {"ConnectionResponse",
     ConnectionResponse(0x000B, 0x03, 0x0071, 0x0040, kConnectionRefusedNoResources, kNoFurtherInformation),
     {0x03, 0x03, 0x08, 0x00,  // code, identifier, length
      0x71, 0x00,              // destination CID
      0x40, 0x00,              // source CID
      0x04, 0x00,              // result: no resources
      0x00, 0x00}},            // status
    {"ConfigureRequestWithMtu",
     ConfigureRequest(0x000B, 0x04, 0x0071, kConfigNoContinuation, {672, std::nullopt}),
     {0x04, 0x04, 0x08, 0x00,    // code, identifier, length
      0x71, 0x00,                // destination CID
      0x00, 0x00,                // flags
      0x01, 0x02, 0xA0, 0x02}},  // MTU 672
    {"ConfigureRequestWithMtuAndFlushTimeout",
     ConfigureRequest(0x000B, 0x05, 0x0072, 0x0001, {1021, 200}),
     {0x04, 0x05, 0x0C, 0x00,    // code, identifier, length
      0x72, 0x00,                // destination CID
      0x01, 0x00,                // flags: continuation
      0x01, 0x02, 0xFD, 0x03,    // MTU 1021
      0x02, 0x02, 0xC8, 0x00}},  // flush timeout 200 ms
    {"ConfigureRequestWithoutOptions",
     ConfigureRequest(0x000B, 0x06, 0x0072, kConfigNoContinuation, {}),
     {0x04, 0x06, 0x04, 0x00, 0x72, 0x00, 0x00, 0x00}},
    {"ConfigureResponse",
     ConfigureResponse(0x000B, 0x05, 0x0040, kConfigNoContinuation, kConfigSuccess, {895, 2047}),
     {0x05, 0x05, 0x0E, 0x00,    // code, identifier, length
      0x40, 0x00,                // source CID
      0x00, 0x00,                // flags
      0x00, 0x00,                // result success
      0x01, 0x02, 0x7F, 0x03,    // MTU 895
      0x02, 0x02, 0xFF, 0x07}},  // flush timeout 2047 ms
    {"DisconnectionRequest",
     DisconnectionRequest(0x000B, 0xFF, 0x0071, 0x0040),
     {0x06, 0xFF, 0x04, 0x00,  // code, identifier, length
      0x71, 0x00,              // destination CID
      0x40, 0x00}},            // source CID
    {"DisconnectionResponse",
     DisconnectionResponse(0x000B, 0xFF, 0x0071, 0x0040),
     {0x07, 0xFF, 0x04, 0x00, 0x71, 0x00, 0x40, 0x00}},
};

INSTANTIATE_TEST_SUITE_P(HciPackets, SignalPackets, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim::capture
