/*
 * Opens, queries and closes registry keys on top of the platform's registry store. An open key is
 * a handle to an object that holds only the key's full path, so each query looks the value up in
 * the store again. HKEY_LOCAL_MACHINE has no such object: it maps to the machine root, skips the
 * access check and needs no close. The access asked for at open goes to the handle, where a query
 * checks it.
 */
#include "platform/win32/registry.h"

#include <cstring>
#include <string>

#include "platform/kernel/object.h"
#include "platform/kernel/registry_store.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace {

class KeyObject : public platform::PlatformObject {
 public:
  explicit KeyObject(std::u16string p) : path(std::move(p)) {}
  const char16_t* type_name() const override { return u"Key"; }
  std::u16string path;
};

// Splits code points above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
// 0xD83D and 0xDE00.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  for (wchar_t c : text) {
    const auto v = static_cast<uint32_t>(c);
    if (v >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

// Returns false, leaving path untouched, when the handle is not a registry key. The reference is
// released only after the path is copied out.
bool RootPath(HKEY key, std::u16string* path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *path = platform::registry::kMachineRoot;
    return true;
  }
  platform::PlatformObject* o = platform::reference_handle(key);
  auto* k = dynamic_cast<KeyObject*>(o);
  if (k) *path = k->path;
  if (o) o->release();
  return k != nullptr;
}

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::u16string path;
  if (!RootPath(key, &path)) return ERROR_INVALID_HANDLE;
  // A null or empty sub_key opens the same key again, under a new handle.
  if (sub_key && sub_key[0]) path += u"\\" + ToUtf16(sub_key);
  if (!platform::registry::key_exists(path)) return ERROR_FILE_NOT_FOUND;
  *result = static_cast<HKEY>(platform::create_handle(new KeyObject(path), desired));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD data_size) {
  if (reserved != nullptr || (data != nullptr && data_size == nullptr)) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  if (!RootPath(key, &path)) return ERROR_INVALID_HANDLE;
  ACCESS_MASK granted = 0;
  if (key != HKEY_LOCAL_MACHINE && platform::handle_access(key, &granted) && !(granted & KEY_QUERY_VALUE)) {
    return ERROR_ACCESS_DENIED;
  }
  const auto value = platform::registry::get(path, value_name ? ToUtf16(value_name) : std::u16string());
  if (!value) return ERROR_FILE_NOT_FOUND;
  // Strings are handed out in the caller's wide characters.
  std::vector<uint8_t> bytes;
  if (IsString(value->type)) {
    // Units are widened one by one, so the reported size depends on wchar_t: 6 stored bytes become
    // 12 where it has four bytes. An odd last byte is dropped.
    const size_t n = value->data.size() / sizeof(char16_t);
    std::wstring wide;
    for (size_t i = 0; i < n; ++i) {
      char16_t c;
      std::memcpy(&c, value->data.data() + i * sizeof(char16_t), sizeof(c));
      wide.push_back(static_cast<wchar_t>(c));
    }
    bytes.resize(wide.size() * sizeof(wchar_t));
    std::memcpy(bytes.data(), wide.data(), bytes.size());
  } else {
    bytes = value->data;
  }
  // Set before the size checks, so the caller learns the type even on ERROR_MORE_DATA.
  if (type) *type = value->type;
  if (data_size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *data_size = needed;
    return ERROR_SUCCESS;
  }
  if (*data_size < needed) {
    *data_size = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), needed);
  *data_size = needed;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  platform::PlatformObject* o = platform::reference_handle(key);
  const bool is_key = dynamic_cast<KeyObject*>(o) != nullptr;
  if (o) o->release();
  // The type check comes first, so a handle of another kind is refused and stays open.
  if (!is_key || !platform::close_handle(key)) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}
