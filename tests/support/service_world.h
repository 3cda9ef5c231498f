// Fixture of the service's tests: a virtual PC with the package's files on
// its disk, the outside helper library, a USB radio and the service manager;
// tests act as programs of the PC (an administrator's, a user's) and read the
// service's trace and the library's (its debug output).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/win32.h"
#include "sim/helper_library/vavorurevo.h"
#include "sim/package/package.h"
#include "sim/pc/usb_radio.h"
#include "tests/support/service_pc.h"

// Gives each test a fresh virtual PC, drives the service on it from outside and checks that
// nothing is left running. SetUp resets the clock and the PC before it starts the two captures, so
// a test reads only what came after. Programs and controls run under a token, while the waiting
// methods drive the virtual clock until a condition holds or their limit passes. TearDown stops a
// service that is still registered, lets the processes end and only then drops captures and
// radios.
class ServiceWorldTest : public testing::Test {
 protected:
  using Token = platform::win32::Token;

  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    service_pc::Reset();
    trace_ = std::make_unique<platform::trace::UserModeCapture>();
    library_ = std::make_unique<platform::win32::debug_output::Capture>();
  }

  void TearDown() override {
    // An unregistered service is skipped because StopService would wait for a stopped state that
    // State() cannot report for it.
    if (platform::win32::scm::exists(sim::package::kServiceName)) StopService();
    platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(120));
    platform::run_until_idle();
    EXPECT_TRUE(platform::win32::live_processes().empty());
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
    trace_.reset();
    library_.reset();
    radios_.clear();
  }

  static Token Admin() { return Token::User(L"admin", true); }

  // The returned reference stays good when more radios are added, since the vector holds pointers;
  // it ends when TearDown clears the list. A filters value of nullopt is passed on as no value,
  // which is distinct from an empty list.
  sim::UsbRadio& AddRadio(std::optional<std::vector<std::u16string>> filters = std::vector<std::u16string>{u"CvnBtFilter"},
                          std::u16string instance = u"5&2C3E7F1&0&2") {
    sim::UsbRadio::Identity id;
    id.lower_filters = std::move(filters);
    id.instance = std::move(instance);
    radios_.push_back(std::make_unique<sim::UsbRadio>(id));
    radios_.back()->plug();
    return *radios_.back();
  }

  // The service's program with arguments, as the token's process.
  platform::win32::RunResult RunService(std::vector<std::wstring> arguments, Token token = Admin()) {
    return platform::win32::run_program(sim::package::kServicePath, std::move(arguments), token);
  }

  // Installs (and so starts) the service, then waits until it is running.
  void Install() {
    // A failed ASSERT leaves only this method; the calling test body goes on.
    ASSERT_EQ(0u, RunService({L"install"}).exit_code);
    WaitForState(SERVICE_RUNNING);
    platform::run_until_idle();
  }

  DWORD State() {
    auto s = platform::win32::scm::status(sim::package::kServiceName);
    // 0 is no SERVICE_ state (SERVICE_STOPPED is 1), so it stands for a service without a status.
    return s ? s->dwCurrentState : 0;
  }

  bool WaitForState(DWORD state, int64_t limit = platform::seconds(60)) {
    return platform::run_until([&] { return State() == state; }, limit);
  }

  // Sends a control as the token's process; the error of a refused one.
  DWORD Control(DWORD code, Token token = Admin(), SERVICE_STATUS* out = nullptr) {
    DWORD error = 0;
    SERVICE_STATUS status{};
    platform::win32::run_as(token, [&] {
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      // Tries every right but DELETE first. A token refused that gets the narrower handle below,
      // which lacks SERVICE_STOP, so a stop sent through it fails in ControlService with access
      // denied.
      SC_HANDLE service = manager ? OpenServiceW(manager, L"CvnBtAudioServ", SERVICE_ALL_ACCESS & ~DELETE) : nullptr;
      if (service == nullptr) {
        service = manager ? OpenServiceW(manager, L"CvnBtAudioServ",
                                         SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE)
                          : nullptr;
      }
      if (service == nullptr) {
        // Read before the handles are closed, as a later call may change the last error.
        error = GetLastError();
      } else if (!ControlService(service, code, &status)) {
        error = GetLastError();
      }
      if (service) CloseServiceHandle(service);
      if (manager) CloseServiceHandle(manager);
      return 0;
    });
    if (out) *out = status;
    return error;
  }

  void StopService() {
    // Only a running service is sent the stop; in other states this just waits, and returns at
    // once when it has already stopped.
    if (State() == SERVICE_RUNNING) Control(SERVICE_CONTROL_STOP);
    WaitForState(SERVICE_STOPPED, platform::seconds(120));
  }

  bool ServiceGone() {
    // Waits for every process of the PC, not just the service's, and looks at the registration
    // only once they have ended.
    return platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(60)) &&
           !platform::win32::scm::exists(sim::package::kServiceName);
  }

  size_t RecordCount() { return platform::bth::local::records().size(); }

  std::vector<DWORD> States() {
    auto r = platform::win32::scm::report(sim::package::kServiceName);
    return r ? r->states : std::vector<DWORD>{};
  }

  std::unique_ptr<platform::trace::UserModeCapture> trace_;
  std::unique_ptr<platform::win32::debug_output::Capture> library_;
  std::vector<std::unique_ptr<sim::UsbRadio>> radios_;
};
