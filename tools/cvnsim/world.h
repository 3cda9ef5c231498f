// The options every cvnsim verb takes, the world they make for a run, and
// the driver's traces while it runs.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/trace.h"
#include "platform/kernel/trace_session.h"
#include "platform/kernel/trace_text.h"
#include "sim/world/world.h"
#include "tools/cvnsim/fault_knobs.h"

namespace cvnsim {

struct CommonOptions {
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::string capture;
  std::string trace;  // MODULES:LEVEL as given
  uint32_t trace_flags = 0;          // the driver's modules
  uint32_t trace_service_flags = 0;  // the service's areas
  uint8_t trace_level = 0;
  bool verbose = false;
  // The PC runs its audio service (--no-service: it does not).
  bool service = true;
  // LowerFilters of the PC's USB radio (--radio-filters; none: no value).
  std::optional<std::vector<std::u16string>> radio_filters = std::vector<std::u16string>{u"CvnBtFilter"};
  bool helper_library = true;  // --no-helper-library: VavOrureVo is not on the disk
  // --crash-service FUNCTION[:MODULE]: the service crashes there once.
  std::string crash_service;
  FaultOptions faults;  // fault_knobs.h
};

// Takes --setting, --capture, --trace, --verbose, --no-service, --radio-filters,
// --no-helper-library, --crash-service and the fault options from argv; false with a
// message for a malformed one. Unknown arguments are left in `rest`.
bool ParseCommonOptions(int argc, char** argv, int first, CommonOptions* options, std::vector<std::string>* rest,
                        std::string* error);

// The world of a run: its settings and capture, with the air delay given.
sim::world::Options WorldOptions(const CommonOptions& options, int64_t air_delay_ns);

// The traces of a run, from the process's trace sessions for the driver's
// and the service's providers: the modules, areas and level asked for go to
// stderr, each message decoded by its format; the SinkStream blocks the driver dropped for want of a pending
// read, and those cut by a shorter read, are counted whatever is printed.
// It also holds the run's fault knobs: made before the world, gone after it.
class RunTraces {
 public:
  explicit RunTraces(const CommonOptions& options);
  ~RunTraces();
  RunTraces(const RunTraces&) = delete;
  RunTraces& operator=(const RunTraces&) = delete;
  uint64_t sink_blocks_dropped() const { return dropped_->load(); }
  // Blocks longer than the read that took them (the rest was dropped).
  uint64_t sink_blocks_cut() const { return cut_->load(); }
  FaultRun& faults() { return *faults_; }

 private:
  std::unique_ptr<FaultRun> faults_;
  std::unique_ptr<platform::trace::SessionListener> driver_;
  std::unique_ptr<platform::trace::UserModeCapture> service_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> cut_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// After the run's world is gone: true when the run gave back every pool
// block (LeakSanitizer cannot see tracked blocks: the pool's own map keeps
// them reachable); false, with the blocks named on stderr, when some are left.
bool PoolEmptyAtEnd(const char* verb);

std::string FormatTime(int64_t ns);

}  // namespace cvnsim
