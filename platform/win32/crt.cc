/*
 * Gives each process its own C runtime state and builds locale selection, file streams and
 * formatted output on it. Crt() creates the state on first use; _wsetlocale changes its code page,
 * which fwprintf_s and printf_s read once per call before Format runs. _wfopen wraps a host
 * descriptor in a FILE whose callbacks are the Stream functions, where line ends are translated in
 * text mode. Open streams are listed in the state, so those a program leaves open are closed when
 * the state is destroyed. The state's lock guards the locale and that list.
 */
#include "platform/win32/crt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/code_page.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace platform::win32 {

namespace {

struct Stream;

// The runtime's state in one process: its locale and the streams it opened
// (closed with the process, as the runtime does at exit).
struct CrtState {
  std::mutex lock;
  UINT code_page = kCodePageCLocale;
  std::wstring locale_name = L"C";
  std::vector<FILE*> streams;
  // Set once the destructor has taken over the list; StreamClose then leaves the list alone.
  bool closing = false;

  ~CrtState() {
    std::vector<FILE*> open;
    {
      // The lock covers only the swap. fclose below reaches StreamClose, which takes the same
      // lock, so closing under it would deadlock.
      std::lock_guard<std::mutex> guard(lock);
      closing = true;
      open.swap(streams);
    }
    for (FILE* f : open) std::fclose(f);
  }
};

// Held through a pointer: a process-wide variable is made by copying its initial value.
ProcessWide<std::shared_ptr<CrtState>> crt_state;

CrtState& Crt() {
  // Shared by all processes, and held only while the state is looked up or made, so two threads of
  // one process can't both create it. Callers take the state's own lock afterwards.
  static std::mutex creation;
  std::lock_guard<std::mutex> guard(creation);
  auto& state = crt_state.get();
  if (!state) state = std::make_shared<CrtState>();
  return *state;
}

// The cookie behind one FILE. The FILE owns it once fopencookie succeeds, and StreamClose deletes
// it.
struct Stream {
  int fd = -1;
  bool text = true;
  CrtState* owner = nullptr;
  FILE* file = nullptr;
};

// "\n" is written as "\r\n" in text mode.
std::string ToTextMode(std::string_view octets) {
  std::string out;
  out.reserve(octets.size());
  for (char c : octets) {
    // A "\r" already present is not noticed: "a\r\n" becomes "a\r\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool WriteAll(int fd, const std::string& octets) {
  size_t done = 0;
  while (done < octets.size()) {
    const ssize_t n = ::write(fd, octets.data() + done, octets.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round the loop for the rest; a write of 0 counts as failure, since
    // retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ssize_t StreamWrite(void* cookie, const char* buffer, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  const std::string octets = s->text ? ToTextMode({buffer, size}) : std::string(buffer, size);
  // Success reports the caller's size, not the octets written: "a\n" puts 3 octets in the file but
  // must count as 2, because stdio compares the result with what it passed in.
  return WriteAll(s->fd, octets) ? static_cast<ssize_t>(size) : -1;
}

// Text mode reads "\r\n" as "\n".
ssize_t StreamRead(void* cookie, char* buffer, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  ssize_t n;
  do {
    n = ::read(s->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || !s->text) return n;
  size_t out = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == '\r') {
      if (i + 1 < n) {
        // Dropping this "\r" lets the next round copy the "\n" alone. A "\r" before anything else
        // is kept.
        if (buffer[i + 1] == '\n') continue;
      } else {
        char next;
        // The chunk ends in "\r", so one more octet decides. A "\n" folds the pair; any other
        // octet is given back by stepping the file offset back, for the next call to read.
        if (::read(s->fd, &next, 1) == 1) {
          if (next == '\n') {
            buffer[out++] = '\n';
            return static_cast<ssize_t>(out);
          }
          ::lseek(s->fd, -1, SEEK_CUR);
        }
      }
    }
    buffer[out++] = buffer[i];
  }
  // The last octet of a chunk always leaves something in the buffer, so a read that got data never
  // returns 0, which stdio would take for the end of the file.
  return static_cast<ssize_t>(out);
}

int StreamSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<Stream*>(cookie);
  // Offsets count the file's octets, not the translated text: after reading the line "a\r\n" the
  // position is 3, though the program saw 2 characters.
  const off64_t r = ::lseek64(s->fd, *offset, whence);
  if (r < 0) return -1;
  *offset = r;
  return 0;
}

int StreamClose(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  if (CrtState* owner = s->owner) {
    std::lock_guard<std::mutex> guard(owner->lock);
    // Taking the stream off the list keeps the state's destructor from closing it a second time.
    // The lock is dropped before the descriptor is closed.
    if (!owner->closing) std::erase(owner->streams, s->file);
  }
  const int r = ::close(s->fd);
  delete s;
  return r;
}

// A format's directive: flags, width, precision and length as written.
struct Conversion {
  std::string flags;
  int width = -1;
  // Below zero means not given. A negative "*" argument lands here unchanged and so also counts as
  // no precision.
  int precision = -1;
  std::string length;
  wchar_t conversion = 0;
};

// Moves f past the directive and takes "*" arguments from args in the order written, before the
// value itself. False when the format ends before a conversion letter, as in "%5".
template <typename Char>
bool ParseConversion(const Char*& f, Conversion* conversion, va_list* args) {
  while (*f && std::string_view("-+ #0").find(static_cast<char>(*f)) != std::string_view::npos) {
    conversion->flags.push_back(static_cast<char>(*f++));
  }
  if (*f == '*') {
    conversion->width = va_arg(*args, int);
    if (conversion->width < 0) {
      // A negative "*" width means left-aligned: -8 gives the flag "-" and the width 8.
      conversion->flags.push_back('-');
      conversion->width = -conversion->width;
    }
    ++f;
  } else {
    // The first digit replaces the "not given" mark: for "12" the width goes from -1 to 1 to 12. A
    // leading 0 never gets here, as it was taken as a flag.
    for (; *f >= '0' && *f <= '9'; ++f) conversion->width = (conversion->width < 0 ? 0 : conversion->width) * 10 + (*f - '0');
  }
  if (*f == '.') {
    ++f;
    conversion->precision = 0;
    if (*f == '*') {
      conversion->precision = va_arg(*args, int);
      ++f;
    } else {
      for (; *f >= '0' && *f <= '9'; ++f) conversion->precision = conversion->precision * 10 + (*f - '0');
    }
  }
  // The first match wins, so longer names must stand before their own beginnings: with "I" before
  // "I64", "%I64d" would take "6" as its conversion letter.
  static const char* const kLengths[] = {"I64", "I32", "hh", "ll", "h", "l", "L", "I", "z", "j", "t", "w"};
  for (const char* l : kLengths) {
    size_t i = 0;
    while (l[i] && f[i] == static_cast<Char>(l[i])) ++i;
    if (l[i] == 0) {
      conversion->length = l;
      f += i;
      break;
    }
  }
  if (*f == 0) return false;
  conversion->conversion = static_cast<wchar_t>(*f++);
  return true;
}

// A numeric directive through the host's formatter, with the host's types.
std::string FormatNumber(const Conversion& s, va_list* args) {
  std::string conversion = "%" + s.flags;
  if (s.width >= 0) conversion += std::to_string(s.width);
  if (s.precision >= 0) conversion += "." + std::to_string(s.precision);
  const char conv = static_cast<char>(s.conversion);
  const bool is_signed = conv == 'd' || conv == 'i';
  char buffer[512];
  int n = 0;
  if (conv == 'p') {
    n = std::snprintf(buffer, sizeof(buffer), (conversion + "p").c_str(), va_arg(*args, void*));
  } else if (std::string_view("eEfFgGaA").find(conv) != std::string_view::npos) {
    if (s.length == "L") {
      n = std::snprintf(buffer, sizeof(buffer), (conversion + "L" + conv).c_str(), va_arg(*args, long double));
    } else {
      n = std::snprintf(buffer, sizeof(buffer), (conversion + conv).c_str(), va_arg(*args, double));
    }
  } else {
    // Integers are read in the size their length names, then widened to long long, so one "ll"
    // call can print them all.
    long long v;
    if (s.length == "I64" || s.length == "ll" || s.length == "j") {
      v = va_arg(*args, long long);
    } else if (s.length == "l") {
      v = is_signed ? va_arg(*args, long) : static_cast<long long>(va_arg(*args, unsigned long));
    } else if (s.length == "I" || s.length == "z" || s.length == "t") {
      v = static_cast<long long>(va_arg(*args, size_t));
    } else {
      // Reading an unsigned int keeps the upper half zero: "%x" of -1 prints ffffffff, not sixteen
      // f's.
      v = is_signed ? va_arg(*args, int) : static_cast<long long>(va_arg(*args, unsigned int));
    }
    // Short types arrive promoted to int and are cut back here: "%hd" of 70000 prints 4464, and
    // "%hhu" of 300 prints 44.
    if (s.length == "h") v = is_signed ? static_cast<short>(v) : static_cast<unsigned short>(v);
    if (s.length == "hh") v = is_signed ? static_cast<signed char>(v) : static_cast<unsigned char>(v);
    const bool wide_value = s.length == "I64" || s.length == "ll" || s.length == "j" || s.length == "l" ||
                            s.length == "I" || s.length == "z" || s.length == "t";
    if (!wide_value && !is_signed) v = static_cast<unsigned int>(v);
    n = std::snprintf(buffer, sizeof(buffer), (conversion + "ll" + conv).c_str(), v);
  }
  // snprintf returns the length it wanted, which can exceed the buffer, so the copy is capped at
  // the 511 characters it can hold.
  return n < 0 ? std::string() : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

// Output of a format: narrow octets or wide characters.
template <typename Char>
struct Output;

template <>
struct Output<char> {
  UINT code_page;
  std::string text;
  void ascii(const std::string& s) { text += s; }
  void narrow(std::string_view s) { text += s; }
  void wide(std::wstring_view s) { text += encode(code_page, s); }
  void pad(size_t n) { text.append(n, ' '); }
};

template <>
struct Output<wchar_t> {
  UINT code_page;
  std::wstring text;
  void ascii(const std::string& s) { text.append(s.begin(), s.end()); }
  void narrow(std::string_view s) { text += decode(code_page, s); }
  void wide(std::wstring_view s) { text += s; }
  void pad(size_t n) { text.append(n, L' '); }
};

// The runtime's formatting; false on a directive it refuses (%n, unknown).
template <typename Char>
bool Format(const Char* f, va_list args_in, Output<Char>* out) {
  va_list args;
  // A va_list parameter may really be a pointer to an array element, so only a local copy has an
  // address that the helpers can take to advance it.
  va_copy(args, args_in);
  bool ok = true;
  while (*f) {
    if (*f != '%') {
      const Char* run = f;
      while (*f && *f != '%') ++f;
      // Chosen at compile time, since each view type accepts only its own character width.
      if constexpr (sizeof(Char) == 1) {
        out->narrow(std::string_view(run, static_cast<size_t>(f - run)));
      } else {
        out->wide(std::wstring_view(run, static_cast<size_t>(f - run)));
      }
      continue;
    }
    ++f;
    if (*f == '%') {
      out->ascii("%");
      ++f;
      continue;
    }
    // A fresh Conversion per directive, so no flag or width carries over from the one before.
    Conversion s;
    if (!ParseConversion(f, &s, &args)) {
      ok = false;
      break;
    }
    const bool this_width = sizeof(Char) == 1;  // narrow function
    const wchar_t c = s.conversion;
    if (c == 's' || c == 'S' || c == 'c' || c == 'C') {
      // Which width the argument has: the function's own for s and c, the other for S and C.
      bool wide_arg = (c == 's' || c == 'c') ? !this_width : this_width;
      if (s.length == "h") wide_arg = false;
      if (s.length == "l" || s.length == "w") wide_arg = true;
      std::wstring w;
      std::string n;
      if (c == 's' || c == 'S') {
        if (wide_arg) {
          const wchar_t* p = va_arg(args, const wchar_t*);
          w = p ? p : L"(null)";
          // Precision cuts the argument in its own units, before any conversion to the output's
          // code page.
          if (s.precision >= 0 && w.size() > static_cast<size_t>(s.precision)) w.resize(s.precision);
        } else {
          const char* p = va_arg(args, const char*);
          n = p ? p : "(null)";
          if (s.precision >= 0 && n.size() > static_cast<size_t>(s.precision)) n.resize(s.precision);
        }
      } else if (wide_arg) {
        w.push_back(static_cast<wchar_t>(va_arg(args, wint_t)));
      } else {
        n.push_back(static_cast<char>(va_arg(args, int)));
      }
      const size_t length = wide_arg ? w.size() : n.size();
      // Strings are padded here rather than by the host: "%5s" of "abc" puts 2 blanks in front,
      // "%-5s" puts them behind. The width is measured before conversion.
      const size_t fill = s.width > 0 && static_cast<size_t>(s.width) > length ? s.width - length : 0;
      const bool left = s.flags.find('-') != std::string::npos;
      if (!left) out->pad(fill);
      if (wide_arg) {
        out->wide(w);
      } else {
        out->narrow(n);
      }
      if (left) out->pad(fill);
      continue;
    }
    if (std::wstring_view(L"diouxXpeEfFgGaA").find(c) == std::wstring_view::npos) {
      ok = false;  // %n and unknown directives: the runtime's invalid-parameter case
      break;
    }
    out->ascii(FormatNumber(s, &args));
  }
  va_end(args);
  return ok;
}

// Names must be in lower case, because CodePageOf lowers its input and then compares exactly.
const struct {
  const wchar_t* name;
  UINT code_page;
} kLocales[] = {
    {L"chs", 936},
    {L"chinese", 936},
    {L"chinese-simplified", 936},
    {L"chinese_china", 936},
    {L"zh-cn", 936},
    {L"cht", 950},
    {L"chinese-traditional", 950},
    {L"english", 1252},
    {L"american", 1252},
    {L"en-us", 1252},
    {L"japanese", 932},
    {L"korean", 949},
};

std::wstring LocaleName(UINT code_page) {
  switch (code_page) {
    case 936:
      return L"Chinese (Simplified)_China.936";
    case 950:
      return L"Chinese (Traditional)_Taiwan.950";
    case 1252:
      return L"English_United States.1252";
    case 932:
      return L"Japanese_Japan.932";
    case 949:
      return L"Korean_Korea.949";
    case kCodePageUtf8:
      return L"English_United States.utf8";
    default:
      return L"English_United States." + std::to_wstring(code_page);
  }
}

// The code page a locale name stands for; nullopt when the runtime does not know it.
std::optional<UINT> CodePageOf(std::wstring name) {
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  if (name == L"c") return kCodePageCLocale;
  if (name.empty()) return GetACP();
  if (name == L".utf8" || name == L".utf-8") return kCodePageUtf8;
  const size_t dot = name.find_last_of(L'.');
  // Only the digits after the last dot decide, whatever stands before it, so "Chinese
  // (Simplified)_China.936" asks for 936.
  if (dot != std::wstring::npos && dot + 1 < name.size()) {
    UINT cp = 0;
    for (size_t i = dot + 1; i < name.size(); ++i) {
      // The limit is tested before each multiplication, so cp never passes 1000009 and can't
      // overflow however many digits follow.
      if (!std::iswdigit(name[i]) || cp > 100000) return std::nullopt;
      cp = cp * 10 + static_cast<UINT>(name[i] - L'0');
    }
    if (cp == 0 || !code_page_known(cp)) return std::nullopt;
    return cp;
  }
  for (const auto& l : kLocales) {
    if (name == l.name) return l.code_page;
  }
  return std::nullopt;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EINVAL;
  }
}

}  // namespace

UINT crt_code_page() {
  CrtState& c = Crt();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.code_page;
}

}  // namespace platform::win32

