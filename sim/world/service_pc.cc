/*
 * Drives the audio service by turning blocking service manager calls into steps of platform time.
 * Calls that need rights run under an administrator or plain user token, and time is then driven
 * until the service runs or its processes have ended, so a caller gets a settled result. Install,
 * Start and Boot share one ending, Settle, and so one meaning of success. The state lives in the
 * platform layer's globals rather than here, so NewMachine must come before the other calls, and
 * Forget resets much of it once the last process has gone.
 */
#include "sim/world/service_pc.h"

#include <cstdlib>
#include <filesystem>

#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"
#include "sim/helper_library/vavorurevo.h"
#include "sim/package/package.h"

namespace sim::world::service_pc {

namespace {

using platform::win32::Token;

// The service manager starts a process within this; a radio without the
// filter ends it at once.
constexpr int64_t kStartLimitNs = 60'000'000'000;
// Its stop waits at most 20 s for a connect in flight, then closes links.
constexpr int64_t kStopLimitNs = 120'000'000'000;

Token Administrator() { return Token::User(L"admin", true); }

// RUNNING alone is not enough: the stack must also hold exactly four local records, so a service
// that started but registered three counts as not running.
bool Running() {
  auto s = platform::win32::scm::status(sim::package::kServiceName);
  return s && s->dwCurrentState == SERVICE_RUNNING && platform::bth::local::records().size() == 4;
}

// Until it reports RUNNING (its start then runs at once) or its process has
// ended; true when it runs with its records.
bool Settle() {
  // The empty process list ends the wait early when the service dies during its start; otherwise a
  // failed start would use up the whole 60 s.
  platform::run_until(
      [] { return State() == SERVICE_RUNNING || platform::win32::live_processes().empty(); }, kStartLimitNs);
  // Work already due is finished before the records are counted, since the wait above can end as
  // soon as the state turns RUNNING.
  platform::run_until_idle();
  return Running();
}

}  // namespace

// The resets come before the early return, so a machine without the service also starts with
// nothing left from the previous one. The helper library can be left out while the package's files
// are still put in place.
void NewMachine(const ServiceOptions& options) {
  platform::bth::local::reset();
  platform::win32::reset_processes();
  platform::win32::scm::reset();
  platform::win32::cm::set_list_delay_ms(0);
  platform::win32::disarm_crash_points();
  platform::win32::clear_crash_reports();
  sim::vavorurevo::clear_calls();
  if (!options.present) return;
  if (options.helper_library) sim::vavorurevo::install();
  sim::package::install_files();
}

bool Install() {
  sim::package::install_files();
  const auto r = platform::win32::run_program(sim::package::kServicePath, {L"install"}, Administrator());
  // A failed install command returns at once, without waiting for a service to settle.
  if (r.exit_code != 0) return false;
  return Settle();
}

// In a state other than RUNNING or START_PENDING no control is sent, and the call just waits for
// the processes to end. That wait covers the live processes of the whole PC, not just the
// service's.
void Stop() {
  if (State() == SERVICE_RUNNING || State() == SERVICE_START_PENDING) {
    platform::win32::run_as(Administrator(), [] {
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      SC_HANDLE service = manager ? OpenServiceW(manager, sim::package::kServiceName.c_str(), SERVICE_STOP) : nullptr;
      SERVICE_STATUS status{};
      if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
      if (service) CloseServiceHandle(service);
      if (manager) CloseServiceHandle(manager);
      return 0;
    });
  }
  platform::run_until([] { return platform::win32::live_processes().empty(); }, kStopLimitNs);
  platform::run_until_idle();
}

// The result of StartServiceW is not looked at; success is judged by Settle. If the service was
// already running, the wait ends at once and the answer is whether its records are there.
bool Start() {
  platform::win32::run_as(Administrator(), [] {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, sim::package::kServiceName.c_str(), SERVICE_START) : nullptr;
    if (service) StartServiceW(service, 0, nullptr);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return 0;
  });
  return Settle();
}

// The exit code is ignored: what counts is that no process is left, whether or not the command
// found a service to remove.
void Uninstall() {
  platform::win32::run_program(sim::package::kServicePath, {L"uninstall"}, Administrator(), kStopLimitNs);
  platform::run_until([] { return platform::win32::live_processes().empty(); }, kStopLimitNs);
  platform::run_until_idle();
}

bool Boot() {
  platform::win32::scm::boot();
  return Settle();
}

// 0 means that the service manager has no status for the service; it cannot be mistaken for a
// state, as SERVICE_STOPPED is already 1.
uint32_t State() {
  auto s = platform::win32::scm::status(sim::package::kServiceName);
  return s ? s->dwCurrentState : 0;
}

