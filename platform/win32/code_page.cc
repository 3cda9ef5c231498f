/*
 * Converts wide text to and from the octets of a code page, maps it to upper case, and translates
 * between UTF-16 and wchar_t, which holds a whole code point here. The code-page conversions open
 * an iconv descriptor for the call, while the C locale is handled by hand and is also the fallback
 * when iconv does not know the page. Text that cannot be converted is replaced, not reported, so
 * callers get a result without an error.
 */
#include "platform/win32/code_page.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cwctype>
#include <string>

namespace platform::win32 {

namespace {

// The result is a name for iconv: 936 gives "CP936".
std::string CharsetName(UINT code_page) {
  if (code_page == kCodePageUtf8) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

// One conversion descriptor for one call; iconv_t is not shared between threads.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1, not as null.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr wchar_t kReplacement = 0xFFFD;

}  // namespace

bool code_page_known(UINT code_page) {
  if (code_page == kCodePageCLocale) return true;
  return Converter(CharsetName(code_page), "WCHAR_T").ok();
}

std::string encode(UINT code_page, std::wstring_view text) {
  std::string out;
  if (code_page == kCodePageCLocale) {
    for (wchar_t c : text) out.push_back(static_cast<uint32_t>(c) <= 0xFF ? static_cast<char>(c) : '?');
    return out;
  }
  Converter cd(CharsetName(code_page), "WCHAR_T");
  // The recursion ends after one step, because the C locale branch returns before a converter is
  // opened.
  if (!cd.ok()) return encode(kCodePageCLocale, text);
  // Character by character, so one that cannot be carried becomes '?'.
  for (wchar_t c : text) {
    char buffer[16];
    char* in = reinterpret_cast<char*>(&c);
    size_t in_left = sizeof(c);
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    if (iconv(cd.get(), &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)) {
      // Puts the descriptor back in its initial state, so the failed character leaves nothing
      // behind for the next one.
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
      out.push_back('?');
      continue;
    }
    out.append(buffer, o - buffer);
  }
  return out;
}

std::wstring decode(UINT code_page, std::string_view octets) {
  std::wstring out;
  if (code_page == kCodePageCLocale) {
    for (char c : octets) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
  }
  Converter cd("WCHAR_T", CharsetName(code_page));
  if (!cd.ok()) return decode(kCodePageCLocale, octets);
  std::string input(octets);
  char* in = input.data();
  size_t in_left = input.size();
  while (in_left > 0) {
    wchar_t buffer[256];
    char* o = reinterpret_cast<char*>(buffer);
    size_t o_left = sizeof(buffer);
    const size_t r = iconv(cd.get(), &in, &in_left, &o, &o_left);
    // Runs before the result is checked: on an error the buffer still holds the characters
    // converted ahead of the bad octet.
    out.append(buffer, (reinterpret_cast<wchar_t*>(o) - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    const int error = errno;
    // The buffer was full. iconv has already moved in and in_left forward, so the loop simply goes
    // on from there.
    if (error == E2BIG) continue;
    out.push_back(kReplacement);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    if (error == EINVAL) break;  // a sequence cut at the end
    ++in;                        // skip the octet that starts no character
    --in_left;
  }
  return out;
}

std::wstring upper_case(std::wstring_view text) {
  // The host's "C" locale maps ASCII only; its C.UTF-8 has the Unicode tables.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::wstring out(text);
  for (auto& c : out) {
    c = static_cast<wchar_t>(unicode ? ::towupper_l(static_cast<wint_t>(c), unicode) : std::towupper(c));
  }
  return out;
}

std::wstring from_utf16(std::u16string_view text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate followed by a low one makes one character: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair uses up one unit, so the unit after it is still read on its own.
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::u16string to_utf16(std::wstring_view text) {
  std::u16string out;
  for (wchar_t w : text) {
    const auto c = static_cast<uint32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(static_cast<char16_t>(kReplacement));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace platform::win32
