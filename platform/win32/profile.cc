/*
 * Changes one entry or section of an INI file by reading the whole file into a list of lines,
 * editing that list and writing it all back. WritePrivateProfileStringW checks the arguments and
 * the path, Parse splits the octets into lines, Apply edits the list in place, and Serialise joins
 * it in the encoding Parse noted. Text and line end are kept apart, so an edit can replace the
 * text of a line and leave its ending alone. No state is kept between calls.
 */
#include "platform/win32/profile.h"

#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/code_page.h"
#include "platform/win32/file_system.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace {

using platform::win32::fs::Location;

struct Line {
  std::wstring text;      // without its line end
  std::wstring line_end;  // as read: "\r\n", "\n", or empty for an unended last line
};

struct Profile {
  bool unicode = false;
  std::vector<Line> lines;
};

std::wstring Trim(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return std::wstring(s.substr(b, e - b));
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return platform::win32::upper_case(a) == platform::win32::upper_case(b);
}

// The section a line opens, if it is a section line.
std::optional<std::wstring> SectionOf(const std::wstring& text) {
  const std::wstring t = Trim(text);
  if (t.empty() || t[0] != L'[') return std::nullopt;
  // For "[ab]" close is 3, so two characters are taken from position 1. With no closing bracket
  // the rest of the line is the name, and text after the bracket is ignored.
  const size_t close = t.find(L']');
  return Trim(t.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
}

// The key of an entry line, if it is one.
std::optional<std::wstring> KeyOf(const std::wstring& text) {
  // The first equals sign divides the line, so "a=b=c" has the key "a" and the value keeps its own
  // equals signs.
  const size_t eq = text.find(L'=');
  if (eq == std::wstring::npos) return std::nullopt;
  return Trim(text.substr(0, eq));
}

Profile Parse(const std::string& octets) {
  Profile p;
  std::wstring text;
  // The casts matter where char is signed: octet 0xFF would otherwise compare as -1 and the mark
  // would not be recognised.
  if (octets.size() >= 2 && static_cast<unsigned char>(octets[0]) == 0xFF &&
      static_cast<unsigned char>(octets[1]) == 0xFE) {
    p.unicode = true;
    std::u16string u;
    // Starts past the mark and joins two octets with the low one first, so 41 00 becomes 0x0041.
    for (size_t i = 2; i + 1 < octets.size(); i += 2) {
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(octets[i]) |
                                        static_cast<unsigned char>(octets[i + 1]) << 8));
    }
    text = platform::win32::from_utf16(u);
  } else {
    text = platform::win32::decode(GetACP(), octets);
  }
  size_t start = 0;
  // Text that ends in a line feed gives no extra empty line: after "a\n" start equals the size and
  // the loop ends. An empty file gives no lines.
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    Line line;
    if (end == std::wstring::npos) {
      line.text = text.substr(start);
      start = text.size();
    } else {
      line.text = text.substr(start, end - start);
      line.line_end = L"\n";
      start = end + 1;
    }
    // The search stops at the line feed, so for "a\r\n" the text is still "a\r" here; the carriage
    // return moves over to the line end.
    if (!line.text.empty() && line.text.back() == L'\r') {
      line.text.pop_back();
      line.line_end = L"\r" + line.line_end;
    }
    p.lines.push_back(std::move(line));
  }
  return p;
}

std::string Serialise(const Profile& p) {
  std::wstring text;
  for (const auto& l : p.lines) text += l.text + l.line_end;
  if (!p.unicode) return platform::win32::encode(GetACP(), text);
  // Parse leaves the byte-order mark out of the lines, so it has to be put back here.
  std::string out = "\xFF\xFE";
  for (char16_t c : platform::win32::to_utf16(text)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The lines [begin, end) of the section, begin at its header; nullopt when absent.
std::optional<std::pair<size_t, size_t>> FindSection(const Profile& p, std::wstring_view section) {
  for (size_t i = 0; i < p.lines.size(); ++i) {
    auto s = SectionOf(p.lines[i].text);
    if (!s || !SameName(*s, section)) continue;
    // Runs up to the next header or the end of the file. When a section name occurs twice, the
    // first one is used.
    size_t end = i + 1;
    while (end < p.lines.size() && !SectionOf(p.lines[end].text)) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

// The new line goes after the line at index: that line gets an end if it had none.
void InsertAfter(Profile& p, size_t index, std::wstring text) {
  // Without an ending here, the new entry would run on from the old last line.
  if (index < p.lines.size() && p.lines[index].line_end.empty()) p.lines[index].line_end = L"\r\n";
  p.lines.insert(p.lines.begin() + static_cast<std::ptrdiff_t>(index + 1), Line{std::move(text), L"\r\n"});
}

void Apply(Profile& p, LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  auto found = FindSection(p, section);
  if (key == nullptr) {
    if (found) p.lines.erase(p.lines.begin() + found->first, p.lines.begin() + found->second);
    return;
  }
  if (!found) {
    if (value == nullptr) return;
    const size_t last = p.lines.empty() ? 0 : p.lines.size() - 1;
    if (!p.lines.empty() && p.lines[last].line_end.empty()) p.lines[last].line_end = L"\r\n";
    p.lines.push_back(Line{L"[" + std::wstring(section) + L"]", L"\r\n"});
    p.lines.push_back(Line{std::wstring(key) + L"=" + value, L"\r\n"});
    return;
  }
  const auto [begin, end] = *found;
  // Starting at the header puts the first entry of an empty section right below it. Blank lines do
  // not move the mark: with the header at 4, entries at 5 and 6 and a blank at 7, the new line
  // goes in at 7 and the blank moves to 8.
  size_t last_entry = begin;
  for (size_t i = begin + 1; i < end; ++i) {
    if (!Trim(p.lines[i].text).empty()) last_entry = i;
    auto k = KeyOf(p.lines[i].text);
    if (!k || !SameName(*k, key)) continue;
    if (value == nullptr) {
      p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      p.lines[i].text = *k + L"=" + value;  // the key keeps the file's spelling
    }
    // Stops at the first match, because an erase makes end out of date. A later duplicate of the
    // key stays.
    return;
  }
  if (value != nullptr) InsertAfter(p, last_entry, std::wstring(key) + L"=" + value);
}

}  // namespace

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name) {
  if (file_name == nullptr || file_name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (section == nullptr) {
    // All three null flushes the cache; the model writes through.
    if (key == nullptr && value == nullptr) return 1;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring path(file_name);
  if (path.find_first_of(L"\\/:") == std::wstring::npos) path = L"C:\\Windows\\" + path;
  Location l;
  DWORD error;
  if (!platform::win32::fs::locate(path, &l, &error)) {
    SetLastError(error);
    return 0;
  }
  if (l.directory || !l.parent_is_directory) {
    SetLastError(l.directory ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A missing file leaves this empty with unicode false, so a new file is written in the ANSI code
  // page.
  Profile p;
  if (l.exists) {
    auto octets = platform::win32::fs::read_file(path);
    if (!octets) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    p = Parse(*octets);
  }
  Apply(p, section, key, value);
  if (!platform::win32::fs::write_file(path, Serialise(p))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}
