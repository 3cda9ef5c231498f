// Reports of the AVDTP engine and the stream lifecycle to the driver core:
// status codes, connection results and the stream going idle.
#pragma once

#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

// Status codes posted for the service.
constexpr ULONG A2DP_STATUS_INITIAL = 0x2000A00A;
constexpr ULONG A2DP_STATUS_WATCHDOG = 0x2000A002;
constexpr ULONG A2DP_STATUS_NO_RESPONSE = 0x2000A003;
constexpr ULONG A2DP_STATUS_REMOTE_CLOSED = 0x2000A004;
constexpr ULONG A2DP_STATUS_REJECTED = 0x2000A005;
constexpr ULONG A2DP_STATUS_OPEN_FAILED = 0x2000A006;
constexpr ULONG A2DP_STATUS_ACCESS_DENIED = 0x2000A007;

void A2dpPostStatus(PDEVICE_OBJECT device, ULONG code);
// The connection-state report: opened when the stream became open, not
// opened when a connection failed or its channels were torn down.
void A2dpOnConnectResult(PDEVICE_OBJECT device, BOOLEAN opened);
// The stream of the device went idle; completes a pending disconnection.
void A2dpOnStreamIdle(PDEVICE_OBJECT device);

// What the stand-in of the driver core was told, in order, for tests and
// harnesses until the driver core lands.
enum class A2dpReportKind { PostStatus, ConnectResult, StreamIdle, EndpointOpened, EndpointClosed };

struct A2dpReport {
  A2dpReportKind Kind;
  PDEVICE_OBJECT Device;
  ULONG Value;  // the status code, or 1/0 for a connection result
  bool operator==(const A2dpReport&) const = default;
};

struct A2dpReportLog {
  std::mutex Lock;
  std::vector<A2dpReport> Reports;
};

A2dpReportLog& A2dpReports();
std::vector<A2dpReport> A2dpReportsTaken();  // a copy, and the log emptied
