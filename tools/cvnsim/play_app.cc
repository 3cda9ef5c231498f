/*
 * Sets up a simulated user application beside a stream and hands its timed actions to a runner.
 * The constructor resets WMI state, then installs the library and driver before the application
 * starts. finish() drains the runner, then reads its summary.
 */
#include "tools/cvnsim/play_app.h"

#include <algorithm>
#include <cstdio>

#include "platform/kernel/clock.h"
#include "platform/win32/wmi.h"
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"

namespace cvnsim {

PlayApp::PlayApp(const std::vector<AppAction>& actions) {
  platform::win32::wmi::reset();
  sim::rarorodeduror::install();
  driver_ = std::make_unique<sim::avrcp::AvrcpDriver>();
  app_ = std::make_unique<sim::apps::PlayerApp>(platform::win32::Token::User(L"alice"));
  runner_ = std::make_unique<AppActionRunner>(actions, *app_, driver_.get());
  for (const auto& a : actions) last_ns_ = std::max(last_ns_, a.at_ns);
  std::printf("application of alice with RarOrodeDuror; AVRCP driver: RarOrodeDuror0\n");
}

PlayApp::~PlayApp() {
  // The runner was built on the application and driver, so it goes first; WMI is reset once all
  // three are gone.
  runner_.reset();
  app_.reset();
  driver_.reset();
  platform::win32::wmi::reset();
}

void PlayApp::finish() {
  runner_->finish(last_ns_ + platform::seconds(1));
  const AppRunSummary s = runner_->summary();
  std::printf("application: %zu calls, %zu commands received by the AVRCP driver, %zu callbacks\n", s.calls,
              s.received, s.callbacks);
}

}  // namespace cvnsim
