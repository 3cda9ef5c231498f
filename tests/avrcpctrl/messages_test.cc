// The two pipe messages octet for octet.
#include <gtest/gtest.h>

#include <vector>

#include "include/cvn_avrcp_bridge.h"

namespace {

// Compares the built octets with literal ones, then reads the address back with SinkGetAddress, so
// that builder and reader must agree on the byte order.
TEST(SinkMessagesTest, TheCommandMessageIsFlagsAddressAndThreeZeros) {
  uint8_t m[SINK_COMMAND_MESSAGE_SIZE];
  BuildSinkCommandMessage(0x0000A1B2C3D4E5F6ull, m);
  EXPECT_EQ((std::vector<uint8_t>{0x01,                                            // address valid
                                  0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00,  // address, little-endian
                                  0x00, 0x00, 0x00}),                              // zero
            std::vector<uint8_t>(m, m + sizeof(m)));
  // m + 1 skips the flags octet, so the read starts at 0xF6, the lowest octet of the address.
  EXPECT_EQ(0x0000A1B2C3D4E5F6ull, SinkGetAddress(m + 1));
}

TEST(SinkMessagesTest, TheStatusMessageIsAddressAndStatus) {
  // Eight octets of address, low octet first, then the status as the ninth.
  const uint8_t wire[SINK_STATUS_MESSAGE_SIZE] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(0x0000001122334455ull, SinkGetAddress(wire));
  uint8_t built[SINK_STATUS_MESSAGE_SIZE];
  BuildSinkStatusMessage(0x0000001122334455ull, SINK_STATUS_DISCONNECTED, built);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof(wire)), std::vector<uint8_t>(built, built + sizeof(built)));
}

}  // namespace
