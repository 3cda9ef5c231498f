// An application beside cvnsim play --to pc: a program of the PC's user that
// uses RarOrodeDuror, with the outside AVRCP driver serving the phone's
// player, running timed actions while the phone streams.
#pragma once

#include <memory>
#include <vector>

#include "tools/cvnsim/app_actions.h"

namespace sim::apps {
class PlayerApp;
}
namespace sim::avrcp {
class AvrcpDriver;
}

namespace cvnsim {

class PlayApp {
 public:
  // Installs the library and the AVRCP driver and starts the application.
  explicit PlayApp(const std::vector<AppAction>& actions);
  // Ends the application and removes the driver.
  ~PlayApp();
  PlayApp(const PlayApp&) = delete;
  PlayApp& operator=(const PlayApp&) = delete;

  AppActionRunner& runner() { return *runner_; }
  // Runs what is left, one second past the last action, and prints the summary.
  void finish();

 private:
  std::unique_ptr<sim::avrcp::AvrcpDriver> driver_;
  std::unique_ptr<sim::apps::PlayerApp> app_;
  std::unique_ptr<AppActionRunner> runner_;
  int64_t last_ns_ = 0;
};

}  // namespace cvnsim
