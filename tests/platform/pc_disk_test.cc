// The PC's disk from user mode: full paths, names without regard to case,
// the file functions' errors, the shell's folders and profile files.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/win32/code_page.h"
#include "platform/win32/file_io.h"
#include "platform/win32/file_system.h"
#include "platform/win32/profile.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/sync.h"
#include "tests/support/pc_drives.h"

namespace {

namespace fs = platform::win32::fs;

// Each path is resolved by its text alone; no drives are set up here. Slashes turn into
// backslashes, a trailing one goes, the drive letter becomes upper case and dot parts are folded.
TEST(PcDisk, FullPaths) {
  struct Case {
    const wchar_t* path;
    const wchar_t* full;  // empty: refused with error
    DWORD error;
  } cases[] = {
      {L"C:\\a\\b", L"C:\\a\\b", 0},
      {L"c:/a/b/", L"C:\\a\\b", 0},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c", 0},
      {L"C:\\..\\..\\etc\\passwd", L"C:\\etc\\passwd", 0},  // never above the drive
      {L"C:\\a.. \\b. ", L"C:\\a\\b", 0},                     // trailing dots and spaces go
      {L"\\\\?\\C:\\a", L"C:\\a", 0},
      {L"\\a", L"C:\\a", 0},
      {L"a\\b", L"C:\\a\\b", 0},  // on the host's own thread the current folder is the drive's root
      {L"C:\\a<b", L"", ERROR_INVALID_NAME},
      {L"C:\\a\\b:stream", L"", ERROR_INVALID_NAME},
      {L"\\\\server\\share\\a", L"", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    // Encoded as UTF-8 (code page 65001), because the trace takes narrow text.
    SCOPED_TRACE(platform::win32::encode(65001, c.path));
    // Starts as a value no row expects, so a success has to write 0 itself and cannot just leave
    // the variable alone.
    DWORD error = 0xDEAD;
    EXPECT_EQ(c.full, fs::full_path(c.path, &error));
    EXPECT_EQ(c.error, error);
  }
  DWORD error;
  // MAX_PATH letters after the three characters of the drive give 263, over the limit of 260, with
  // nothing else wrong in the name.
  EXPECT_EQ(L"", fs::full_path(L"C:\\" + std::wstring(MAX_PATH, L'x'), &error));
  EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, error);
}

// Checks three things for each disposition: the last error, whether a handle came back, and what
// the file holds afterwards. An error does not always mean failure: CREATE_ALWAYS over a file
// opens it and still reports ERROR_ALREADY_EXISTS.
TEST(PcDisk, CreateFileOnTheDrivesByDisposition) {
  PcDrives drives;
  ASSERT_TRUE(fs::write_file(L"C:\\Temp\\old.txt", "old contents"));
  struct Case {
    const char* what;
    const wchar_t* path;
    DWORD disposition;
    DWORD error;           // the last error after the call
    bool opened;
    const char* contents;  // the file afterwards, when there is one
  } cases[] = {
      {"a new file", L"C:\\Temp\\new.txt", CREATE_ALWAYS, ERROR_SUCCESS, true, ""},
      {"over a file: it is cut, and says so", L"C:\\Temp\\old.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true, ""},
      {"CREATE_NEW over a file", L"C:\\Temp\\old.txt", CREATE_NEW, ERROR_FILE_EXISTS, false, "old contents"},
      {"OPEN_EXISTING keeps it", L"C:\\Temp\\old.txt", OPEN_EXISTING, ERROR_SUCCESS, true, "old contents"},
      {"OPEN_EXISTING of none", L"C:\\Temp\\none.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false, nullptr},
      {"in a folder that is not there", L"C:\\Nowhere\\a.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND, false, nullptr},
      {"under a file", L"C:\\Temp\\old.txt\\a.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND, false, nullptr},
      {"a folder", L"C:\\Temp", OPEN_EXISTING, ERROR_ACCESS_DENIED, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from the same disk. CREATE_ALWAYS empties old.txt, and a new.txt left
    // behind would turn the first row's ERROR_SUCCESS into ERROR_ALREADY_EXISTS.
    fs::write_file(L"C:\\Temp\\old.txt", "old contents");
    fs::remove(L"C:\\Temp\\new.txt");
    HANDLE h = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read at once, before CloseHandle or read_file can change the last error.
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(c.opened, h != INVALID_HANDLE_VALUE);
    // Closed before the contents are read, so the check does not depend on how the file was
    // shared.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    const auto contents = fs::read_file(c.path);
    EXPECT_EQ(c.contents != nullptr, contents.has_value());
    // A file missing or present against expectation is already reported above; here both sides
    // must exist to be compared.
    if (c.contents && contents) {
      EXPECT_EQ(c.contents, *contents);
    }
  }
  // Writes and reads go on from the handle's position.
  HANDLE h = CreateFileW(L"C:\\Temp\\rw.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &done, nullptr));
  EXPECT_TRUE(WriteFile(h, "def", 3, &done, nullptr));
  // The count is that of the last call, not a total: 3, although the file now holds six octets.
  EXPECT_EQ(3u, done);
  CloseHandle(h);
  EXPECT_EQ("abcdef", fs::read_file(L"C:\\Temp\\rw.bin").value_or(""));
  h = CreateFileW(L"C:\\Temp\\rw.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Two octets longer than the file and zeroed, so the text read is terminated.
  char buffer[8] = {};
  EXPECT_TRUE(ReadFile(h, buffer, 4, &done, nullptr));
  EXPECT_TRUE(ReadFile(h, buffer + 4, 4, &done, nullptr));
  // Of the six octets the first read takes four and the second the two that remain. A read cut
  // short by the end of the file still succeeds.
  EXPECT_EQ(2u, done);
  EXPECT_STREQ("abcdef", buffer);
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));  // opened for reading only
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  CloseHandle(h);
}

TEST(PcDisk, NamesCompareWithoutCase) {
  PcDrives drives;
  ASSERT_TRUE(fs::write_file(L"C:\\Program Files\\Vendor\\Bar.ini", "x"));
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesW(L"c:\\PROGRAM FILES\\vendor\\bar.INI"));
  // The last argument makes the copy fail if the target exists. The target folder is spelled in
  // another case, and the host's folders are looked at next to see where the copy went.
  ASSERT_TRUE(CopyFileW(L"C:\\program files\\VENDOR\\BAR.ini", L"c:\\program files\\vendor\\Copy.ini", 1));
  // The copy went into the folders that were there, not into new ones of another case.
  EXPECT_TRUE(std::filesystem::exists(drives.c() / "Program Files" / "Vendor" / "Copy.ini"));
  // Means something only on a host whose own file names are case-sensitive; elsewhere both
  // spellings would name one folder.
  EXPECT_FALSE(std::filesystem::exists(drives.c() / "program files"));
  // Names outside ASCII are the host's UTF-8 names.
  ASSERT_TRUE(fs::write_file(L"C:\\蓝牙\\é.txt", "y"));
  // The UTF-8 octets of the same names: three for each of the two Chinese characters, two for the
  // accented letter.
  EXPECT_TRUE(std::filesystem::exists(drives.c() / "\xE8\x93\x9D\xE7\x89\x99" / "\xC3\xA9.txt"));
  // Case is ignored for accented letters too, not only for A to Z.
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesW(L"C:\\蓝牙\\É.TXT"));
}

// The rows share one disk and run in order. The only copy meant to succeed is the last, so the
// rows before it all see the files as first written.
TEST(PcDisk, FileFunctionErrors) {
  PcDrives drives;
  ASSERT_TRUE(fs::write_file(L"C:\\d\\file.txt", "old"));
  ASSERT_TRUE(fs::write_file(L"C:\\d\\other.txt", "new"));
  struct Case {
    const char* name;
    BOOL result;
    DWORD error;
    // Wraps each function so that nonzero means success; GetFileAttributesW reports failure by a
    // special value and is compared with it first.
    std::function<BOOL()> call;
  } cases[] = {
      {"attributes of a missing file", 0, ERROR_FILE_NOT_FOUND,
       [] { return GetFileAttributesW(L"C:\\d\\none") != INVALID_FILE_ATTRIBUTES; }},
      {"attributes in a missing folder", 0, ERROR_PATH_NOT_FOUND,
       [] { return GetFileAttributesW(L"C:\\none\\x") != INVALID_FILE_ATTRIBUTES; }},
      {"a drive the PC has not", 0, ERROR_PATH_NOT_FOUND,
       [] { return GetFileAttributesW(L"D:\\x") != INVALID_FILE_ATTRIBUTES; }},
      {"folder that exists", 0, ERROR_ALREADY_EXISTS, [] { return CreateDirectoryW(L"C:\\d", nullptr); }},
      {"folder in a missing folder", 0, ERROR_PATH_NOT_FOUND,
       [] { return CreateDirectoryW(L"C:\\none\\x", nullptr); }},
      {"copy of a missing file", 0, ERROR_FILE_NOT_FOUND,
       [] { return CopyFileW(L"C:\\d\\none", L"C:\\d\\x", 0); }},
      {"copy into a missing folder", 0, ERROR_PATH_NOT_FOUND,
       [] { return CopyFileW(L"C:\\d\\file.txt", L"C:\\none\\x", 0); }},
      {"copy onto a file, failing if it exists", 0, ERROR_FILE_EXISTS,
       [] { return CopyFileW(L"C:\\d\\other.txt", L"C:\\d\\file.txt", 1); }},
      {"copy onto a folder", 0, ERROR_ACCESS_DENIED, [] { return CopyFileW(L"C:\\d\\file.txt", L"C:\\d", 0); }},
      {"copy onto itself", 0, ERROR_SHARING_VIOLATION,
       [] { return CopyFileW(L"C:\\d\\file.txt", L"c:\\D\\FILE.TXT", 0); }},
      {"copy over a file", 1, ERROR_SUCCESS, [] { return CopyFileW(L"C:\\d\\other.txt", L"C:\\d\\file.txt", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so an error left by the row before cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(c.error, GetLastError());
  }
  EXPECT_EQ("new", fs::read_file(L"C:\\d\\file.txt"));
}

TEST(ShellFolders, PerOsAndBitness) {
  PcDrives drives;
  // These have to exist beforehand: without CSIDL_FLAG_CREATE a known folder missing from the disk
  // gives E_FAIL, as CSIDL_WINDOWS shows below.
  for (const wchar_t* f : {L"C:\\ProgramData", L"C:\\Program Files", L"C:\\Program Files (x86)"}) fs::make_folders(f);
  struct Case {
    bool x64;
    int csidl;
    const wchar_t* folder;
  } cases[] = {
      {true, CSIDL_PROGRAM_FILES, L"C:\\Program Files"},  // the host's thread counts as a 64-bit program
      {true, CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
      {false, CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
      {false, CSIDL_PROGRAM_FILESX86, L"C:\\Program Files"},
      {true, CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
  };
  for (const auto& c : cases) {
    // Set anew for every row, as the answer depends on it: on a 32-bit system
    // CSIDL_PROGRAM_FILESX86 is plain Program Files, on a 64-bit one the (x86) folder.
    platform::win32::set_pc_system(platform::win32::PcSystem::Windows10(c.x64));
    // Holds a text no row expects, so a call that returned S_OK without writing the path would be
    // noticed.
    WCHAR path[MAX_PATH] = L"?";
    EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path));
    EXPECT_STREQ(c.folder, path);
  }
  WCHAR path[MAX_PATH];
  EXPECT_EQ(E_FAIL, SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, path));
  // Has to come after the plain request: the flag makes the folder, and from then on the request
  // without it would find one.
  EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_WINDOWS | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path));
  EXPECT_STREQ(L"C:\\Windows", path);
  // An unknown folder number is a bad argument, told apart from a known folder that is not there.
  EXPECT_EQ(E_INVALIDARG, SHGetFolderPathW(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path));
}

TEST(ShellFolders, CreateDirectoryExMakesEveryParent) {
  PcDrives drives;
  EXPECT_EQ(ERROR_SUCCESS, SHCreateDirectoryExW(nullptr, L"C:\\a\\b\\c", nullptr));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(L"C:\\a\\b\\c"));
  // An existing folder, in whatever case, and an existing file give different errors, and a file
  // in the place of a parent gives a third.
  EXPECT_EQ(ERROR_ALREADY_EXISTS, SHCreateDirectoryExW(nullptr, L"C:\\A\\B", nullptr));
  ASSERT_TRUE(fs::write_file(L"C:\\a\\file", ""));
  EXPECT_EQ(ERROR_FILE_EXISTS, SHCreateDirectoryExW(nullptr, L"C:\\a\\file", nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, SHCreateDirectoryExW(nullptr, L"C:\\a\\file\\d", nullptr));
  // Relative paths are refused here, although full_path resolves this same text to C:\a\b.
  EXPECT_EQ(ERROR_BAD_PATHNAME, SHCreateDirectoryExW(nullptr, L"a\\b", nullptr));
}

// One write to a profile file, with the file's exact octets before and after. A null value removes
// the key; a null key removes the whole section.
struct ProfileCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const wchar_t* section;
  const wchar_t* key;
  const wchar_t* value;
  std::string after;
};

TEST(ProfileFiles, WritePrivateProfileString) {
  // The length is given because the text is full of zero octets, at the first of which a plain
  // literal would end: 2 for the byte order mark, 10 for the section line and 10 for the entry.
  // The digit is written \x31 because a 1 straight after \0 would be read as part of that escape.
  const std::string utf16_before("\xFF\xFE[\0S\0]\0\r\0\n\0a\0=\0\x31\0\r\0\n\0", 22);
  const std::string utf16_after =
      utf16_before + std::string("b\0=\0\x32\0\r\0\n\0", 10);
  // In the second row section and key match without regard to case. The key keeps the file's
  // spelling but the line is written afresh, so "A2DPSNK = 0" becomes "A2DPSNK=1" without its
  // spaces, while the note and the other entries stay as they were.
  const ProfileCase cases[] = {
      {"a new file", std::nullopt, L"S", L"k", L"v", "[S]\r\nk=v\r\n"},
      {"in place, the key keeping its spelling", "; note\r\n[General]\r\nX=1\r\n[windows10]\r\nA2DPSNK = 0\r\nHFP=1\r\n",
       L"Windows10", L"a2dpsnk", L"1", "; note\r\n[General]\r\nX=1\r\n[windows10]\r\nA2DPSNK=1\r\nHFP=1\r\n"},
      {"a new key after the section's last entry", "[S]\r\na=1\r\n\r\n[T]\r\n", L"S", L"b", L"2",
       "[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\n"},
      {"a new section after an unended last line", "[S]\r\na=1", L"T", L"b", L"2", "[S]\r\na=1\r\n[T]\r\nb=2\r\n"},
      {"line ends as they were", "[S]\na=1\nc=3\n", L"S", L"a", L"2", "[S]\na=2\nc=3\n"},
      {"a key removed", "[S]\r\na=1\r\nb=2\r\n", L"S", L"a", nullptr, "[S]\r\nb=2\r\n"},
      {"a section removed", "[S]\r\na=1\r\n[T]\r\nb=2\r\n", L"s", nullptr, nullptr, "[T]\r\nb=2\r\n"},
      {"a UTF-16 file stays UTF-16", utf16_before, L"S", L"b", L"2", utf16_after},
      {"ANSI in the PC's code page", std::nullopt, L"S", L"name", L"Ren\u00E9", "[S]\r\nname=Ren\xE9\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New drives for every row, so a row that expects no file does not find the one written before
    // it.
    PcDrives drives;
    const wchar_t* file = L"C:\\cfg\\Test.ini";
    fs::make_folders(L"C:\\cfg");
    if (c.before) {
      ASSERT_TRUE(fs::write_file(file, *c.before));
    }
    EXPECT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.value, file));
    // A missing file shows up as "(none)", which no row expects, rather than as an empty text.
    EXPECT_EQ(c.after, fs::read_file(file).value_or("(none)"));
  }
  PcDrives drives;
  SetLastError(0);
  // The file is made when it is missing, as the first row shows, but its folder is not.
  EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", L"C:\\missing\\x.ini"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

}  // namespace
