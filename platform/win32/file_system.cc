/*
 * Turns PC paths into host files and serves the Win32 file calls and the world's own access from
 * them. full_path first settles the text of a path; locate then walks the mapped host folder one
 * name at a time and reports the host path and what stands there. The functions that touch a file
 * act on that Location, so rules about names and case are kept in one place. The drive table is
 * the state shared between calls, and mount has to fill it before a path can be located. The Win32
 * functions report through the last error, while the world's helpers just return false or nullopt.
 */
#include "platform/win32/file_system.h"

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/kernel/object.h"
#include "platform/win32/code_page.h"
#include "platform/win32/file_io.h"
#include "platform/win32/file_openers.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace platform::win32::fs {

namespace {

namespace stdfs = std::filesystem;

// The lock covers the table only. locate copies a root out under it and then works on the disk
// without it.
struct Drives {
  std::mutex lock;
  std::map<wchar_t, stdfs::path> roots;  // by upper-case letter
};

// Allocated once and not destroyed, so the table stays usable while other statics are torn down at
// exit.
Drives& drives() {
  static Drives* d = new Drives;
  return *d;
}

std::wstring Fold(std::wstring_view s) { return upper_case(s); }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Judges one component, already split at separators. A colon is refused, so a:b within a path ends
// in ERROR_INVALID_NAME, and so is a value in the surrogate range, even as half of a pair.
bool ValidName(std::wstring_view name) {
  for (wchar_t c : name) {
    if (c < 32 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

// The program's folder with its trailing backslash, which callers rely on since they append names
// directly: c:\App\tool.exe gives C:\App\. A program path without a drive or a backslash falls
// back to the root of C:.
std::wstring CurrentFolder() {
  const std::wstring& program = current_process().path();
  const size_t slash = program.find_last_of(L'\\');
  if (program.size() < 3 || program[1] != L':' || slash == std::wstring::npos) return L"C:\\";
  std::wstring folder = program.substr(0, slash + 1);
  folder[0] = static_cast<wchar_t>(std::towupper(folder[0]));
  return folder;
}

// The components of a full path after "X:\".
std::vector<std::wstring> Components(const std::wstring& full) {
  std::vector<std::wstring> parts;
  size_t start = 3;
  while (start < full.size()) {
    size_t end = full.find(L'\\', start);
    if (end == std::wstring::npos) end = full.size();
    if (end > start) parts.push_back(full.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string HostName(const std::wstring& name) { return encode(kCodePageUtf8, name); }

// The host entry of dir whose name equals name without regard to case.
std::optional<std::string> FindEntry(const stdfs::path& dir, const std::wstring& name) {
  std::error_code ec;
  const std::string exact = HostName(name);
  // The exact spelling wins over the scan. This saves reading the folder, and it settles which
  // entry is meant when the host holds two names that differ only in case.
  if (stdfs::exists(dir / exact, ec)) return exact;
  const std::wstring folded = Fold(name);
  // With the error_code, a folder that cannot be opened gives an end iterator, so it counts as
  // having no match instead of throwing.
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string host = entry.path().filename().string();
    if (Fold(decode(kCodePageUtf8, host)) == folded) return host;
  }
  return std::nullopt;
}

}  // namespace

// Replaces the whole table: a drive mapped earlier and not among the letters is gone afterwards.
// Letters are upper-cased for both the key and the folder, so L"cd" maps C and D.
void mount(const std::string& host_root, std::wstring_view letters) {
  std::lock_guard<std::mutex> guard(drives().lock);
  drives().roots.clear();
  for (wchar_t l : letters) {
    const wchar_t letter = static_cast<wchar_t>(std::towupper(l));
    const stdfs::path root = stdfs::path(host_root) / std::string(1, static_cast<char>(letter));
    std::error_code ec;
    stdfs::create_directories(root, ec);
    drives().roots[letter] = root;
  }
}

// Handles already open keep working, because each holds its own stream and does not consult the
// table again.
void unmount() {
  std::lock_guard<std::mutex> guard(drives().lock);
  drives().roots.clear();
}

// Works on text alone and does not look at the disk. A successful result holds at least the root,
// such as C:\, so an empty string can only mean failure. A null error pointer is allowed.
std::wstring full_path(std::wstring_view path, DWORD* error) {
  DWORD ignored;
  if (error == nullptr) error = &ignored;
  std::wstring p(path);
  // Only the prefix is dropped. What follows still goes through the same handling of dots,
  // trailing spaces and length as any other path.
  if (p.starts_with(L"\\\\?\\")) p = p.substr(4);
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    *error = ERROR_BAD_NETPATH;  // no network on this PC
    return {};
  }
  std::wstring rooted;
  if (p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0])) {
    const std::wstring drive = {static_cast<wchar_t>(std::towupper(p[0])), L':'};
    // C:x without a separator is relative to the program's folder. That folder may be on another
    // drive, which the next line corrects: with the program in C:\App\, C:x becomes C:\App\x, but
    // D:x first becomes C:\App\x and is then rebuilt as D:\x.
    rooted = (p.size() >= 3 && IsSeparator(p[2])) ? drive + L"\\" + p.substr(3) : CurrentFolder() + p.substr(2);
    if (rooted[0] != drive[0]) rooted = drive + L"\\" + p.substr(2);
  } else if (!p.empty() && IsSeparator(p[0])) {
    // A path that starts with one separator takes only the drive of the current folder, that is,
    // its first three characters.
    rooted = CurrentFolder().substr(0, 3) + p.substr(1);
  } else {
    rooted = CurrentFolder() + p;
  }
  std::vector<std::wstring> parts;
  // The root is kept out of parts, so no number of .. components can remove it.
  size_t start = 3;
  // The bound includes size() so that a trailing separator ends in one empty name, which is
  // skipped; substr accepts that position.
  while (start <= rooted.size()) {
    size_t end = start;
    while (end < rooted.size() && !IsSeparator(rooted[end])) ++end;
    std::wstring name = rooted.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      // At the root there is nothing to pop and the component is dropped: C:\..\x is C:\x. This
      // keeps a path inside its drive's folder.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    // A name made only of dots and spaces, such as three dots, disappears here. The tests for .
    // and .. came before the trimming, so .. followed by a space is skipped as well and does not
    // go up a level.
    if (name.empty()) continue;
    if (!ValidName(name)) {
      *error = ERROR_INVALID_NAME;
      return {};
    }
    parts.push_back(std::move(name));
  }
  std::wstring full = rooted.substr(0, 3);
  for (size_t i = 0; i < parts.size(); ++i) full += (i ? L"\\" : L"") + parts[i];
  // MAX_PATH counts the terminating null, so the longest path accepted has MAX_PATH - 1
  // characters.
  if (full.size() >= MAX_PATH) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return {};
  }
  *error = ERROR_SUCCESS;
  return full;
}

// Succeeds for paths that do not exist too, so that callers can create them: a name found on the
// host takes the host's spelling, a missing one keeps the caller's. False means only that the path
// was invalid or its drive unmapped.
bool locate(std::wstring_view path, Location* location, DWORD* error) {
  const std::wstring full = full_path(path, error);
  if (full.empty()) return false;
  stdfs::path dir;
  {
    std::lock_guard<std::mutex> guard(drives().lock);
    // full_path has upper-cased the letter on each of its branches, which matches the keys mount
    // stores.
    auto it = drives().roots.find(full[0]);
    if (it == drives().roots.end()) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    dir = it->second;
  }
  const auto parts = Components(full);
  std::error_code ec;
  bool found = true;
  // Stays true for a drive's root, where the loop below does not run.
  bool parent_is_directory = true;
  // Once a name is missing, found stays false and the rest is appended as given. With only logs on
  // the host, C:\Logs\New\a.txt becomes logs/New/a.txt under the root, and parent_is_directory is
  // false because New was not found.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::string> entry;
    if (found && stdfs::is_directory(dir, ec)) {
      entry = FindEntry(dir, parts[i]);
    } else {
      found = false;
    }
    // Must come before the next line: at this point found speaks of the folder that should hold
    // the last name, afterwards of the name itself.
    if (i + 1 == parts.size()) parent_is_directory = found;
    if (!entry) found = false;
    dir /= entry ? *entry : HostName(parts[i]);
  }
  location->host = dir.string();
  location->parent_is_directory = parent_is_directory;
  location->exists = found && stdfs::exists(dir, ec);
  location->directory = location->exists && stdfs::is_directory(dir, ec);
  *error = ERROR_SUCCESS;
  return true;
}

