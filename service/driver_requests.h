// The driver's control device, its control codes and the 16-byte records of
// its requests and replies, as the service sends and reads them.
#pragma once

#include "platform/win32/win32.h"

#define CONTROL_DEVICE_PATH L"\\\\.\\CvnA2dpSn"

constexpr DWORD IOCTL_A2DP_CONNECT = 0x222004;
constexpr DWORD IOCTL_A2DP_DISCONNECT = 0x222008;
constexpr DWORD IOCTL_A2DP_GET_SINK_FORMAT = 0x222034;
constexpr DWORD IOCTL_A2DP_GET_LINK_COUNTS = 0x222038;
constexpr DWORD IOCTL_A2DP_GET_LINK_LIST = 0x22203C;
constexpr DWORD IOCTL_A2DP_CLOSE_LINK = 0x222044;

// Request and reply share one layout: Result (reply), role, address.
struct A2dpLinkRequest {
  LONG Result;
  UCHAR Role;
  UCHAR Reserved[3];
  ULONGLONG Address;
};

struct A2dpLinkEntry {
  UCHAR Role;
  UCHAR State;  // the driver's A2dpState: 1 idle, 3 open, 4 configured, 5 streaming
  UCHAR Reserved[6];
  ULONGLONG Address;
};

static_assert(sizeof(A2dpLinkRequest) == 16 && sizeof(A2dpLinkEntry) == 16);

constexpr UCHAR kDriverStateStreaming = 5;
constexpr LONG kResultFailed = -1;
