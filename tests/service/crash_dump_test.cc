// The service's unhandled-exception filter: the dump's name and folder from
// the faulting module's version, the local time and the ids; a dump that
// cannot be made is no matter; a crash of the running service leaves a dump
// a debugger opens, and the service manager restarts the service after a
// minute.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "service/service.h"
#include "tests/support/minidump_reader.h"
#include "tests/support/pc_drives.h"
#include "tests/support/service_world.h"

namespace {

namespace fs = platform::win32::fs;
using platform::win32::FileVersion;

const std::wstring kTemp = L"C:\\Windows\\TEMP\\";
const std::wstring kProgram = L"C:\\Program Files\\Corvane\\CvnBtAudio\\CvnBtAudioServ.exe";
constexpr wchar_t kLibrary[] = L"Helper.dll";
constexpr DWORD kFaultOffset = 0x1234;

// What the program that calls the filter is told, and what it saw.
struct FilterCall {
  const wchar_t* fault_module = nullptr;  // null: the program itself
  LONG result = -2;
  UINT error_mode = 0;
} call;

// A program of the PC whose code faults: it hands the filter what the OS would.
int FaultingProgram(int, wchar_t**) {
  HMODULE module = nullptr;
  GetModuleHandleExW(0, call.fault_module, &module);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<BYTE*>(module) + kFaultOffset;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rip = reinterpret_cast<DWORD64>(record.ExceptionAddress);
  EXCEPTION_POINTERS pointers{&record, &context};
  call.result = CrashDumpFilter(&pointers);
  call.error_mode = SetErrorMode(0);
  return 0;
}

std::vector<std::string> FilesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    names.push_back(std::filesystem::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CrashDumpTest : public ServiceWorldTest {
 protected:
  static unsigned Starts() { return platform::win32::scm::report(sim::package::kServiceName)->starts; }
  void SetUp() override {
    ServiceWorldTest::SetUp();
    fs::make_folders(L"C:\\Windows\\TEMP");
  }
  std::filesystem::path HostTemp() const { return drives_.c() / "Windows" / "TEMP"; }

  PcDrives drives_;
};

TEST_F(CrashDumpTest, TheDumpIsNamedAfterTheFaultingModuleItsVersionTheTimeAndTheIds) {
  struct Case {
    const char* what;
    std::optional<FileVersion> program_version;
    const wchar_t* fault_module;
    bool folder_taken;  // a file already has the folder's name
    std::vector<std::string> files;  // under the temporary folder afterwards
  };
  const Case cases[] = {
      {"in the program, version 1.2.3.4", FileVersion{1, 2, 3, 4}, nullptr, false,
       {"CvnBtAudioServ.exe", "CvnBtAudioServ.exe/v1.2.3.4-20200102-030405-P1234-T5678.dmp"}},
      {"in the program, no version information", std::nullopt, nullptr, false,
       {"CvnBtAudioServ.exe", "CvnBtAudioServ.exe/v0.0.0.0-20200102-030405-P1234-T5678.dmp"}},
      {"in a library without version information", FileVersion{1, 2, 3, 4}, kLibrary, false,
       {"Helper.dll", "Helper.dll/v0.0.0.0-20200102-030405-P1234-T5678.dmp"}},
      {"the folder cannot be made: no dump, silently", FileVersion{1, 2, 3, 4}, nullptr, true,
       {"CvnBtAudioServ.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(HostTemp(), ec);
    fs::make_folders(L"C:\\Windows\\TEMP");
    if (c.folder_taken) fs::write_file(kTemp + L"CvnBtAudioServ.exe", "not a folder");
    platform::win32::Module library;
    library.name = kLibrary;
    platform::win32::install_module(library);
    platform::win32::Image image{kProgram, &FaultingProgram, {{kLibrary, {}, {}}}, false, c.program_version};
    platform::win32::install_image(image);
    platform::win32::set_local_time(SYSTEMTIME{2020, 1, 4, 2, 3, 4, 5, 0});
    platform::win32::set_next_process_id(1234);
    platform::win32::set_next_thread_id(5678);
    call = FilterCall{c.fault_module};

    EXPECT_EQ(0u, platform::win32::run_program(kProgram, {}, Token::LocalSystem()).exit_code);
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, call.result);
    EXPECT_EQ(SEM_NOGPFAULTERRORBOX, call.error_mode);
    EXPECT_EQ(c.files, FilesUnder(HostTemp()));
  }
}

TEST_F(CrashDumpTest, ACrashedServiceLeavesADumpADebuggerOpensAndComesBackAfterAMinute) {
  AddRadio();
  Install();
  std::string error;
  ASSERT_TRUE(platform::win32::arm_crash_point({L"CvnBtAudioServ.exe", "ControlHandler", L""}, &error)) << error;
  platform::win32::clear_crash_reports();
  const auto processes = platform::win32::live_processes();
  ASSERT_EQ(1u, processes.size());
  const auto service = processes[0];

  // The handler faults on the control's arrival; the process ends with the fault's code.
  EXPECT_EQ(ERROR_PROCESS_ABORTED, Control(SERVICE_CONTROL_INTERROGATE));
  ASSERT_TRUE(platform::run_until([&] { return service->ended(); }, platform::seconds(1)));
  EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, service->exit_code());
  EXPECT_EQ(0u, service->handle_count());
  EXPECT_EQ(0u, RecordCount());  // its SDP records went with it
  const auto reports = platform::win32::crash_reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_TRUE(reports[0].filter_ran);
  EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, reports[0].filter_result);
  EXPECT_EQ(SEM_NOGPFAULTERRORBOX, reports[0].error_mode);

  const auto files = FilesUnder(HostTemp());
  ASSERT_EQ(2u, files.size());
  // CvnBtAudioServ.exe/v1.0.0.0-YYYYMMDD-HHMMSS-P<process>-T<thread>.dmp
  const std::string head = "CvnBtAudioServ.exe/v1.0.0.0-";
  const std::string tail = "-P" + std::to_string(service->id()) + "-T" + std::to_string(reports[0].thread_id) + ".dmp";
  ASSERT_EQ(head.size() + 15 + tail.size(), files[1].size()) << files[1];
  EXPECT_EQ(head, files[1].substr(0, head.size()));
  EXPECT_EQ(tail, files[1].substr(head.size() + 15));
  const std::string stamp = files[1].substr(head.size(), 15);
  for (size_t i = 0; i < stamp.size(); ++i) EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(stamp[i])) << files[1];

