// What the driver core was told by the AVDTP engine and the stream
// lifecycle, as its traces show it: status posts, connection results, the
// stream going idle and the render endpoint's notices, per device, in order.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "driver/core/trace.h"
#include "platform/kernel/io.h"

enum class A2dpReportKind { PostStatus, ConnectResult, StreamIdle, EndpointOpened, EndpointClosed };

struct A2dpReport {
  A2dpReportKind Kind;
  PDEVICE_OBJECT Device;
  ULONG Value;  // the status code, or 1/0 for a connection result
  bool operator==(const A2dpReport&) const = default;
};

inline void PrintTo(const A2dpReport& r, std::ostream* os) {
  static const char* const kNames[] = {"PostStatus", "ConnectResult", "StreamIdle", "EndpointOpened", "EndpointClosed"};
  *os << kNames[static_cast<int>(r.Kind)] << "(" << static_cast<void*>(r.Device) << ", " << r.Value << ")";
}

// Records the driver core's report traces while it lives.
class ReportLog {
 public:
  ReportLog() : capture_(std::make_unique<platform::trace::Capture>(TRACE_CORE, TRACE_LEVEL_VERBOSE)) {}

  // The reports since the last call.
  std::vector<A2dpReport> take() {
    std::vector<A2dpReport> out;
    const auto records = capture_->records();
    for (size_t i = seen_; i < records.size(); ++i) {
      if (auto r = Parse(records[i])) out.push_back(*r);
    }
    seen_ = records.size();
    return out;
  }

 private:
  static std::optional<A2dpReport> Parse(const TraceRecord& r) {
    void* device = nullptr;
    unsigned code = 0;
    const char* t = r.text.c_str();
    auto d = [&] { return static_cast<PDEVICE_OBJECT>(device); };
    if (r.function == "A2dpPostStatus" && std::sscanf(t, "device %p: status 0x%x", &device, &code) == 2) {
      return A2dpReport{A2dpReportKind::PostStatus, d(), code};
    }
    if (r.function == "A2dpOnConnectResult" && std::sscanf(t, "device %p:", &device) == 1) {
      return A2dpReport{A2dpReportKind::ConnectResult, d(), r.text.find("not opened") == std::string::npos ? 1u : 0u};
    }
    if (r.function == "A2dpOnStreamIdle" && std::sscanf(t, "device %p:", &device) == 1) {
      return A2dpReport{A2dpReportKind::StreamIdle, d(), 0};
    }
    if ((r.function == "EndpointStreamOpened" || r.function == "EndpointStreamClosed") &&
        std::sscanf(t, "render endpoint of device %p:", &device) == 1) {
      return A2dpReport{r.function == "EndpointStreamOpened" ? A2dpReportKind::EndpointOpened
                                                             : A2dpReportKind::EndpointClosed,
                        d(), 0};
    }
    return std::nullopt;
  }

  std::unique_ptr<platform::trace::Capture> capture_;
  size_t seen_ = 0;
};