namespace {

// A file of the PC's drives opened by a program.
class DiskFile final : public FileHandle {
 public:
  // The stream is opened for both directions whatever the access, and read and write check access_
  // on each call. This open mode does not create a file, so open_file has to make a missing one
  // first.
  DiskFile(const std::string& host, DWORD access) : access_(access) {
    file_.open(host, std::ios::binary | std::ios::in | std::ios::out);
  }
  bool is_open() const { return file_.is_open(); }

  // Reads at the handle's position and has finished on return; the OVERLAPPED is not consulted. At
  // the end of the file it still returns TRUE with a short count: with 10 octets and the position
  // at 8, a read of 4 gives 2 and the next gives 0.
  BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) override {
    if (!(access_ & GENERIC_READ)) return Refuse(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(lock_);
    // A read that ran into the end left the stream's fail bit set, and the seek would fail until
    // it is cleared.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(position_));
    file_.read(static_cast<char*>(buffer), size);
    const auto n = static_cast<DWORD>(file_.gcount());
    position_ += n;
    if (done) *done = n;
    return TRUE;
  }
  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED) override {
    if (!(access_ & GENERIC_WRITE)) return Refuse(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(lock_);
    file_.clear();
    file_.seekp(static_cast<std::streamoff>(position_));
    file_.write(static_cast<const char*>(buffer), size);
    // Pushes the octets out to the host now, so other handles and read_file see them and a failure
    // shows in this call. The position moves only after success.
    file_.flush();
    if (!file_) {
      if (done) *done = 0;
      return Refuse(ERROR_WRITE_FAULT);
    }
    position_ += size;
    if (done) *done = size;
    return TRUE;
  }

 private:
  static BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
  }
  std::mutex lock_;
  std::fstream file_;
  DWORD access_;
  // One position for reads and writes together, guarded by lock_ like the stream. A write after a
  // read continues where the read stopped.
  uint64_t position_ = 0;
};

}  // namespace

