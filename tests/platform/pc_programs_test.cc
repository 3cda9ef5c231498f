// Programs starting programs: where CreateProcessW finds the program of a
// command line, what the new program is given, and waits on the process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/win32/code_page.h"
#include "platform/win32/create_process.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "tests/support/pc_drives.h"
#include "tests/support/virtual_time.h"

namespace {

namespace fs = platform::win32::fs;
using platform::win32::current_process;

// Starts programs through CreateProcessW and records, from inside the new program, what it was
// given. A test installs an entry function under a path, starts a command line from a platform
// thread and waits for the process to end. The entry function runs as the program and adds a
// Started record to a shared list, which the test reads after the wait. Time is virtual, so a
// program that sleeps for seconds gives exact times. Splitting a command line into arguments is
// checked on its own, without a process.
struct Started {
  std::wstring program;
  std::wstring command_line;
  std::vector<std::wstring> argv;
};

// Taken by the program while it adds its record. The tests read the list without it, which relies
// on Start having waited for the program's end.
std::mutex started_lock;
std::vector<Started> started;

int Recorder(int argc, wchar_t** argv) {
  // Everything is read as the program itself sees it, so a wrong path or command line shows up
  // here and not in the caller.
  Started s{current_process().path(), GetCommandLineW(), {}};
  for (int i = 0; i < argc; ++i) s.argv.push_back(argv[i]);
  std::lock_guard<std::mutex> guard(started_lock);
  started.push_back(std::move(s));
  return 0;
}

// Runs five seconds, then ends with 7.
int Slow(int, wchar_t**) {
  Sleep(5000);
  return 7;
}

class PcProgramsTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    started.clear();
  }
  void TearDown() override {
    // Takes away both halves of a program, the image and the file. A path may be listed more than
    // once, as C:\My.exe is, and is then removed again.
    for (const auto& p : programs_) {
      platform::win32::remove_image(p);
      fs::remove(p);
    }
    VirtualTimeTest::TearDown();
  }
  void Program(const std::wstring& path, platform::win32::EntryPoint entry = &Recorder) {
    // A program needs both: the image says which function runs, and the file lets it be found on
    // the disk.
    platform::win32::install_image({path, entry, {}, false});
    fs::write_file(path, "MZ");
    programs_.push_back(path);
  }
  // CreateProcessW from a platform thread, waiting for the program's end.
  BOOL Start(const std::wstring& command_line, DWORD* error) {
    BOOL ok = 0;
    platform::call_on_platform_thread([&] {
      // A copy, because CreateProcessW takes a writable command line and the caller's is const.
      std::wstring line = command_line;
      STARTUPINFOW si{};
      si.cb = sizeof(si);
      PROCESS_INFORMATION pi{};
      // With no application name the program has to be found from the command line alone, which is
      // what the cases are about.
      ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &si, &pi);
      *error = GetLastError();
      // A failed start leaves no process to wait for and no handles to close.
      if (!ok) return;
      // Without the wait, Start could return before the program has added its record.
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    });
    return ok;
  }
  PcDrives drives_;
  std::vector<std::wstring> programs_;
};

TEST_F(PcProgramsTest, FindsTheProgramOfACommandLine) {
  struct Case {
    const char* name;
    // Decides the first two rows. Read word by word, "C:\My Downloads\BT\setup.exe /s" first gives
    // C:\My, which names C:\My.exe if that exists; if not, more words are added until setup.exe is
    // reached.
    bool other_program;  // C:\My.exe is on the disk
    std::wstring command_line;
    std::wstring program;  // empty: not started
    DWORD error;
  } cases[] = {
      // Unquoted, the shortest run of words that names a program wins: the
      // reason a program's path with spaces is quoted.
      {"unquoted with spaces", true, L"C:\\My Downloads\\BT\\setup.exe /s", L"C:\\My.exe", 0},
      {"unquoted with spaces, no shorter program", false, L"C:\\My Downloads\\BT\\setup.exe /s",
       L"C:\\My Downloads\\BT\\setup.exe", 0},
      {"quoted", true, L"\"C:\\My Downloads\\BT\\setup.exe\" /s", L"C:\\My Downloads\\BT\\setup.exe", 0},
      {"\".exe\" added", true, L"\"C:\\My Downloads\\BT\\setup\"", L"C:\\My Downloads\\BT\\setup.exe", 0},
      {"a bare name from the Windows folders", true, L"helper -x", L"C:\\Windows\\System32\\helper.exe", 0},
      {"missing", true, L"\"C:\\Nowhere\\setup.exe\"", L"", ERROR_FILE_NOT_FOUND},
      {"not a program", true, L"\"C:\\Tools\\damaged.exe\"", L"", ERROR_BAD_EXE_FORMAT},
  };
  Program(L"C:\\My Downloads\\BT\\setup.exe");
  Program(L"C:\\Windows\\System32\\helper.exe");
  fs::write_file(L"C:\\Tools\\damaged.exe", "not a program");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    if (c.other_program) {
      Program(L"C:\\My.exe");
    } else {
      // Rows before this one may have installed it, so it is removed and not just left out.
      platform::win32::remove_image(L"C:\\My.exe");
      fs::remove(L"C:\\My.exe");
    }
    DWORD error = 0;
    EXPECT_EQ(c.program.empty() ? 0 : 1, Start(c.command_line, &error));
    if (c.program.empty()) {
      EXPECT_EQ(c.error, error);
      // A refused start must not have run anything either.
      EXPECT_TRUE(started.empty());
      continue;
    }
    // Stops the test here if nothing was recorded, as the lines below read the first record.
    ASSERT_EQ(1u, started.size());
    EXPECT_EQ(c.program, started[0].program);
    EXPECT_EQ(c.command_line, started[0].command_line);  // exactly as given
  }
}

