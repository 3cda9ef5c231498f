/*
 * Parses security descriptors from SDDL text, hands them out behind opaque blocks and checks
 * tokens against them. The conversion call stores the parsed Security in a table under the address
 * of a small heap block, security_of finds it again by that address, and LocalFree drops both.
 * LocalAlloc enters its blocks in a second table, so LocalFree can refuse memory it does not know.
 * One mutex guards both tables. access_check works on the Security alone and needs no table.
 */
#include "platform/win32/security.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>

#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace platform::win32 {

namespace {

constexpr DWORD kGenericRead = GENERIC_READ, kGenericWrite = GENERIC_WRITE, kGenericExecute = GENERIC_EXECUTE,
                kGenericAll = GENERIC_ALL;

// LocalAlloc's blocks, so LocalFree can tell a descriptor from other memory.
struct Blocks {
  std::mutex lock;
  // Owns each Security; the key is the address handed to the caller, and the block's contents are
  // not read.
  std::map<void*, std::unique_ptr<Security>> descriptors;
  std::set<void*> plain;
};

// Allocated once and not destroyed, so the tables can still be used by code that runs while the
// program exits.
Blocks& blocks() {
  static Blocks* b = new Blocks;
  return *b;
}

const std::map<std::wstring, std::wstring>& SidAliases() {
  static const std::map<std::wstring, std::wstring> aliases = {
      {L"SY", kSidLocalSystem}, {L"BA", kSidAdministrators},      {L"BU", kSidUsers},
      {L"AU", kSidAuthenticatedUsers}, {L"WD", kSidEveryone}, {L"IU", kSidInteractive},
  };
  return aliases;
}

// Takes either a hexadecimal mask or a run of two-letter codes, so "GRGW" is GENERIC_READ with
// GENERIC_WRITE. The output is written only on success.
bool ParseRights(const std::wstring& text, DWORD* mask) {
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    wchar_t* end = nullptr;
    const unsigned long v = std::wcstoul(text.c_str() + 2, &end, 16);
    // Refuses text with no digits after the prefix and text with anything left over after them.
    if (end == text.c_str() + 2 || *end != 0) return false;
    *mask = static_cast<DWORD>(v);
    return true;
  }
  static const std::map<std::wstring, DWORD> codes = {
      {L"GA", kGenericAll}, {L"GR", kGenericRead}, {L"GW", kGenericWrite}, {L"GX", kGenericExecute},
      {L"RC", READ_CONTROL}, {L"SD", DELETE},      {L"WD", WRITE_DAC},     {L"WO", WRITE_OWNER},
  };
  if (text.size() % 2 != 0 || text.empty()) return false;
  DWORD m = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto it = codes.find(text.substr(i, 2));
    if (it == codes.end()) return false;
    m |= it->second;
  }
  *mask = m;
  return true;
}

bool ParseSid(const std::wstring& text, std::wstring* sid) {
  if (text.starts_with(L"S-1-")) {
    *sid = text;
    return true;
  }
  auto it = SidAliases().find(text);
  if (it == SidAliases().end()) return false;
  *sid = it->second;
  return true;
}

// Empty fields are kept, which the count of six in ParseSddl relies on: "A;;GA;;;SY" gives "A",
// "", "GA", "", "" and "SY".
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) return parts;
    start = at + 1;
  }
}

// "D:" with optional flags, then "(type;flags;rights;;;sid)" entries; owner
// and group parts are read past.
bool ParseSddl(const std::wstring& text, Security* out) {
  size_t i = 0;
  while (i < text.size()) {
    if (i + 1 >= text.size() || text[i + 1] != L':') return false;
    const wchar_t part = text[i];
    i += 2;
    // The owner or group runs until a part letter followed by a colon. In "O:BAD:" the scan passes
    // B and A and stops at D.
    if (part == L'O' || part == L'G') {
      while (i < text.size() && !(i + 1 < text.size() && text[i + 1] == L':' && std::wcschr(L"OGDS", text[i]))) ++i;
      continue;
    }
    if (part != L'D' && part != L'S') return false;
    while (i < text.size() && text[i] != L'(' && !(i + 1 < text.size() && text[i + 1] == L':')) ++i;  // flags
    const bool dacl = part == L'D';
    // Set before any entry is read, so a bare "D:" yields an empty DACL, which grants no rights,
    // whereas a missing DACL grants all of them.
    if (dacl) out->has_dacl = true;
    while (i < text.size() && text[i] == L'(') {
      const size_t close = text.find(L')', i);
      if (close == std::wstring::npos) return false;
      const auto fields = Split(text.substr(i + 1, close - i - 1), L';');
      if (fields.size() != 6) return false;
      Ace ace{};
      if (fields[0] == L"A") {
        ace.allow = true;
      } else if (fields[0] == L"D") {
        ace.allow = false;
      } else {
        return false;
      }
      if (!ParseRights(fields[2], &ace.mask) || !ParseSid(fields[5], &ace.sid)) return false;
      // Entries of an "S:" part go through the same parsing and can fail it, but are not kept.
      if (dacl) out->dacl.push_back(ace);
      i = close + 1;
    }
  }
  return true;
}

}  // namespace