using platform::win32::CrtState;
using platform::win32::Output;
using platform::win32::Stream;

wchar_t* _wsetlocale(int category, const wchar_t* locale) {
  if (category != LC_ALL && category != LC_CTYPE && category != LC_COLLATE && category != LC_MONETARY &&
      category != LC_NUMERIC && category != LC_TIME) {
    errno = EINVAL;
    return nullptr;
  }
  CrtState& c = platform::win32::Crt();
  std::lock_guard<std::mutex> guard(c.lock);
  if (locale != nullptr) {
    const auto code_page = platform::win32::CodePageOf(locale);
    // An unknown name leaves the current locale as it was.
    if (!code_page) return nullptr;
    // Only the character type matters to conversions; the other categories are accepted.
    if (category == LC_ALL || category == LC_CTYPE) {
      c.code_page = *code_page;
      c.locale_name = *code_page == platform::win32::kCodePageCLocale ? L"C" : platform::win32::LocaleName(*code_page);
    }
  }
  // The pointer leads into the state's own string, so a later change of locale can overwrite or
  // free what it points to. For the other categories too, the name returned is that of the
  // character type.
  return c.locale_name.data();
}

FILE* _wfopen(const wchar_t* file_name, const wchar_t* mode) {
  if (file_name == nullptr || mode == nullptr || file_name[0] == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Only the first letter picks the base flags; the rest of the mode can come in any order, and
  // the later of "t" and "b" wins.
  int flags = 0;
  switch (mode[0]) {
    case L'r':
      flags = O_RDONLY;
      break;
    case L'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case L'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  bool text = true, update = false;
  for (const wchar_t* m = mode + 1; *m; ++m) {
    if (*m == L'+') {
      update = true;
    } else if (*m == L'b') {
      text = false;
    } else if (*m == L't') {
      text = true;
    } else if (std::wstring_view(L"cnSRTDN").find(*m) == std::wstring_view::npos) {
      errno = EINVAL;  // ",ccs=" encodings are not modelled
      return nullptr;
    }
  }
  // The access mode is replaced while the creation flags stay: "w+" becomes O_RDWR | O_CREAT |
  // O_TRUNC.
  if (update) flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
  platform::win32::fs::Location l;
  DWORD error;
  if (!platform::win32::fs::locate(file_name, &l, &error)) {
    SetLastError(error);
    errno = platform::win32::ErrnoOf(error);
    return nullptr;
  }
  if (l.directory || !l.parent_is_directory || (!l.exists && mode[0] == L'r')) {
    // A folder is refused as access denied, a missing parent as path not found and a missing file
    // as file not found. ErrnoOf turns the first into EACCES and the other two into ENOENT.
    error = l.directory ? ERROR_ACCESS_DENIED : (l.parent_is_directory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    SetLastError(error);
    errno = platform::win32::ErrnoOf(error);
    return nullptr;
  }
  const int fd = ::open(l.host.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    errno = EACCES;
    return nullptr;
  }
  auto* s = new Stream{fd, text, nullptr, nullptr};
  cookie_io_functions_t io{platform::win32::StreamRead, platform::win32::StreamWrite, platform::win32::StreamSeek,
                           platform::win32::StreamClose};
  // This mode only says which directions stdio allows; creating, truncating and appending were
  // settled by the flags to open, so "r+" also serves "w+" and "a+".
  FILE* f = fopencookie(s, update ? "r+" : (mode[0] == L'r' ? "r" : "w"), io);
  if (f == nullptr) {
    ::close(fd);
    delete s;
    errno = ENOMEM;
    return nullptr;
  }
  // Written through at once: nothing waits in a buffer when the process ends.
  std::setvbuf(f, nullptr, _IONBF, 0);
  CrtState& c = platform::win32::Crt();
  // Owner and list entry are set under one lock, so a stream that has an owner is also in its
  // list.
  std::lock_guard<std::mutex> guard(c.lock);
  s->owner = &c;
  s->file = f;
  c.streams.push_back(f);
  return f;
}

int fwprintf_s(FILE* stream, const wchar_t* format, ...) {
  if (stream == nullptr || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The code page is read once, so decoding arguments and encoding the result agree even if
  // another thread changes the locale meanwhile.
  Output<wchar_t> out{platform::win32::crt_code_page(), {}};
  va_list args;
  va_start(args, format);
  const bool ok = platform::win32::Format(format, args, &out);
  va_end(args);
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  const std::string octets = platform::win32::encode(out.code_page, out.text);
  // The octets are checked for a full write, but the count returned is in wide characters, before
  // encoding and before any "\r" is added.
  if (std::fwrite(octets.data(), 1, octets.size(), stream) != octets.size()) return -1;
  return static_cast<int>(out.text.size());
}

int printf_s(const char* format, ...) {
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Output<char> out{platform::win32::crt_code_page(), {}};
  va_list args;
  va_start(args, format);
  const bool ok = platform::win32::Format(format, args, &out);
  va_end(args);
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  // This output goes through no Stream, so the line ends are translated here. The count returned
  // leaves out the added "\r".
  platform::win32::current_process().write_stream(STD_OUTPUT_HANDLE, platform::win32::ToTextMode(out.text));
  return static_cast<int>(out.text.size());
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    // Both sides are compared in lower case, which decides the order against the signs between "Z"
    // and "a": "Z" sorts after "_", because "z" is 122 and "_" is 95.
    const auto ca = static_cast<wint_t>(std::towlower(*a));
    const auto cb = static_cast<wint_t>(std::towlower(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}
