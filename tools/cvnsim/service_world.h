// The audio service in a cvnsim run: whether the PC has it, the script
// commands that act on it and check it, and the summary line of what it did.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/world/world.h"
#include "tools/cvnsim/script.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

// The service's options of a run: installed and running unless --no-service.
// A script's PC has it installed at the start, unless the script installs
// it by a line of its own.
sim::world::ServiceOptions ServiceFor(const CommonOptions& options);
sim::world::ServiceOptions ServiceForScript(const CommonOptions& options, const std::vector<ScriptCommand>& commands);

// service, expect-service, radio, expect-service-request, expect-helper, expect-records,
// crash-service.
bool IsServiceOp(ScriptCommand::Op op);
bool ParseServiceLine(const std::vector<std::string>& t, ScriptCommand* c, std::string* error);

// What the service did while it was alive: the states it reported, the SDP
// records, the links its notifications brought, the requests it sent to the
// control device and the helper library's calls.
class ServiceRun {
 public:
  explicit ServiceRun(sim::world::World& world);
  ~ServiceRun();
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  struct Step {
    int code = 0;  // 0 held, 1 mismatch, 2 script error
    std::string expected, actual;
  };
  Step step(const ScriptCommand& c);
  // --crash-service: false with *error for a function the service lacks.
  bool arm_crash(const std::string& point, std::string* error) { return world_.arm_service_crash(point, error); }
  // "service CvnBtAudioServ: running, 4 SDP records, ..."; call while the world still stands.
  std::string summary() const;

  struct State;

 private:
  sim::world::World& world_;
  std::unique_ptr<State> state_;
};

}  // namespace cvnsim
