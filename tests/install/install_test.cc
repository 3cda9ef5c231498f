// Install on a virtual PC: its command lines, the adapter check, the paths
// per OS and WOW64, the configuration and its keys, the log, the setup
// engine's command line and the exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/device_nodes.h"
#include "platform/win32/code_page.h"
#include "platform/win32/file_system.h"
#include "sim/setup/installer_world.h"
#include "tests/support/virtual_time.h"

namespace {

using platform::win32::PcSystem;
using sim::InstallerWorld;
using sim::InstallerWorldOptions;
using sim::InstallRun;

// The runtime writes text mode: every "\n" reaches the console and the log as "\r\n".
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the "\n" is looked at, so "a\n" becomes "a\r\n" but "a\r\n" would become "a\r\r\n".
    // Expected texts passed in must therefore be written with a plain "\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What a run with /a prints first on an ordinary adapter: the first hardware ID of the radio and
// of its BTH node, each entry closed by an empty line. Runs without /a do not print it.
const std::string kOrdinaryDevices =
    "Bluetooth Class Device:\nUSB\\VID_0A12&PID_0001&REV_8891\n\n"
    "Bluetooth Class Device:\nBTH\\MS_BTHBRB\n\n";
// A run that meets the listed adapter prints this entry alone, without the BTH node that follows
// an ordinary radio.
const std::string kListedDevice = "Bluetooth Class Device:\nUSB\\VID_3A96&PID_6190&REV_0100\n\n";
const std::string kLongUsage =
    "Usage: \nInstall.exe --> UI install\nInstall.exe /a--> UI install with A2DP sink profile\n"
    "Install.exe /q--> Silent install\nInstall.exe /q /a--> Silent install with A2DP sink profile\n";
// Printed in place of the long text once a listed adapter was found, so it leaves out the two sink
// options that such a PC is refused.
const std::string kShortUsage = "Usage: \nInstall.exe --> UI install\nInstall.exe /q--> Silent install\n";
const std::string kRefusal = "Sorry, your platform doesn't support A2DP_SINK profile.\n";
const std::string kInstalling = "Installing, please wait...\n";

const std::wstring kPackage = L"C:\\Users\\alice\\Downloads\\CVN_BT";
const std::wstring kInteractive = L"\"C:\\Users\\alice\\Downloads\\CVN_BT\\setup.exe\"";
// A silent run adds the engine's own silent switch and a path for its result log. Both paths are
// quoted, and the second follows -f2 without a space, so the comparison has to match to the
// character.
const std::wstring kSilent =
    L"\"C:\\Users\\alice\\Downloads\\CVN_BT\\setup.exe\" /s -f2\"C:\\ProgramData\\Corvane\\setup.log\"";
// Exit codes are unsigned here, so a return value of -1 is seen as 0xFFFFFFFF. The cast keeps the
// comparison between equal types.
constexpr DWORD kFailed = static_cast<DWORD>(-1);

class InstallTest : public VirtualTimeTest {};

// ---------------------------------------------------------------- command line

struct CommandLineCase {
  const char* name;
  std::wstring arguments;
  std::vector<std::wstring> adapters;
  std::string console;
  DWORD exit_code;
  std::wstring setup_command;  // empty: setup.exe is not started
  bool sink;                   // the sink keys are in the installed configuration
};

TEST_F(InstallTest, CommandLines) {
  const std::vector<std::wstring> ordinary = {sim::kOrdinaryAdapter};
  const std::vector<std::wstring> listed = {sim::kQX6190Adapter};
  // Order matters: "/q /a" installs, while "/a /q" ends in the usage text. Even so, "/a /q" on a
  // listed adapter prints the device entry and the short usage, though not the refusal sentence,
  // so the adapter is looked up before the arguments are rejected. Plain "/q" installs on a listed
  // adapter as well, because only the sink profile is refused.
  const CommandLineCase cases[] = {
      {"none", L"", ordinary, kInstalling, 0, kInteractive, false},
      {"silent", L"/q", ordinary, kInstalling, 0, kSilent, false},
      {"silent in capitals", L"/Q", ordinary, kInstalling, 0, kSilent, false},
      {"silent on a listed adapter", L"/q", listed, kInstalling, 0, kSilent, false},
      {"sink", L"/a", ordinary, kOrdinaryDevices + "Will install A2DP_SINK profile.\n" + kInstalling, 0,
       kInteractive, true},
      {"silent sink", L"/q /a", ordinary,
       kOrdinaryDevices + "Will silent install A2DP_SINK profile.\n" + kInstalling, 0, kSilent, true},
      {"silent sink in capitals", L"/Q /A", ordinary,
       kOrdinaryDevices + "Will silent install A2DP_SINK profile.\n" + kInstalling, 0, kSilent, true},
      {"sink on a listed adapter", L"/a", listed, kListedDevice + kRefusal + kShortUsage, kFailed, L"", false},
      {"silent sink on a listed adapter", L"/q /a", listed, kListedDevice + kRefusal + kShortUsage, kFailed, L"",
       false},
      {"sink before silent", L"/a /q", {}, kLongUsage, kFailed, L"", false},
      {"sink before silent, listed adapter", L"/a /q", listed, kListedDevice + kShortUsage, kFailed, L"", false},
      {"three arguments", L"/q /a /a", {}, kLongUsage, kFailed, L"", false},
      {"other option", L"/s", {}, kLongUsage, kFailed, L"", false},
      {"silent twice", L"/q /q", {}, kLongUsage, kFailed, L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWorldOptions options;
    options.adapters = c.adapters;
    // A new world for each row keeps the files and engine runs of one command line out of the
    // next. The options have to be filled in first, as they are handed over at construction.
    InstallerWorld world(options);
    const InstallRun r = world.run(c.arguments);
    EXPECT_EQ(Crlf(c.console), r.console);
    EXPECT_EQ(c.exit_code, r.exit_code);
    // A rejected command line must leave no trace: the engine was not started and no configuration
    // was copied. The checks below would fail for such a row, hence the continue.
    if (c.setup_command.empty()) {
      EXPECT_TRUE(r.setup_runs.empty());
      EXPECT_FALSE(r.installed_config);
      continue;
    }
    // A failed ASSERT leaves the whole test and not just this row, so the rows after it are not
    // run. It is needed before element 0 is read.
    ASSERT_EQ(1u, r.setup_runs.size());
    EXPECT_EQ(c.setup_command, r.setup_runs[0].command_line);
    ASSERT_TRUE(r.installed_config);
    // On Windows 10 the sink option switches two keys together, A2DPSNK and A2DP. The Windows 7
    // configuration further down has only the first.
    EXPECT_EQ(c.sink ? "[General]\r\nPackage=SP\r\n[Windows10]\r\nA2DPSNK=1\r\nA2DP=1\r\n"
                     : "[General]\r\nPackage=SP\r\n[Windows10]\r\nA2DPSNK=0\r\nA2DP=0\r\n",
              *r.installed_config);
  }
}

// The whole log of a silent sink installation on Windows 10, octet for octet.
TEST_F(InstallTest, LogOfASilentSinkInstallationOnWindows10) {
  InstallerWorld world;
  const InstallRun r = world.run(L"/q /a");
  // The device entries come before the first TIME line because the adapter check runs ahead of the
  // path and configuration steps, and they carry no time prefix. The InstallType line is the last
  // one, so nothing is logged after an engine that started normally.
  EXPECT_EQ(Crlf("--------------->>\nFind Bluetooth Class Device: USB\\VID_0A12&PID_0001&REV_8891\n\n"
                 "--------------->>\nFind Bluetooth Class Device: BTH\\MS_BTHBRB\n\n"
                 "TIME: 3-05-2018 09:04:03 .Current Path: C:\\Users\\alice\\Downloads\\CVN_BT\n\n"
                 "TIME: 3-05-2018 09:04:03 .Install Path: C:\\Program Files (x86)\\CORVANE\\CORVANE Bluetooth\n\n"
                 "TIME: 3-05-2018 09:04:03 .Windows10 open A2DPSNK profile, set config A2PDSNK =1 finished!\n\n"
                 "TIME: 3-05-2018 09:04:03 .InstallType is SilentInstall&qxSPPackage!\n\n"),
            r.log);
  // The setup engine found the configuration already in place.
  ASSERT_EQ(1u, r.setup_runs.size());
  // ini_files belongs to the recorded engine run, so finding the file there proves the order: copy
  // and edit the configuration first, then start setup.exe.
  ASSERT_EQ(1u, r.setup_runs[0].ini_files.size());
  EXPECT_EQ(L"C:\\Program Files (x86)\\CORVANE\\CORVANE Bluetooth\\BTIsConfig.ini", r.setup_runs[0].ini_files[0].path);
}

// The prefix takes the start time once: month unpadded, then day, year, time.
TEST_F(InstallTest, LogPrefixIsTheStartTime) {
  struct Case {
    // SYSTEMTIME holds year, month, weekday, day, hour, minute, second and milliseconds. The third
    // number (1 for Monday, 2 for Tuesday) must not turn up in the prefix, and 999 milliseconds
    // must not round 18:30:59 up to the next minute.
    SYSTEMTIME start;
    const char* prefix;
  } cases[] = {
      {{2018, 3, 1, 5, 9, 4, 3, 0}, "TIME: 3-05-2018 09:04:03 ."},
      {{2021, 11, 2, 23, 18, 30, 59, 999}, "TIME: 11-23-2021 18:30:59 ."},
  };
  for (const auto& c : cases) {
    InstallerWorldOptions options;
    options.start_time = c.start;
    options.setup_run_time_ms = 5000;  // past the next second: every line still has the start
    InstallerWorld world(options);
    const InstallRun r = world.run(L"/q");
    size_t lines = 0;
    // The search resumes one character after each hit, so it visits every prefix in the log and
    // compares the full text at that place.
    for (size_t at = r.log.find("TIME: "); at != std::string::npos; at = r.log.find("TIME: ", at + 1)) {
      EXPECT_EQ(c.prefix, r.log.substr(at, std::string(c.prefix).size()));
      ++lines;
    }
    // The three lines are Current Path, Install Path and InstallType. A run with /q alone writes
    // no profile line, which would be the fourth. Without this count an empty log would pass the
    // loop.
    EXPECT_EQ(3u, lines);
  }
}

// ---------------------------------------------------------------- per OS version

struct Windows7Case {
  const char* name;
  std::wstring arguments;
  std::string installed_config;
  // Holds everything from the Install Path line to the end of the log, so a line too many fails
  // the test just like a missing one.
  std::string log_tail;  // after the Install Path line
  std::wstring setup_command;
};

// Windows 7 gets Package=Full and a [Windows7] section in both modes, and /a changes only the
// A2DPSNK value from 0 to 1. The profile line is in the log only when the sink was asked for.
TEST_F(InstallTest, Windows7CopiesTheFullPackageConfiguration) {
  const Windows7Case cases[] = {
      {"interactive", L"", "[General]\r\nPackage=Full\r\n[Windows7]\r\nA2DPSNK=0\r\n",
       "TIME: 3-05-2018 09:04:03 .InstallType is FullPackage&UIInstall!\n", kInteractive},
      {"silent sink", L"/q /a", "[General]\r\nPackage=Full\r\n[Windows7]\r\nA2DPSNK=1\r\n",
       "TIME: 3-05-2018 09:04:03 .Windows7 open A2DPSNK profile,  set config A2PDSNK =1 finished!\n"
       "TIME: 3-05-2018 09:04:03 .InstallType is FullPackage&SilentInstall!\n",
       kSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWorldOptions options;
    options.system = PcSystem::Windows7();
    InstallerWorld world(options);
    const InstallRun r = world.run(c.arguments);
    EXPECT_EQ(0u, r.exit_code);
    ASSERT_TRUE(r.installed_config);
    EXPECT_EQ(c.installed_config, *r.installed_config);
    const std::string install_path = Crlf("Install Path: C:\\Program Files (x86)\\CORVANE\\CORVANE Bluetooth\n\n");
    const size_t at = r.log.find(install_path);
    // Fatal because npos added to the length below would wrap round to a small offset and compare
    // the wrong part of the log.
    ASSERT_NE(std::string::npos, at) << r.log;
    EXPECT_EQ(Crlf(c.log_tail), r.log.substr(at + install_path.size()));
    ASSERT_EQ(1u, r.setup_runs.size());
    EXPECT_EQ(c.setup_command, r.setup_runs[0].command_line);
  }
}

// Windows 7 copies BTIsConfig.ini, yet the package without BTIsConfigSP.ini
// still stops the installation.
TEST_F(InstallTest, MissingSPConfigurationStopsWindows7Too) {
  InstallerWorldOptions options;
  options.system = PcSystem::Windows7();
  options.package_config_sp = false;
  InstallerWorld world(options);
  const InstallRun r = world.run(L"/q");
  EXPECT_EQ(kFailed, r.exit_code);
  EXPECT_EQ(Crlf("BTIsConfigSP.ini Not Exist!\n"), r.console);
  // The same message goes to both outputs, but the log adds the time prefix and three exclamation
  // marks. It is the last line, so the run stops there.
  EXPECT_TRUE(r.log.ends_with(Crlf("TIME: 3-05-2018 09:04:03 .!!!BTIsConfigSP.ini Not Exist!\n"))) << r.log;
  EXPECT_TRUE(r.setup_runs.empty());
  EXPECT_FALSE(r.installed_config);
  // The install folder was made before the check.
  EXPECT_TRUE(platform::win32::fs::exists(L"C:\\Program Files (x86)\\CORVANE\\CORVANE Bluetooth"));
}

// ---------------------------------------------------------------- WOW64

TEST_F(InstallTest, InstallFolderFollowsWow64) {
  // The folder depends on whether a 32-bit program runs on a 64-bit OS. A system that does not
  // export IsWow64Process must be treated like a 32-bit one and not fail the installation.
  struct Case {
    const char* name;
    bool x64;
    bool exports_is_wow64_process;
    const wchar_t* folder;
  } cases[] = {
      {"32-bit program on the 64-bit OS", true, true, L"C:\\Program Files (x86)\\CORVANE\\CORVANE Bluetooth"},
      {"32-bit OS", false, true, L"C:\\Program Files\\CORVANE\\CORVANE Bluetooth"},
      {"32-bit OS without IsWow64Process", false, false, L"C:\\Program Files\\CORVANE\\CORVANE Bluetooth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWorldOptions options;
    options.system = PcSystem::Windows10(c.x64);
    // Set after the preset is chosen, since assigning options.system replaces the whole system
    // description.
    options.system.exports_is_wow64_process = c.exports_is_wow64_process;
    InstallerWorld world(options);
    const InstallRun r = world.run(L"/q");
    EXPECT_EQ(0u, r.exit_code);
    EXPECT_EQ(std::wstring(c.folder) + L"\\BTIsConfig.ini", r.installed_config_path);
    // The line end is part of the search text, so a folder with anything appended to it does not
    // match.
    const std::string line = "Install Path: " + platform::win32::encode(936, c.folder) + "\r\n";
    EXPECT_NE(std::string::npos, r.log.find(line)) << r.log;
  }
}

// ---------------------------------------------------------------- the setup engine

TEST_F(InstallTest, SetupEngineThatCannotStart) {
  // The error is printed in hexadecimal: 2 is the Win32 code for a file not found, and c1 is 193,
  // the code for a file that is not a valid program.
  struct Case {
    const char* name;
    sim::SetupEngine::Presence setup;
    const char* error;
  } cases[] = {
      {"missing", sim::SetupEngine::Presence::Missing, "2"},
      {"not a program", sim::SetupEngine::Presence::NotAProgram, "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerWorldOptions options;
    options.setup = c.setup;
    InstallerWorld world(options);
    const InstallRun r = world.run(L"/q");
    EXPECT_EQ(kFailed, r.exit_code);
    EXPECT_EQ(Crlf(std::string("Create process Error:") + c.error + "\nCallInstallShield Failed!\n\n"), r.console);
    // InstallType is logged before the engine is started, so it is there even when the start
    // fails. The failure then adds a line of its own.
    EXPECT_TRUE(r.log.ends_with(Crlf("TIME: 3-05-2018 09:04:03 .InstallType is SilentInstall&qxSPPackage!\n\n"
                                     "TIME: 3-05-2018 09:04:03 .!!!CallInstallShield!\n")))
        << r.log;
  }
}

// Install waits for the engine however long it runs, and does not look at its code.
TEST_F(InstallTest, WaitsForTheSetupEngineAndIgnoresItsExitCode) {
  InstallerWorldOptions options;
  options.setup_exit_code = 1603;
  // 90 * 60 * 1000 is 5,400,000 ms, an hour and a half of virtual time. The run must end at
  // exactly 5400 seconds: an earlier end would mean Install gave up waiting.
  options.setup_run_time_ms = 90 * 60 * 1000;
  InstallerWorld world(options);
  const InstallRun r = world.run(L"");
  EXPECT_EQ(0u, r.exit_code);
  EXPECT_EQ(platform::seconds(90 * 60), r.ended_at_ns);
}

// ---------------------------------------------------------------- package folders

// A folder with spaces cannot make the OS start another program: with C:\My.exe
// on the disk, setup.exe is still what starts.
TEST_F(InstallTest, PackageFolderWithSpaces) {
  for (const wchar_t* arguments : {L"", L"/q"}) {
    InstallerWorldOptions options;
    options.package_folder = L"C:\\My Downloads\\BT";
    InstallerWorld world(options);
    // Stands in the place the OS would try first if the path were passed without quotes and cut at
    // its first space. Its empty run list shows it was not started.
    sim::SetupEngine other(L"C:\\My.exe");
    const InstallRun r = world.run(arguments);
    EXPECT_EQ(0u, r.exit_code);
    EXPECT_TRUE(other.runs().empty());
    ASSERT_EQ(1u, r.setup_runs.size());
    // For L"" the first character is the terminating zero, which selects the interactive command
    // line. Any other argument text selects the silent one.
    const std::wstring expected =
        arguments[0] ? L"\"C:\\My Downloads\\BT\\setup.exe\" /s -f2\"C:\\ProgramData\\Corvane\\setup.log\""
                     : L"\"C:\\My Downloads\\BT\\setup.exe\"";
    EXPECT_EQ(expected, r.setup_runs[0].command_line);
    EXPECT_NE(std::string::npos, r.log.find("Current Path: C:\\My Downloads\\BT\r\n")) << r.log;
  }
}

// The log is written in code page 936 ("chs"); a character that code page
// cannot carry is written as '?'.
TEST_F(InstallTest, PackageFolderWithNonAsciiCharacters) {
  InstallerWorldOptions options;
  options.package_folder = L"C:\\用户\\下载\\蓝牙驱动\\한";
  InstallerWorld world(options);
  const InstallRun r = world.run(L"/q");
  EXPECT_EQ(0u, r.exit_code);
  // The expected octets are spelled out, two for each Chinese character, so the check does not
  // depend on the encoder it would otherwise share with the log. Only the log loses the last
  // character: the command line checked below is wide text and keeps the folder name whole.
  const std::string line =
      "Current Path: C:\\"
      "\xD3\xC3\xBB\xA7\\"          // 用户
      "\xCF\xC2\xD4\xD8\\"          // 下载
      "\xC0\xB6\xD1\xC0\xC7\xFD\xB6\xAF\\"  // 蓝牙驱动
      "?\r\n\r\n";                  // 한 is not in code page 936
  EXPECT_NE(std::string::npos, r.log.find(line)) << r.log;
  ASSERT_EQ(1u, r.setup_runs.size());
  EXPECT_EQ(L"\"" + options.package_folder + L"\\setup.exe\" /s -f2\"C:\\ProgramData\\Corvane\\setup.log\"",
            r.setup_runs[0].command_line);
}

// Without a log (its folder's name is taken by a file) Install still installs.
TEST_F(InstallTest, RunsWithoutALog) {
  InstallerWorld world;
  // Done after the world is built and before the run, so the name is already taken when Install
  // wants its log folder. It is fatal because the test would mean nothing if a log could still be
  // written.
  ASSERT_TRUE(platform::win32::fs::write_file(L"C:\\ProgramData\\Corvane", "a file, not a folder"));
  const InstallRun r = world.run(L"/q /a");
  EXPECT_EQ(0u, r.exit_code);
  EXPECT_EQ("", r.log);
  EXPECT_EQ(1u, r.setup_runs.size());
  EXPECT_TRUE(r.installed_config);
}

// ---------------------------------------------------------------- the adapter check

// Nodes a test adds to the PC besides the world's, taken away at the end.
class ExtraNodes {
 public:
  // Declared after the world in the tests that use it, so the added nodes are removed while that
  // world still exists.
  ~ExtraNodes() {
    for (const auto& id : ids_) platform::devnode::remove(id);
  }
  void add(const std::u16string& id, platform::devnode::NodeState state) {
    platform::devnode::set(id, state);
    ids_.push_back(id);
  }

 private:
  std::vector<std::u16string> ids_;
};

// The device classes given to the added nodes. The test below puts a listed hardware ID on a mouse
// to show that the class counts and not the ID alone.
constexpr GUID kBluetooth = {0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};
constexpr GUID kMouse = {0x4d36e96f, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

TEST_F(InstallTest, AdapterCheckReadsOnlyPresentBluetoothDevices) {
  InstallerWorldOptions options;
  // With no adapter in the world, the nodes added below are the only candidates. The expected
  // console has no device entry at all, so it shows that each of the three was passed over.
  options.adapters = {};
  InstallerWorld world(options);
  ExtraNodes nodes;
  // A listed radio no longer plugged in, and a listed ID on a device of another class.
  nodes.add(u"USB\\VID_3A96&PID_6191\\1", {false, 0, kBluetooth, {u"USB\\VID_3A96&PID_6191&REV_0100"}, {}, u""});
  nodes.add(u"USB\\VID_3A96&PID_6192\\1", {true, 0, kMouse, {u"USB\\VID_3A96&PID_6192&REV_0100"}, {}, u""});
  // A Bluetooth device without hardware IDs is passed over.
  nodes.add(u"BTH\\NOIDS\\1", {true, 0, kBluetooth, {}, {}, u""});
  const InstallRun r = world.run(L"/a");
  EXPECT_EQ(Crlf("Will install A2DP_SINK profile.\n" + kInstalling), r.console);
  EXPECT_EQ(0u, r.exit_code);
}

// The first ID is taken from a hardware-ID list longer than the first read.
TEST_F(InstallTest, AdapterCheckRereadsALongHardwareIdList) {
  InstallerWorldOptions options;
  options.adapters = {};
  InstallerWorld world(options);
  ExtraNodes nodes;
  // More than 4000 UTF-16 characters, so the list takes over 8000 bytes. The long ID stands
  // second: the short first one must still be read correctly and lead to the refusal.
  const std::u16string long_id = u"USB\\VID_3A96&PID_619A&MI_00\\" + std::u16string(4000, u'X');
  nodes.add(u"USB\\VID_3A96&PID_619A\\1", {true, 0, kBluetooth, {u"USB\\VID_3A96&PID_619A&REV_0001", long_id}, {}, u""});
  const InstallRun r = world.run(L"/a");
  EXPECT_EQ(Crlf("Bluetooth Class Device:\nUSB\\VID_3A96&PID_619A&REV_0001\n\n" + kRefusal + kShortUsage), r.console);
  EXPECT_EQ(kFailed, r.exit_code);
}

// Every fragment of the table is refused; IDs that only resemble one are not.
TEST_F(InstallTest, ListedAdapters) {
  struct Case {
    const wchar_t* id;
    bool listed;
  } cases[] = {
      {L"USB\\VID_3A96&PID_6190&REV_0100", true},  {L"USB\\VID_3A96&PID_6191&REV_0100", true},
      {L"USB\\VID_3A96&PID_6192&REV_0100", true},  {L"USB\\VID_3A96&PID_619A&REV_0100", true},
      {L"USB\\VID_3A96&PID_6193&REV_0100", false}, {L"USB\\VID_3A97&PID_6190&REV_0100", false},
  };
  for (const auto& c : cases) {
    // The trace message is narrow text, so the wide ID is converted to UTF-8 (code page 65001)
    // first.
    SCOPED_TRACE(platform::win32::encode(65001, c.id));
    InstallerWorldOptions options;
    options.adapters = {c.id};
    InstallerWorld world(options);
    const InstallRun r = world.run(L"/a");
    EXPECT_EQ(c.listed ? kFailed : 0u, r.exit_code);
    // A usage error also ends with kFailed. Looking for the first word of the refusal tells the
    // two apart and ties the failure to the adapter.
    EXPECT_EQ(c.listed, r.console.find("Sorry") != std::string::npos);
  }
}

}  // namespace
