// The 16-octet records of the control codes, octet for octet as user mode
// and the driver share them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/cvn_a2dp_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes OctetsOf(const T& record) {
  Bytes b(sizeof(record));
  std::memcpy(b.data(), &record, sizeof(record));
  return b;
}

TEST(Records, LinkRequestIsResultRoleAndAddressLittleEndian) {
  A2dpLinkRequest r{};
  r.Result = -1;
  r.Role = A2DP_ROLE_SINK;
  r.Address = 0x0000112233445566ull;
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF,    // Result -1
                   0x01,                      // role: sink
                   0x00, 0x00, 0x00,          // not read, not written
                   0x66, 0x55, 0x44, 0x33,    // address, low octet first
                   0x22, 0x11, 0x00, 0x00}),  // the 48-bit address in the low six octets
            OctetsOf(r));
  r.Result = 0x00020001;
  const Bytes octets = OctetsOf(r);
  EXPECT_EQ((Bytes{0x01, 0x00, 0x02, 0x00}), Bytes(octets.begin(), octets.begin() + 4));
}

TEST(Records, LinkEntryIsRoleStateAndAddress) {
  A2dpLinkEntry e{};
  e.Role = A2DP_ROLE_SOURCE;
  e.State = 5;  // streaming
  e.Address = 0x00000A0B0C0D0E0Full;
  EXPECT_EQ((Bytes{0x00,                                // role: source
                   0x05,                                // A2dpState low octet
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // not written
                   0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00}),
            OctetsOf(e));
}

TEST(Records, ControlCodesAreBufferedAnyAccessUnknownDeviceType) {
  struct Code {
    uint32_t value;
    uint32_t function;
  };
  for (const Code c : {Code{IOCTL_A2DP_CONNECT, 0x801}, Code{IOCTL_A2DP_DISCONNECT, 0x802},
                       Code{IOCTL_A2DP_GET_STATUS, 0x808}, Code{IOCTL_A2DP_ABORT, 0x809},
                       Code{IOCTL_A2DP_GET_RENDER_ADDRESS, 0x80A}, Code{IOCTL_A2DP_SUSPEND, 0x80B},
                       Code{IOCTL_A2DP_RESUME, 0x80C}, Code{IOCTL_A2DP_GET_SINK_FORMAT, 0x80D},
                       Code{IOCTL_A2DP_GET_LINK_COUNTS, 0x80E}, Code{IOCTL_A2DP_GET_LINK_LIST, 0x80F},
                       Code{IOCTL_A2DP_GET_LINK_STATE, 0x810}, Code{IOCTL_A2DP_CLOSE_LINK, 0x811}}) {
    EXPECT_EQ(0x22u << 16 | c.function << 2, c.value) << std::hex << c.function;
  }
}

}  // namespace