TEST(CommandLines, SplitAsTheRuntimeDoes) {
  // For instance, three backslashes and a quote (n = 1) give one backslash and a plain quote. With
  // two, the backslash is followed by a quote that opens, so "b c" stays one argument.
  struct Case {
    std::wstring line;
    std::vector<std::wstring> argv;
  } cases[] = {
      {L"\"C:\\My Downloads\\BT\\setup.exe\" /s -f2\"C:\\ProgramData\\Corvane\\setup.log\"",
       {L"C:\\My Downloads\\BT\\setup.exe", L"/s", L"-f2C:\\ProgramData\\Corvane\\setup.log"}},
      {L"p \"a b\"  c", {L"p", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},  // 2n+1 backslashes before a quote: n and the quote
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},  // 2n: n, and the quote opens
      {L"p a\\\\b", {L"p", L"a\\\\b"}},        // backslashes elsewhere stay
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},      // "" inside quotes is a quote
      {L"p \"\"", {L"p", L""}},
      {L"C:\\a\\p.exe\\ x", {L"C:\\a\\p.exe\\", L"x"}},  // the program is taken as it stands
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.argv, platform::win32::split_command_line(c.line)) << platform::win32::encode(65001, c.line);
    // And made back into a line that splits the same.
    const std::vector<std::wstring> rest(c.argv.begin() + 1, c.argv.end());
    // The composed line need not equal the original, where spacing and quoting may differ; it only
    // has to split into the same arguments. Each row has at least the program, which begin() + 1
    // and argv[0] depend on.
    EXPECT_EQ(c.argv, platform::win32::split_command_line(platform::win32::compose_command_line(c.argv[0], rest)));
  }
}

TEST_F(PcProgramsTest, WaitForTheProcessAndItsExitCode) {
  Program(L"C:\\slow.exe", &Slow);
  DWORD early = 0, late = 0, timed = 0, ended = 0, thread = 0;
  int64_t ended_at = 0;
  platform::call_on_platform_thread([&] {
    // An array and not a pointer to a literal, since the call may write to the line.
    wchar_t line[] = L"C:\\slow.exe";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // A failure here leaves just the lambda. The checks after it still run, on the zeros set
    // above.
    ASSERT_TRUE(CreateProcessW(nullptr, line, nullptr, nullptr, 0, 0, nullptr, nullptr, &si, &pi));
    GetExitCodeProcess(pi.hProcess, &early);
    // 1000 ms of the program's 5000, so this wait runs out while the program is still asleep.
    timed = WaitForSingleObject(pi.hProcess, 1000);
    ended = WaitForSingleObject(pi.hProcess, INFINITE);
    // Read straight after the wait. The one second already waited is part of the five, so the end
    // comes at 5 s and not at 6.
    ended_at = platform::now_ns();
    // A timeout of 0 asks without waiting: the main thread has to be over once the process is.
    thread = WaitForSingleObject(pi.hThread, 0);
    // Asked before the handle is closed; the code outlives the program as long as the handle is
    // open.
    GetExitCodeProcess(pi.hProcess, &late);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  });
  EXPECT_EQ(STILL_ACTIVE, early);
  EXPECT_EQ(WAIT_TIMEOUT, timed);
  EXPECT_EQ(WAIT_OBJECT_0, ended);
  EXPECT_EQ(platform::seconds(5), ended_at);
  EXPECT_EQ(WAIT_OBJECT_0, thread);
  EXPECT_EQ(7u, late);
}

}  // namespace
