/*
 * Builds a virtual PC for the installer, starts the installer in it and gathers what it leaves
 * behind. The constructor mounts a host folder as the PC's disk, sets the system and the clock,
 * writes the package and adds the setup engine and the adapter nodes. run() then starts the
 * installer as a process, drives time until it ends and reads the log, the placed configuration
 * and the engine's records back. Disk, images, nodes and system settings are reached through the
 * platform's free functions and not held in the object, so the destructor has to undo them one by
 * one.
 */
#include "sim/setup/installer_world.h"

#include <cstdlib>
#include <filesystem>

#include "install/install.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_nodes.h"
#include "platform/win32/code_page.h"
#include "platform/win32/create_process.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"

namespace sim {

namespace {

using platform::win32::to_utf16;

// {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}
constexpr GUID kBluetoothClass = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};

// A run of Install that never ends is a fault of the run: it is cut here.
constexpr int64_t kRunLimitNs = 24 * 3600 * platform::kNsPerSecond;

// mkdtemp fills in the six X's in place, so the pattern has to be a writable string that ends in
// them. Empty when the folder could not be made, which the destructor checks before it deletes
// anything.
std::string MakeTemporaryRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cvn-pc-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

const wchar_t* const kStandardFolders[] = {
    L"C:\\Windows\\System32", L"C:\\ProgramData", L"C:\\Program Files", L"C:\\Users\\alice\\Downloads"};
const wchar_t* const kStandardFolders64[] = {L"C:\\Windows\\SysWOW64", L"C:\\Program Files (x86)"};

// Encodes in the PC's own ANSI code page, so set_pc_system() must come before the configuration
// files are written.
std::string Ansi(const wchar_t* text) {
  return platform::win32::encode(platform::win32::pc_system().ansi_code_page, text);
}

}  // namespace

std::vector<std::u16string> AddUsbBluetoothAdapter(const std::wstring& id, int index) {
  std::wstring first = id;
  // A bare fragment gets the bus prefix and a revision: VID_0A12&PID_0001 becomes
  // USB\VID_0A12&PID_0001&REV_0100. An ID with a backslash in it is used as given.
  if (!first.starts_with(L"USB\\") && first.find(L'\\') == std::wstring::npos) first = L"USB\\" + first + L"&REV_0100";
  platform::devnode::NodeState radio;
  radio.present = true;
  radio.setup_class = kBluetoothClass;
  radio.description = u"Generic Bluetooth Radio";
  radio.hardware_ids.push_back(to_utf16(first));
  // The second hardware ID is the first without its revision, so the list goes from specific to
  // general. An ID without &REV_ gets just the one.
  const size_t rev = first.find(L"&REV_");
  if (rev != std::wstring::npos) radio.hardware_ids.push_back(to_utf16(first.substr(0, rev)));
  radio.compatible_ids = {u"USB\\Class_E0&SubClass_01&Prot_01", u"USB\\Class_E0&SubClass_01", u"USB\\Class_E0"};
  const std::wstring device = rev != std::wstring::npos ? first.substr(0, rev) : first;
  // The index makes two identical radios different nodes: index 0 ends in &0&1, index 1 in &0&2.
  const std::wstring serial = L"\\5&2D3C1A3&0&" + std::to_wstring(index + 1);
  const std::u16string radio_id = to_utf16(device + serial);
  platform::devnode::set(radio_id, radio);

  // The OS's Bluetooth enumerator on the radio.
  platform::devnode::NodeState enumerator;
  enumerator.present = true;
  enumerator.setup_class = kBluetoothClass;
  enumerator.description = u"Microsoft Bluetooth Enumerator";
  enumerator.hardware_ids = {u"BTH\\MS_BTHBRB"};
  const std::u16string enumerator_id = to_utf16(L"BTH\\MS_BTHBRB\\7&1B2A3C4D&0&" + std::to_wstring(index + 1));
  platform::devnode::set(enumerator_id, enumerator);
  return {radio_id, enumerator_id};
}

