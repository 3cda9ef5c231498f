// What the driver's control device and user mode share: the control codes
// of \\.\CvnA2dpSn, the 16-octet records they carry, the status codes the
// driver posts and the device-interface classes of its audio devices.
// Little-endian records; each side owns its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <guiddef.h>
#else
#include "platform/kernel/basetypes.h"
#endif

// Names of the control device.
#define A2DP_CONTROL_DEVICE_NAME L"\\\\.\\CvnA2dpSn"
#define A2DP_SINK_STREAM_NAME L"\\\\.\\CvnA2dpSn\\SinkStream"

// METHOD_BUFFERED, FILE_ANY_ACCESS, device type FILE_DEVICE_UNKNOWN.
constexpr uint32_t IOCTL_A2DP_CONNECT = 0x222004;
constexpr uint32_t IOCTL_A2DP_DISCONNECT = 0x222008;
constexpr uint32_t IOCTL_A2DP_GET_STATUS = 0x222020;
constexpr uint32_t IOCTL_A2DP_ABORT = 0x222024;
constexpr uint32_t IOCTL_A2DP_GET_RENDER_ADDRESS = 0x222028;
constexpr uint32_t IOCTL_A2DP_SUSPEND = 0x22202C;
constexpr uint32_t IOCTL_A2DP_RESUME = 0x222030;
constexpr uint32_t IOCTL_A2DP_GET_SINK_FORMAT = 0x222034;
constexpr uint32_t IOCTL_A2DP_GET_LINK_COUNTS = 0x222038;
constexpr uint32_t IOCTL_A2DP_GET_LINK_LIST = 0x22203C;
constexpr uint32_t IOCTL_A2DP_GET_LINK_STATE = 0x222040;
constexpr uint32_t IOCTL_A2DP_CLOSE_LINK = 0x222044;

// A2dpRole: which end the PC plays towards the remote.
constexpr uint8_t A2DP_ROLE_SOURCE = 0;  // the remote offers Audio Sink; the PC streams to it
constexpr uint8_t A2DP_ROLE_SINK = 1;    // the remote offers Audio Source; the PC plays what it receives

// Request and reply of the link codes share one buffer.
struct A2dpLinkRequest {
  int32_t Result;        // reply: the code's result; not read in a request
  uint8_t Role;          // A2dpRole of the wanted link, echoed
  uint8_t Reserved[3];   // neither read nor written
  uint64_t Address;      // BTH_ADDR: the 48-bit address in the low six octets, echoed
};
static_assert(sizeof(A2dpLinkRequest) == 16);
static_assert(offsetof(A2dpLinkRequest, Role) == 4 && offsetof(A2dpLinkRequest, Address) == 8);

struct A2dpLinkEntry {
  uint8_t Role;          // A2dpRole
  uint8_t State;         // A2dpState (1 idle, 3 open, 4 configured, 5 streaming); 0 without a role context
  uint8_t Reserved[6];   // not written
  uint64_t Address;
};
static_assert(sizeof(A2dpLinkEntry) == 16);
static_assert(offsetof(A2dpLinkEntry, State) == 1 && offsetof(A2dpLinkEntry, Address) == 8);

// Status codes read with IOCTL_A2DP_GET_STATUS.
constexpr uint32_t A2DP_STATUS_INITIAL = 0x2000A00A;        // nothing posted yet
constexpr uint32_t A2DP_STATUS_WATCHDOG = 0x2000A002;       // a connection attempt did not open in 18 s
constexpr uint32_t A2DP_STATUS_NO_RESPONSE = 0x2000A003;    // a command got no response in time
constexpr uint32_t A2DP_STATUS_REMOTE_CLOSED = 0x2000A004;  // the remote closed or aborted, or general-rejected
constexpr uint32_t A2DP_STATUS_REJECTED = 0x2000A005;       // a reject that could not be handled
constexpr uint32_t A2DP_STATUS_OPEN_FAILED = 0x2000A006;    // the signalling channel did not open
constexpr uint32_t A2DP_STATUS_ACCESS_DENIED = 0x2000A007;  // ... because access was denied

// Device-interface classes of every audio device node.
// {3881B965-6D2D-488B-BCF2-5626DF717828}: enabled while the node's stream is open.
constexpr GUID GUID_A2DP_CONNECTION_INTERFACE = {
    0x3881B965, 0x6D2D, 0x488B, {0xBC, 0xF2, 0x56, 0x26, 0xDF, 0x71, 0x78, 0x28}};
// {3881B965-6D2D-488B-BCF3-5727DF727929}: arrives with each status post.
constexpr GUID GUID_A2DP_STATUS_INTERFACE = {
    0x3881B965, 0x6D2D, 0x488B, {0xBC, 0xF3, 0x57, 0x27, 0xDF, 0x72, 0x79, 0x29}};
