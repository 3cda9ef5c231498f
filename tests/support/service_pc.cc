/*
 * Puts the virtual PC into a known state, installs the service on it and stops it again. The
 * platform's registry, process and service manager state is global, so Reset comes before
 * InstallAndWait, and Stop ends what that started. Both waits poll a condition through run_until,
 * up to a limit.
 */
#include "tests/support/service_pc.h"

#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/registry_store.h"
#include "platform/win32/win32.h"
#include "sim/helper_library/vavorurevo.h"
#include "sim/package/package.h"

namespace service_pc {

void Reset() {
  platform::registry::reset();
  platform::devif::reset();
  platform::devnode::reset();
  platform::bth::local::reset();
  platform::win32::reset_processes();
  platform::win32::scm::reset();
  platform::win32::cm::set_list_delay_ms(0);
  // The helper library is installed first and its call log cleared after, so a test starts with an
  // empty log.
  sim::vavorurevo::install();
  sim::vavorurevo::clear_calls();
  sim::package::install_files();
}

bool InstallAndWait() {
  const auto r = platform::win32::run_program(sim::package::kServicePath, {L"install"},
                                              platform::win32::Token::User(L"admin", true));
  // A non-zero exit code returns at once, without the ten-second wait.
  if (r.exit_code != 0) return false;
  return platform::run_until(
      [] {
        auto s = platform::win32::scm::status(sim::package::kServiceName);
        // Running alone is not enough: the records must also number four in the same poll, or the
        // wait goes on and ends in false.
        return s && s->dwCurrentState == SERVICE_RUNNING && platform::bth::local::records().size() == 4;
      },
      platform::seconds(10));
}

void Stop() {
  platform::win32::run_as(platform::win32::Token::User(L"admin", true), [] {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"CvnBtAudioServ", SERVICE_STOP) : nullptr;
    SERVICE_STATUS status{};
    if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return 0;
  });
  // This waits for every process of the PC, not the service's alone, so another program still
  // running holds it for up to 60 seconds.
  platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(60));
}

}  // namespace service_pc