// host_root_ and own_root_ are worked out from options_, which is declared before them and so is
// initialised first.
InstallerWorld::InstallerWorld(InstallerWorldOptions options)
    : options_(std::move(options)),
      host_root_(options_.host_root.empty() ? MakeTemporaryRoot() : options_.host_root),
      own_root_(options_.host_root.empty()) {
  // The mount comes first, since the folders and files below are written through it.
  platform::win32::fs::mount(host_root_);
  platform::win32::set_pc_system(options_.system);
  platform::win32::set_local_time(options_.start_time);
  for (const wchar_t* folder : kStandardFolders) platform::win32::fs::make_folders(folder);
  if (options_.system.x64) {
    for (const wchar_t* folder : kStandardFolders64) platform::win32::fs::make_folders(folder);
  }

  // The package: the launcher, the setup engine and the configuration.
  platform::win32::Image install;
  install.path = install_program();
  install.entry = &InstallMain;
  install.x86 = true;
  // The image ties the path to InstallMain; the file written next gives the same path its bytes on
  // the disk.
  platform::win32::install_image(install);
  platform::win32::fs::write_file(install.path, "MZ\x90 Install");
  if (options_.package_config_sp) {
    platform::win32::fs::write_file(options_.package_folder + L"\\BTIsConfigSP.ini", Ansi(kDefaultConfigSP));
  }
  if (options_.package_config) {
    platform::win32::fs::write_file(options_.package_folder + L"\\BTIsConfig.ini", Ansi(kDefaultConfig));
  }
  // The engine's constructor already puts a working program there; set_presence() then replaces it
  // with the state asked for, which may be no file at all.
  setup_ = std::make_unique<SetupEngine>(options_.package_folder + L"\\setup.exe");
  setup_->set_presence(options_.setup);
  setup_->set_exit_code(options_.setup_exit_code);
  setup_->set_run_time_ms(options_.setup_run_time_ms);
  for (const wchar_t* folder : {L"C:\\Program Files (x86)", L"C:\\Program Files"}) {
    setup_->look_for(std::wstring(folder) + L"\\CORVANE\\CORVANE Bluetooth\\BTIsConfig.ini");
  }

  for (size_t i = 0; i < options_.adapters.size(); ++i) {
    for (auto& id : AddUsbBluetoothAdapter(options_.adapters[i], static_cast<int>(i))) nodes_.push_back(id);
  }
}

// The engine's destructor still removes its file from the PC's disk, so it has to run before
// unmount(). A folder named by the caller stays; the error_code keeps a failed deletion from
// throwing out of the destructor.
InstallerWorld::~InstallerWorld() {
  platform::win32::remove_image(install_program());
  for (const auto& id : nodes_) platform::devnode::remove(id);
  setup_.reset();
  platform::win32::reset_pc_system();
  platform::win32::fs::unmount();
  if (own_root_ && !host_root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(host_root_, ec);
  }
}

InstallRun InstallerWorld::run(const std::wstring& arguments) {
  const std::wstring program = install_program();
  platform::win32::StartOptions start;
  start.token = platform::win32::Token::User(L"alice", true);
  start.command_line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  // The quotes keep a path with spaces in one piece, so the first element is the program itself
  // and is dropped: "/a /b" leaves two arguments.
  const auto argv = platform::win32::split_command_line(start.command_line);
  start.arguments.assign(argv.begin() + 1, argv.end());
  InstallRun r;
  auto process = platform::win32::start_process(program, std::move(start));
  // When no process could be started, the exit code stays STILL_ACTIVE and the console empty,
  // while the log and the configuration are still read.
  if (process) {
    platform::run_until([&] { return process->ended(); }, kRunLimitNs);
    r.exit_code = process->exit_code();
    r.console = process->standard_output();
  }
  r.ended_at_ns = platform::now_ns();
  r.log = platform::win32::fs::read_file(kLogFile).value_or("");
  // The first hit wins, so with a copy in both folders the one under Program Files (x86) is
  // reported.
  for (const wchar_t* folder : {L"C:\\Program Files (x86)", L"C:\\Program Files"}) {
    const std::wstring path = std::wstring(folder) + L"\\CORVANE\\CORVANE Bluetooth\\BTIsConfig.ini";
    if (auto octets = platform::win32::fs::read_file(path)) {
      r.installed_config_path = path;
      r.installed_config = std::move(octets);
      break;
    }
  }
  // The engine's list grows over the life of the world, so a second run() also returns the records
  // of the first.
  r.setup_runs = setup_->runs();
  return r;
}

}  // namespace sim
