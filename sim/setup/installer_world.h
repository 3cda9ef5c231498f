// A virtual PC for the installer: its OS (version, 32- or 64-bit, what
// kernel32 exports), its clock, its USB Bluetooth adapters, its disk with
// the package folder (Install.exe, setup.exe and the package configuration)
// and the setup engine. Made whole by the constructor and taken down by the
// destructor, so it can become one part of a larger world.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/system_info.h"
#include "sim/setup/setup_engine.h"

namespace sim {

// USB hardware IDs of Bluetooth radios the PC can have: an ordinary one and
// one of the QX6190 family, which Install refuses the sink profile.
inline constexpr wchar_t kOrdinaryAdapter[] = L"USB\\VID_0A12&PID_0001&REV_8891";
inline constexpr wchar_t kQX6190Adapter[] = L"USB\\VID_3A96&PID_6190&REV_0100";

struct InstallerWorldOptions {
  platform::win32::PcSystem system = platform::win32::PcSystem::Windows10();
  // The PC's local time when the world is made.
  SYSTEMTIME start_time = {2018, 3, 1, 5, 9, 4, 3, 0};
  std::wstring package_folder = L"C:\\Users\\alice\\Downloads\\CVN_BT";
  // The first hardware ID of each USB Bluetooth radio present ("VID_xxxx&PID_yyyy" is enough).
  std::vector<std::wstring> adapters = {kOrdinaryAdapter};
  bool package_config_sp = true;  // BTIsConfigSP.ini in the package folder
  bool package_config = true;     // BTIsConfig.ini in the package folder
  SetupEngine::Presence setup = SetupEngine::Presence::Program;
  DWORD setup_exit_code = 0;
  DWORD setup_run_time_ms = 30'000;
  // The host folder the PC's drives live in; empty for a fresh temporary
  // folder that goes with the world.
  std::string host_root;
};

struct InstallRun {
  DWORD exit_code = STILL_ACTIVE;
  std::string console;  // Install's standard output, octet for octet
  std::string log;      // BTInstall.log afterwards
  std::wstring installed_config_path;            // where BTIsConfig.ini was placed, if anywhere
  std::optional<std::string> installed_config;   // its octets
  std::vector<SetupRun> setup_runs;
  int64_t ended_at_ns = 0;  // platform time when Install ended
};

class InstallerWorld {
 public:
  explicit InstallerWorld(InstallerWorldOptions options = {});
  ~InstallerWorld();
  InstallerWorld(const InstallerWorld&) = delete;
  InstallerWorld& operator=(const InstallerWorld&) = delete;

  // Starts Install.exe from the package folder with the arguments after the
  // program's name, as typed, and drives time until it has ended.
  InstallRun run(const std::wstring& arguments);

  std::wstring install_program() const { return options_.package_folder + L"\\Install.exe"; }
  SetupEngine& setup() { return *setup_; }
  const InstallerWorldOptions& options() const { return options_; }
  const std::string& host_root() const { return host_root_; }

  static constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\Corvane\\BTInstall.log";
  static constexpr wchar_t kDefaultConfigSP[] = L"[General]\r\nPackage=SP\r\n[Windows10]\r\nA2DPSNK=0\r\nA2DP=0\r\n";
  static constexpr wchar_t kDefaultConfig[] = L"[General]\r\nPackage=Full\r\n[Windows7]\r\nA2DPSNK=0\r\n";

 private:
  InstallerWorldOptions options_;
  std::string host_root_;
  bool own_root_ = false;
  std::vector<std::u16string> nodes_;
  std::unique_ptr<SetupEngine> setup_;
};

// The USB radio's device node (and the Bluetooth enumerator above it) for a
// hardware ID or a "VID_xxxx&PID_yyyy" fragment; the node's instance IDs.
std::vector<std::u16string> AddUsbBluetoothAdapter(const std::wstring& id, int index);

}  // namespace sim
