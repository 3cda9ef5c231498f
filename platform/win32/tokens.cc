/*
 * Models access tokens and the SIDs read from them. Opening a token wraps a copy of the process's
 * token in a kernel object behind a handle, and the access asked for then decides whether a query
 * on that handle succeeds. SIDs use a private layout of header plus wide text; one writer and one
 * reader handle it, and the query, conversion and comparison calls go through these two.
 */
#include "platform/win32/tokens.h"

#include <cstring>
#include <string>

#include "platform/kernel/object.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace {

// The token is held by value and const, so queries can read it without a lock.
class TokenObject final : public platform::PlatformObject {
 public:
  explicit TokenObject(platform::win32::Token token) : token(std::move(token)) {}
  const char16_t* type_name() const override { return u"Token"; }
  const platform::win32::Token token;
};

// A SID of the model: a tag, the length of its text, the text.
constexpr uint32_t kSidTag = 0x53494431;  // "SID1"

struct SidHeader {
  uint32_t tag;
  uint32_t length;  // characters, without the terminator
};

// Header, text and terminator. An 8-character SID such as S-1-5-18 takes 8 + 9 * 4 = 44 bytes
// where wchar_t has 4 bytes.
size_t SidSize(const std::wstring& text) { return sizeof(SidHeader) + (text.size() + 1) * sizeof(wchar_t); }

}  // namespace

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token) {
  if (token == nullptr || process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = platform::create_handle(new TokenObject(platform::win32::current_process().token()), desired_access);
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID information,
                                DWORD length, PDWORD return_length) {
  // This takes a reference that every path below has to release, including the one where the
  // object is not a token.
  platform::PlatformObject* object = platform::reference_handle(token);
  auto* t = dynamic_cast<TokenObject*>(object);
  ACCESS_MASK granted = 0;
  if (t == nullptr || !platform::handle_access(token, &granted) || (granted & TOKEN_QUERY) == 0) {
    if (object) object->release();
    // t serves only as a null test here, as the object has been released: a token without
    // TOKEN_QUERY is denied, anything else is a bad handle.
    SetLastError(t ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information_class != TokenUser) {
    object->release();
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Copied before the release, which may end the object's life.
  const std::wstring sid = t->token.user;
  object->release();
  const size_t needed = sizeof(TOKEN_USER) + SidSize(sid);
  // Set before the size check, so a first call with a null buffer learns how much to allocate.
  if (return_length) *return_length = static_cast<DWORD>(needed);
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(information);
  char* sid_at = static_cast<char*>(information) + sizeof(TOKEN_USER);
  platform::win32::write_sid(sid, sid_at);
  // Points into the caller's own buffer, so the SID lives as long as that buffer and the pointer
  // goes stale if the bytes are moved.
  user->User.Sid = sid_at;
  user->User.Attributes = 0;
  return TRUE;
}

namespace platform::win32 {

size_t sid_size(const std::wstring& text) { return SidSize(text); }

// The target needs sid_size(text) bytes; memcpy lets it have any alignment.
void write_sid(const std::wstring& text, void* at) {
  const SidHeader header{kSidTag, static_cast<uint32_t>(text.size())};
  std::memcpy(at, &header, sizeof(header));
  std::memcpy(static_cast<char*>(at) + sizeof(header), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Leaves *text alone when it returns false. The length comes from the header, not from a search
// for the terminator.
bool sid_text(PSID sid, std::wstring* text) {
  if (sid == nullptr) return false;
  SidHeader header;
  std::memcpy(&header, sid, sizeof(header));
  if (header.tag != kSidTag) return false;
  text->assign(reinterpret_cast<const wchar_t*>(static_cast<const char*>(sid) + sizeof(header)), header.length);
  return true;
}

}  // namespace platform::win32

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  std::wstring value;
  if (text == nullptr || !platform::win32::sid_text(sid, &value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, bytes));
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(copy, value.c_str(), bytes);
  *text = copy;
  return TRUE;
}

// A SID that cannot be read gives FALSE without setting the last error, as does a type outside the
// two cases.
BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  std::wstring value;
  if (!platform::win32::sid_text(sid, &value)) return FALSE;
  switch (type) {
    case WinLocalSystemSid: return value == platform::win32::kSidLocalSystem;
    case WinBuiltinAdministratorsSid: return value == platform::win32::kSidAdministrators;
  }
  return FALSE;
}
