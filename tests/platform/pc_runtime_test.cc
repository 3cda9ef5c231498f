// The C runtime of the PC's programs: the locale's code page, formats with
// the runtime's rules, text-mode files and console output.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/win32/code_page.h"
#include "platform/win32/crt.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "tests/support/pc_drives.h"
#include "tests/support/virtual_time.h"

namespace {

namespace fs = platform::win32::fs;

// The host's own thread keeps its runtime state between tests: every test
// leaves the "C" locale behind.
class PcRuntimeTest : public VirtualTimeTest {
 protected:
  void TearDown() override {
    _wsetlocale(LC_ALL, L"C");
    VirtualTimeTest::TearDown();
  }
  // What a write through a fresh text-mode file leaves on the disk.
  std::string Written(const std::function<void(FILE*)>& write, const wchar_t* mode = L"w") {
    FILE* f = _wfopen(L"C:\\out.txt", mode);
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return {};
    write(f);
    std::fclose(f);
    return fs::read_file(L"C:\\out.txt").value_or("(none)");
  }
  PcDrives drives_;
};

TEST_F(PcRuntimeTest, WideFormats) {
  struct Case {
    const char* name;
    std::function<void(FILE*)> write;
    std::string written;
  } cases[] = {
      {"%ls is wide", [](FILE* f) { fwprintf_s(f, L"[%ls]", L"abc"); }, "[abc]"},
      {"%s is wide in a wide function", [](FILE* f) { fwprintf_s(f, L"[%s]", L"abc"); }, "[abc]"},
      {"%hs and %S are narrow there", [](FILE* f) { fwprintf_s(f, L"[%hs|%S]", "ab", "cd"); }, "[ab|cd]"},
      {"width, left and precision", [](FILE* f) { fwprintf_s(f, L"[%5ls|%-5ls|%.2ls]", L"ab", L"ab", L"abc"); },
       "[   ab|ab   |ab]"},
      {"numbers", [](FILE* f) { fwprintf_s(f, L"%d-%02d-%04d %x %X %u %I64d", 3, 5, 2018, 255, 255, 4000000000u,
                                           static_cast<long long>(-5)); },
       "3-05-2018 ff FF 4000000000 -5"},
      {"characters", [](FILE* f) { fwprintf_s(f, L"%c%hc%%", L'x', 'y'); }, "xy%"},
      {"a null string", [](FILE* f) { fwprintf_s(f, L"%ls", static_cast<const wchar_t*>(nullptr)); }, "(null)"},
      {"text mode", [](FILE* f) { fwprintf_s(f, L"a\nb\n"); }, "a\r\nb\r\n"},
      {"%n is refused, nothing written", [](FILE* f) {
         int n = 0;
         EXPECT_EQ(-1, fwprintf_s(f, L"abc%n", &n));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, Written(c.write));
  }
  EXPECT_EQ("a\nb", Written([](FILE* f) { fwprintf_s(f, L"a\nb"); }, L"wb"));
}

TEST_F(PcRuntimeTest, LocaleDecidesTheCodePage) {
  struct Case {
    const wchar_t* locale;
    const wchar_t* name;
    std::string written;  // of L"蓝牙 é 한"
  } cases[] = {
      {L"C", L"C", "?? \xE9 ?"},
      {L"chs", L"Chinese (Simplified)_China.936", "\xC0\xB6\xD1\xC0 \xA8\xA6 ?"},
      {L".1252", L"English_United States.1252", "?? \xE9 ?"},
      {L"", L"English_United States.1252", "?? \xE9 ?"},  // the PC's ANSI code page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::win32::encode(65001, c.locale));
    ASSERT_NE(nullptr, _wsetlocale(LC_ALL, c.locale));
    EXPECT_STREQ(c.name, _wsetlocale(LC_ALL, nullptr));
    EXPECT_EQ(c.written, Written([](FILE* f) { fwprintf_s(f, L"%ls", L"蓝牙 é 한"); }));
  }
  // A locale the runtime does not know leaves the one there was.
  EXPECT_EQ(nullptr, _wsetlocale(LC_ALL, L"klingon"));
  EXPECT_STREQ(L"English_United States.1252", _wsetlocale(LC_ALL, nullptr));
}

TEST_F(PcRuntimeTest, Files) {
  ASSERT_TRUE(fs::write_file(L"C:\\log.txt", "first\r\n"));
  // Two append handles at once: each line lands at the end.
  FILE* a = _wfopen(L"C:\\LOG.TXT", L"a");
  FILE* b = _wfopen(L"c:\\log.txt", L"a");
  ASSERT_TRUE(a && b);
  fwprintf_s(a, L"a\n");
  fwprintf_s(b, L"b\n");
  fwprintf_s(a, L"c\n");
  std::fclose(a);
  std::fclose(b);
  EXPECT_EQ("first\r\na\r\nb\r\nc\r\n", fs::read_file(L"C:\\log.txt"));

  // Text mode reads "\r\n" as "\n".
  FILE* r = _wfopen(L"C:\\log.txt", L"r");
  ASSERT_NE(nullptr, r);
  char line[16] = {};
  ASSERT_NE(nullptr, std::fgets(line, sizeof(line), r));
  EXPECT_STREQ("first\n", line);
  std::fclose(r);

  struct Case {
    const wchar_t* path;
    const wchar_t* mode;
    int error;
  } refused[] = {
      {L"C:\\missing\\x.txt", L"a", ENOENT},
      {L"C:\\none.txt", L"r", ENOENT},
      {L"C:\\", L"a", EACCES},
      {L"C:\\x.txt", L"q", EINVAL},
      {L"C:\\x.txt", L"w, ccs=UTF-8", EINVAL},
  };
  for (const auto& c : refused) {
    errno = 0;
    EXPECT_EQ(nullptr, _wfopen(c.path, c.mode));
    EXPECT_EQ(c.error, errno);
  }
}

// A program's console output, and a stream it leaves open closed with it.
int ConsoleProgram(int, wchar_t**) {
  _wsetlocale(LC_ALL, L"chs");
  printf_s("x=%d %ls\n", 5, L"蓝牙");
  FILE* left_open = _wfopen(L"C:\\left.txt", L"w");
  fwprintf_s(left_open, L"kept");
  return 3;
}

TEST_F(PcRuntimeTest, ConsoleOfAProgram) {
  platform::win32::install_image({L"C:\\console.exe", &ConsoleProgram, {}, true});
  const auto r = platform::win32::run_program(L"C:\\console.exe", {}, platform::win32::Token::User());
  EXPECT_EQ(3u, r.exit_code);
  EXPECT_EQ("x=5 \xC0\xB6\xD1\xC0\r\n", r.out);
  EXPECT_EQ("kept", fs::read_file(L"C:\\left.txt"));
  platform::win32::remove_image(L"C:\\console.exe");
}

TEST(CodePages, Decode) {
  EXPECT_EQ(L"蓝牙", platform::win32::decode(936, "\xC0\xB6\xD1\xC0"));
  EXPECT_EQ(L"a\uFFFDb", platform::win32::decode(936, "a\xFF" "b"));  // 0xFF starts no character
  EXPECT_EQ(L"a\uFFFD", platform::win32::decode(936, "a\xC0"));       // cut at the end
  EXPECT_EQ(L"\u00E9", platform::win32::decode(platform::win32::kCodePageUtf8, "\xC3\xA9"));
}

}  // namespace