  // The dump: header, directory and the streams the dump type asks for.
  std::ifstream in(HostTemp() / files[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MinidumpReader dump;
  ASSERT_TRUE(dump.parse(bytes, &error)) << error;
  EXPECT_EQ(0x1174u, dump.u64(24));  // the dump type in the header's flags
  for (uint32_t type : {3u, 4u, 6u, 7u, 12u, 14u, 15u, 17u}) EXPECT_TRUE(dump.stream(type)) << "stream " << type;
  EXPECT_EQ(8u, dump.stream_count());
  const auto exception = *dump.stream(6);
  EXPECT_EQ(reports[0].thread_id, dump.u32(exception.rva));
  EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, dump.u32(exception.rva + 8));
  const uint64_t address = dump.u64(exception.rva + 24);
  EXPECT_EQ(reports[0].address, address);
  const uint32_t context = dump.u32(exception.rva + 164);
  EXPECT_EQ(address, dump.u64(context + 248));  // Rip
  // The faulting address lies in the program's module, which carries its version.
  const auto modules = *dump.stream(4);
  bool found = false;
  for (uint32_t i = 0; i < dump.u32(modules.rva); ++i) {
    const uint32_t m = modules.rva + 4 + i * 108;
    if (address < dump.u64(m) || address - dump.u64(m) >= dump.u32(m + 8)) continue;
    found = true;
    EXPECT_EQ("C:\\Program Files\\Corvane\\CvnBtAudio\\CvnBtAudioServ.exe", dump.text(dump.u32(m + 20)));
    EXPECT_EQ(0x00010000u, dump.u32(m + 24 + 8));  // dwFileVersionMS: 1.0
  }
  EXPECT_TRUE(found);
  const auto misc = *dump.stream(15);
  EXPECT_EQ(service->id(), dump.u32(misc.rva + 8));
  // The faulting thread is among the threads listed, with its context.
  const auto threads = *dump.stream(3);
  bool listed = false;
  for (uint32_t i = 0; i < dump.u32(threads.rva); ++i) {
    const uint32_t t = threads.rva + 4 + i * 48;
    if (dump.u32(t) == reports[0].thread_id) listed = dump.u64(dump.u32(t + 44) + 248) == address;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(dump.u32(threads.rva), dump.u32(dump.stream(17)->rva + 8));
  // The handles it held, with their types: its events and the dump's own file among them.
  const auto handles = *dump.stream(12);
  std::map<std::string, int> types;
  for (uint32_t i = 0; i < dump.u32(handles.rva + 8); ++i) {
    const uint32_t type = dump.u32(handles.rva + 16 + i * 32 + 8);
    ++types[type ? dump.text(type) : "?"];
  }
  EXPECT_LE(1, types["Event"]);
  EXPECT_LE(1, types["File"]);

  // The outside reader: lldb opens it and sees the fault in the thread.
  const std::string lldb = LldbOpens((HostTemp() / files[1]).string());
  char stop[96];
  std::snprintf(stop, sizeof(stop), "stop reason = Exception 0xc0000005 encountered at address 0x%llx",
                static_cast<unsigned long long>(address));
  EXPECT_NE(std::string::npos, lldb.find("Process " + std::to_string(service->id()) + " stopped")) << lldb;
  EXPECT_NE(std::string::npos, lldb.find(stop)) << lldb;
  EXPECT_NE(std::string::npos, lldb.find("C:\\Program Files\\Corvane\\CvnBtAudio\\CvnBtAudioServ.exe")) << lldb;

  // The first failure action: a restart after 60000 ms.
  platform::advance(platform::ms(59999));
  EXPECT_EQ(1u, Starts());
  platform::advance(platform::ms(1));
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_EQ(2u, Starts());
  platform::run_until_idle();
  EXPECT_EQ(4u, RecordCount());
}

}  // namespace
