// Stand-in of the driver core's reports and the render endpoint's notices:
// every call is logged, nothing else happens.
#include "driver/core/a2dp_endpoint.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"

namespace {

// Gathers the reports and endpoint notices in one process-wide list, in the order they were
// logged. Each report function traces itself and then calls Log, which appends under the list's
// mutex. A2dpReportsTaken hands the whole list to its caller and leaves an empty one behind.
void Log(A2dpReportKind kind, PDEVICE_OBJECT device, ULONG value) {
  A2dpReportLog& log = A2dpReports();
  std::lock_guard<std::mutex> guard(log.Lock);
  log.Reports.push_back({kind, device, value});
}

}  // namespace

// Allocated on first use and not freed, so a report made during static destruction still finds the
// log.
A2dpReportLog& A2dpReports() {
  static A2dpReportLog* log = new A2dpReportLog;
  return *log;
}

std::vector<A2dpReport> A2dpReportsTaken() {
  A2dpReportLog& log = A2dpReports();
  std::lock_guard<std::mutex> guard(log.Lock);
  std::vector<A2dpReport> taken;
  // The swap takes and clears under one lock, so a report is neither lost nor returned twice.
  taken.swap(log.Reports);
  return taken;
}

void A2dpPostStatus(PDEVICE_OBJECT device, ULONG code) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "status 0x%08X", code);
  Log(A2dpReportKind::PostStatus, device, code);
}

void A2dpOnConnectResult(PDEVICE_OBJECT device, BOOLEAN opened) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "connect result %u", opened);
  // Any nonzero BOOLEAN is logged as 1.
  Log(A2dpReportKind::ConnectResult, device, opened ? 1 : 0);
}

void A2dpOnStreamIdle(PDEVICE_OBJECT device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "stream idle");
  Log(A2dpReportKind::StreamIdle, device, 0);
}

void EndpointStreamOpened(PDEVICE_OBJECT device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "endpoint stream opened");
  Log(A2dpReportKind::EndpointOpened, device, 0);
}

void EndpointStreamClosed(PDEVICE_OBJECT device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "endpoint stream closed");
  Log(A2dpReportKind::EndpointClosed, device, 0);
}
