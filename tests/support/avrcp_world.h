// Fixture of the library's tests: a virtual PC with RarOrodeDuror on its
// disk, WMI with the outside AVRCP driver as its provider, and applications
// that load the library. Every test ends with no process, platform thread,
// COM object or BSTR left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"

class AvrcpWorldTest : public testing::Test {
 protected:
  using Token = platform::win32::Token;

  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
    platform::win32::scm::reset();
    platform::win32::wmi::reset();
    sim::rarorodeduror::install();
    trace_ = std::make_unique<platform::win32::debug_output::Capture>();
  }

  void TearDown() override {
    apps_.clear();
    platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(600));
    platform::run_until_idle();
    driver_.reset();
    platform::win32::wmi::reset();
    EXPECT_TRUE(platform::win32::live_processes().empty());
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
    EXPECT_EQ(0, platform::win32::com::live_objects());
    EXPECT_EQ(0, platform::win32::com::live_strings());
    trace_.reset();
  }

  // The outside AVRCP driver with its instance names; player: its phone's
  // player answers commands with events; delay: the time each call takes.
  sim::avrcp::AvrcpDriver& Driver(std::vector<std::wstring> instances = {L"RarOrodeDuror0"}, bool player = true,
                                  int64_t delay_ns = 0) {
    sim::avrcp::AvrcpDriver::Options options;
    options.instances = std::move(instances);
    options.player = player;
    options.answer_delay_ns = delay_ns;
    driver_ = std::make_unique<sim::avrcp::AvrcpDriver>(std::move(options));
    return *driver_;
  }

  sim::apps::PlayerApp& App(Token token = Token::User()) {
    apps_.push_back(std::make_unique<sim::apps::PlayerApp>(std::move(token)));
    return *apps_.back();
  }

  // The instance names of every call the driver received, in order.
  std::vector<std::wstring> Attempts() const {
    std::vector<std::wstring> names;
    if (driver_) {
      for (const auto& r : driver_->received()) names.push_back(r.instance);
    }
    return names;
  }

  static std::wstring Candidate(int i) { return L"RarOrodeDuror" + std::to_wstring(i); }

  // The library traces as debug output.
  std::unique_ptr<platform::win32::debug_output::Capture> trace_;
  std::unique_ptr<sim::avrcp::AvrcpDriver> driver_;
  std::vector<std::unique_ptr<sim::apps::PlayerApp>> apps_;
};