Security Security::Default(const Token& creator) {
  Security s;
  s.has_dacl = true;
  s.dacl.push_back({true, kGenericAll, creator.user});
  s.dacl.push_back({true, kGenericAll, kSidLocalSystem});
  // When the creator is SYSTEM the two entries above name the same SID, and this one adds
  // administrators.
  if (creator.user == kSidLocalSystem) s.dacl.push_back({true, kGenericAll, kSidAdministrators});
  return s;
}

DWORD map_generic(DWORD mask, const GenericMapping& mapping) {
  // The generic bits are cleared first, so the result holds just the object's own rights.
  DWORD m = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) m |= mapping.read;
  if (mask & kGenericWrite) m |= mapping.write;
  if (mask & kGenericExecute) m |= mapping.execute;
  if (mask & kGenericAll) m |= mapping.all;
  return m;
}

bool access_check(const Security& security, const Token& token, DWORD desired, const GenericMapping& mapping,
                  DWORD* granted) {
  const DWORD wanted = map_generic(desired, mapping);
  if (!security.has_dacl) {
    *granted = wanted;
    return true;
  }
  // The first matching entry to mention a right decides it. With a denial of 0x2 followed by a
  // grant of 0x3, denied is 0x2 and allowed is 0x1, so a request for 0x3 still lacks 0x2 and
  // fails. The mapped request goes to granted either way; the return value is the verdict.
  DWORD allowed = 0, denied = 0;
  for (const Ace& ace : security.dacl) {
    if (!token.has_sid(ace.sid)) continue;
    const DWORD m = map_generic(ace.mask, mapping);
    // Entries are read in order: a right denied before it is allowed stays denied.
    if (ace.allow) {
      allowed |= m & ~denied;
    } else {
      denied |= m & ~allowed;
    }
  }
  *granted = wanted;
  return (wanted & ~allowed) == 0;
}

const Security* security_of(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return nullptr;
  // The lock covers the lookup alone. The table keeps ownership, so the pointer returned is good
  // until LocalFree is called on the descriptor.
  std::lock_guard<std::mutex> guard(blocks().lock);
  auto it = blocks().descriptors.find(descriptor);
  return it == blocks().descriptors.end() ? nullptr : it->second.get();
}

}  // namespace platform::win32

using platform::win32::blocks;

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto security = std::make_unique<platform::win32::Security>();
  if (!platform::win32::ParseSddl(text, security.get())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The handle is a block of its own, so the caller frees it with LocalFree.
  void* block = std::malloc(sizeof(void*) * 2);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::lock_guard<std::mutex> guard(blocks().lock);
  blocks().descriptors[block] = std::move(security);
  *descriptor = block;
  if (size) *size = sizeof(void*) * 2;
  return 1;
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for zero bytes takes one, because malloc(0) may return null and that would look like
  // a failure.
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(blocks().lock);
  blocks().plain.insert(block);
  return block;
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
  if (memory == nullptr) return nullptr;
  // Declared outside the locked scope, so the Security is destroyed after the mutex is released.
  std::unique_ptr<platform::win32::Security> security;
  {
    std::lock_guard<std::mutex> guard(blocks().lock);
    auto it = blocks().descriptors.find(memory);
    if (it != blocks().descriptors.end()) {
      security = std::move(it->second);
      blocks().descriptors.erase(it);
    } else if (!blocks().plain.erase(memory)) {
      // Handing the pointer back is how LocalFree reports failure; the memory is left untouched.
      SetLastError(ERROR_INVALID_HANDLE);
      return memory;
    }
  }
  // Freed after its table entry is gone. The other way round, another thread could be given the
  // same address and register it before the old entry was erased.
  std::free(memory);
  return nullptr;
}