// All checks come before the first change to the disk, so a refused open leaves the file as it
// was. The share mode and the flags are ignored.
HANDLE open_file(LPCWSTR name, DWORD access, DWORD, DWORD disposition, DWORD) {
  Location l;
  DWORD error;
  if (!locate(name, &l, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (l.directory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!l.parent_is_directory) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  if (disposition == CREATE_NEW && l.exists) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // Covers OPEN_EXISTING and TRUNCATE_EXISTING, which both need the file to be there.
  if (!create && !l.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // Opening with trunc both makes a missing file and empties an old one. OPEN_ALWAYS on an
  // existing file skips this and keeps its contents. The stream closes at the end of the block,
  // before DiskFile opens the same file.
  if (truncate || !l.exists) {
    std::ofstream made(l.host, std::ios::binary | std::ios::trunc);
    if (!made) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // DiskFile tests only the read and write bits, so GENERIC_ALL has to be spelled out as those
  // two.
  auto* file = new DiskFile(l.host, access & GENERIC_ALL ? GENERIC_READ | GENERIC_WRITE : access);
  if (!file->is_open()) {
    file->release();
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Opening over a file that was there says so, as the OS does.
  SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && l.exists ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return platform::create_handle(file);
}

bool write_file(std::wstring_view path, std::string_view octets) {
  const std::wstring full = full_path(path, nullptr);
  if (full.empty()) return false;
  const size_t slash = full.find_last_of(L'\\');
  // A last backslash at index 2 belongs to the root, as in C:\a.txt, and there is no folder to
  // make.
  if (slash > 2 && !make_folders(full.substr(0, slash))) return false;
  Location l;
  DWORD error;
  if (!locate(full, &l, &error) || l.directory) return false;
  std::ofstream out(l.host, std::ios::binary | std::ios::trunc);
  out.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  return static_cast<bool>(out);
}

// An empty file gives an empty string; nullopt is kept for a path that is invalid, missing or a
// folder.
std::optional<std::string> read_file(std::wstring_view path) {
  Location l;
  DWORD error;
  if (!locate(path, &l, &error) || !l.exists || l.directory) return std::nullopt;
  std::ifstream in(l.host, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Recurses towards the root until it meets something that exists, then creates folders on the way
// back. For C:\a\b on an empty drive, the inner call makes a and the outer one makes b. A file
// standing where a folder is needed gives false.
bool make_folders(std::wstring_view path) {
  Location l;
  DWORD error;
  if (!locate(path, &l, &error)) return false;
  if (l.exists) return l.directory;
  const std::wstring full = full_path(path, nullptr);
  const size_t slash = full.find_last_of(L'\\');
  if (slash > 2 && !make_folders(full.substr(0, slash))) return false;
  if (!locate(full, &l, &error)) return false;
  std::error_code ec;
  // create_directory returns false when the folder is already there, for instance because another
  // thread has just made it; the second test counts that as success.
  return stdfs::create_directory(l.host, ec) || stdfs::is_directory(l.host, ec);
}

bool exists(std::wstring_view path) {
  Location l;
  DWORD error;
  return locate(path, &l, &error) && l.exists;
}

bool remove(std::wstring_view path) {
  Location l;
  DWORD error;
  if (!locate(path, &l, &error) || !l.exists) return false;
  std::error_code ec;
  return stdfs::remove_all(l.host, ec) > 0;
}

}  // namespace platform::win32::fs

using platform::win32::fs::Location;
using platform::win32::fs::locate;

namespace {

namespace stdfs = std::filesystem;

// The error of a path that is not there: its folder is missing, or it is.
DWORD MissingError(const Location& l) { return l.parent_is_directory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

}  // namespace

DWORD WINAPI GetFileAttributesW(LPCWSTR file_name) {
  Location l;
  DWORD error;
  if (file_name == nullptr || !locate(file_name, &l, &error)) {
    // error is unset when the name is null, since locate was not called; hence the second test.
    SetLastError(file_name == nullptr ? ERROR_INVALID_PARAMETER : error);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!l.exists) {
    SetLastError(MissingError(l));
    return INVALID_FILE_ATTRIBUTES;
  }
  return l.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

// Makes the last folder only. A missing parent is an error here, unlike in make_folders.
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  Location l;
  DWORD error;
  if (path == nullptr || !locate(path, &l, &error)) {
    SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : error);
    return 0;
  }
  if (l.exists) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  std::error_code ec;
  if (!l.parent_is_directory || !stdfs::create_directory(l.host, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return 1;
}

BOOL WINAPI CopyFileW(LPCWSTR existing_file_name, LPCWSTR new_file_name, BOOL fail_if_exists) {
  Location from, to;
  DWORD error;
  if (existing_file_name == nullptr || new_file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The second path is looked up only if the first was valid, so error belongs to the first path
  // that failed.
  if (!locate(existing_file_name, &from, &error) || !locate(new_file_name, &to, &error)) {
    SetLastError(error);
    return 0;
  }
  if (!from.exists || from.directory) {
    SetLastError(from.directory ? ERROR_ACCESS_DENIED : MissingError(from));
    return 0;
  }
  if (!to.parent_is_directory) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A folder as the target is refused whatever fail_if_exists says, and with a different error
  // from that of an existing file.
  if (to.exists && (fail_if_exists || to.directory)) {
    SetLastError(to.directory ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS);
    return 0;
  }
  // Comparing host paths is enough to catch names that differ in case, because locate gives both
  // the spelling of the same host entry.
  if (to.exists && to.host == from.host) {
    SetLastError(ERROR_SHARING_VIOLATION);  // the file is open as the source
    return 0;
  }
  std::error_code ec;
  if (!stdfs::copy_file(from.host, to.host, stdfs::copy_options::overwrite_existing, ec)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}