std::vector<uint32_t> States() {
  auto r = platform::win32::scm::report(sim::package::kServiceName);
  return r ? std::vector<uint32_t>(r->states.begin(), r->states.end()) : std::vector<uint32_t>{};
}

unsigned Starts() {
  auto r = platform::win32::scm::report(sim::package::kServiceName);
  return r ? r->starts : 0;
}

uint32_t Control(uint32_t code, bool administrator) {
  DWORD error = 0;
  const Token token = administrator ? Administrator() : Token::User(L"user", false);
  // A stop needs SERVICE_STOP; the library's codes need only the user-defined control right.
  const DWORD access = code == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_USER_DEFINED_CONTROL;
  platform::win32::run_as(token, [&] {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, sim::package::kServiceName.c_str(), access) : nullptr;
    SERVICE_STATUS status{};
    // The error is read before the handles are closed, as a later call could overwrite it. A
    // manager or service that would not open leaves service null, so that failure is reported here
    // too.
    if (service == nullptr || !ControlService(service, code, &status)) error = GetLastError();
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return 0;
  });
  return error;
}

// Splits at the first colon: "ReadFile:abc.dll" gives function ReadFile and module abc.dll, while
// "ReadFile" leaves the module empty. "ReadFile:" and ":abc.dll" are refused with a text in error,
// which must not be null.
bool ArmCrash(const std::string& point, std::string* error) {
  const size_t colon = point.find(':');
  const std::string function = point.substr(0, colon);
  const std::string module = colon == std::string::npos ? std::string() : point.substr(colon + 1);
  if (function.empty() || (colon != std::string::npos && module.empty())) {
    *error = "a crash point is FUNCTION[:MODULE]: " + point;
    return false;
  }
  platform::win32::CrashPoint p;
  // The file name after the last backslash, the same form that Crashes compares with a report's
  // program.
  p.program = sim::package::kServicePath.substr(sim::package::kServicePath.find_last_of(L'\\') + 1);
  p.function = function;
  p.module = std::wstring(module.begin(), module.end());
  return platform::win32::arm_crash_point(p, error);
}

// A report is listed even when no dump is found for it; its dump path then stays empty.
std::vector<World::ServiceCrash> Crashes() {
  std::vector<World::ServiceCrash> list;
  const std::wstring program = sim::package::kServicePath.substr(sim::package::kServicePath.find_last_of(L'\\') + 1);
  for (const auto& r : platform::win32::crash_reports()) {
    if (r.program != program) continue;
    World::ServiceCrash c;
    c.module = std::string(r.module.begin(), r.module.end());
    c.function = r.function;
    c.process_id = r.process_id;
    c.thread_id = r.thread_id;
    c.code = r.code;
    // The dump the filter left in the module's folder under the system's temporary folder.
    const std::wstring folder = L"C:\\Windows\\TEMP\\" + r.module;
    // Process 12 and thread 34 give "-P12-T34.dmp", which ties a dump to its report whatever the
    // name begins with.
    const std::string suffix = "-P" + std::to_string(r.process_id) + "-T" + std::to_string(r.thread_id) + ".dmp";
    platform::win32::fs::Location l;
    DWORD error;
    std::error_code ec;
    if (platform::win32::fs::locate(folder, &l, &error) && l.directory) {
      for (const auto& e : std::filesystem::directory_iterator(l.host, ec)) {
        const std::string name = e.path().filename().string();
        // An ends-with test; the length check comes first because the subtraction would wrap
        // around for a shorter name.
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        c.dump = "C:\\Windows\\TEMP\\" + c.module + "\\" + name;
        c.dump_size = e.file_size(ec);
      }
    }
    list.push_back(c);
  }
  return list;
}

std::string MakeDiskFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cvn-pc-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern itself, so pattern is the folder's path
  // on success; an empty string reports failure.
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

void MountDisk(const std::string& host_root) {
  platform::win32::fs::mount(host_root);
  for (const wchar_t* folder : {L"C:\\Windows\\System32", L"C:\\Windows\\TEMP", L"C:\\Users"}) {
    platform::win32::fs::make_folders(folder);
  }
}

void UnmountDisk(const std::string& host_root, bool remove) {
  // The drives are unmounted before their host folder is deleted. A removal error is dropped into
  // ec, so taking a world down does not throw for it.
  platform::win32::fs::unmount();
  std::error_code ec;
  if (remove && !host_root.empty()) std::filesystem::remove_all(host_root, ec);
}

void Forget() {
  // With a process still alive nothing at all is reset, not even the records or subscriptions.
  if (!platform::win32::live_processes().empty()) return;  // a hung service is the clock's to report
  platform::win32::scm::reset();
  platform::win32::reset_processes();
  platform::bth::local::reset();
  platform::win32::wmi::reset();  // what the library's applications subscribed to
}

}  // namespace sim::world::service_pc
