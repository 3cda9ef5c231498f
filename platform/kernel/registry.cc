/*
 * Keeps an in-memory registry as one table of keys behind one mutex, and serves it both to
 * kernel-style Rtl and Zw calls and to plain C++ helpers. Lookups use a case-folded path or name,
 * while the spelling as written is kept for listing. Handles carry a folded path instead of a
 * pointer, so a handle call finds its key again under the lock. The mutex is not recursive, so
 * code holding it must not call an entry point that takes it. The same state holds the switches
 * that hide routines from lookup by name and make table queries fail.
 */
#include "platform/kernel/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"
#include "platform/kernel/status.h"
#include "platform/kernel/wmi.h"

namespace {

// Lowers ASCII letters only, so names that differ in the case of other letters stay distinct. Each
// unit maps to one unit, so a folded path is as long as its original, which subkeys() relies on.
std::u16string Fold(std::u16string_view text) {
  std::u16string folded(text);
  for (auto& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

// Values are stored under the folded name, paired with the name as last written, so two spellings
// share one entry.
struct Key {
  std::u16string path;  // as created
  std::map<std::u16string, std::pair<std::u16string, platform::registry::Value>> values;  // folded name
};

// Holding a path rather than a Key pointer lets a key be deleted while handles to it are open.
// Later calls look the path up again, and reach the new key if one was created there since.
struct KeyHandle : platform::PlatformObject {
  explicit KeyHandle(std::u16string path) : folded_path(std::move(path)) {}
  std::u16string folded_path;
};

// The lock guards every other member.
struct RegistryState {
  std::mutex lock;
  std::map<std::u16string, Key> keys;  // folded path
  // Exact routine names, not folded.
  std::set<std::u16string> unexported;
  bool fail_queries = false;
};

// Built on first use and never destroyed, so it stays usable during static destruction. It starts
// with the same two keys that reset() restores.
RegistryState& State() {
  static RegistryState* state = [] {
    auto* s = new RegistryState;
    for (const auto& path : {platform::registry::kServicesRoot, platform::registry::kDriverServiceKey}) {
      s->keys[Fold(path)] = Key{path, {}};
    }
    return s;
  }();
  return *state;
}

// Length counts bytes, so 6 gives three characters, and no terminator is needed. A null string or
// buffer gives an empty result.
std::u16string FromUnicode(const UNICODE_STRING* s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string FromWide(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Returns false and leaves the output alone for a base other than absolute or services. The
// optional bit is masked off first, so 0x80000001 resolves just like 1.
bool ResolvePath(ULONG relative_to, PCWSTR path, std::u16string* out) {
  std::u16string p = FromWide(path);
  switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      *out = p;
      return true;
    case RTL_REGISTRY_SERVICES:
      *out = platform::registry::kServicesRoot + u"\\" + p;
      return true;
    default:
      return false;
  }
}

// The caller must hold the lock. Inserting other keys does not move a std::map node, so the
// pointer stays good until this key is erased.
Key* FindKey(RegistryState& s, const std::u16string& path) {
  auto it = s.keys.find(Fold(path));
  return it == s.keys.end() ? nullptr : &it->second;
}

// The caller must hold the lock. This replaces type, data and spelling together: writing "foo"
// after "Foo" leaves one value, listed as "foo". The bytes are copied, so the caller keeps its
// buffer.
void SetValueLocked(Key& key, const std::u16string& name, ULONG type, const void* data, size_t size) {
  platform::registry::Value value{type, {}};
  value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  key.values[Fold(name)] = {name, std::move(value)};
}

// One query table entry against an existing key.
NTSTATUS QueryEntry(Key& key, RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
  const auto it = key.values.find(Fold(FromWide(entry.Name)));
  const platform::registry::Value* value = it == key.values.end() ? nullptr : &it->second.second;
  const bool typecheck = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
  // With type checking, a DefaultType of 0x04000000 splits into expected type 4 (REG_DWORD) in the
  // top byte and default type 0 (REG_NONE), meaning no default.
  const ULONG expected_type = typecheck ? entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT : REG_NONE;
  const ULONG default_type = typecheck ? entry.DefaultType & 0x00FFFFFF : entry.DefaultType;
  ULONG type;
  const void* data;
  ULONG length;
  if (value != nullptr) {
    type = value->type;
    data = value->data.data();
    length = static_cast<ULONG>(value->data.size());
  } else if (default_type != REG_NONE) {
    type = default_type;
    data = entry.DefaultData;
    length = entry.DefaultLength;
  } else {
    // With neither a value nor a default, only a required or direct entry fails. Any other entry
    // is skipped without calling its routine.
    return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) || (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
               ? STATUS_OBJECT_NAME_NOT_FOUND
               : STATUS_SUCCESS;
  }
  // The check covers the default as well as a stored value, so a default of the wrong type is also
  // refused.
  if (typecheck && type != expected_type) return STATUS_OBJECT_TYPE_MISMATCH;
  if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
    if (type == REG_DWORD) {
      if (length < sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
      std::memcpy(entry.EntryContext, data, sizeof(ULONG));
      return STATUS_SUCCESS;
    }
    if (type == REG_SZ || type == REG_MULTI_SZ) {
      // Direct string queries fill a caller's UNICODE_STRING.
      auto* target = static_cast<UNICODE_STRING*>(entry.EntryContext);
      // Both sizes are in bytes, and the stored length includes the terminator: "ab" is stored by
      // set_sz() as 6 bytes, so it needs a MaximumLength of 6 and yields a Length of 4. The caller
      // must supply the buffer, as none is allocated here.
      if (target->Buffer == nullptr || target->MaximumLength < length) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(target->Buffer, data, length);
      target->Length = static_cast<USHORT>(length >= 2 ? length - 2 : 0);
      return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // A named entry without a routine passes the end-of-table test, so it has to be caught here
  // unless it is direct.
  if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  // The routine runs with the registry lock held, so it must not call back into the registry. Its
  // data points at the stored value or the entry's default, not at a copy, and its status becomes
  // the entry's result.
  return entry.QueryRoutine(const_cast<PWSTR>(entry.Name), type, const_cast<void*>(data), length, context,
                            entry.EntryContext);
}

// Works through the table under one hold of the lock, so all entries see the same state of the
// key. The failure switch is tested before the key lookup and therefore hides a missing key.
NTSTATUS QueryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context) {
  RegistryState& s = State();
  std::u16string full;
  if (!ResolvePath(relative_to, path, &full) || table == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.fail_queries) return STATUS_UNSUCCESSFUL;
  Key* key = FindKey(s, full);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Only an entry with neither routine nor name ends the table, because direct entries may leave
  // the routine null.
  for (auto* entry = table; entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
    NTSTATUS status = QueryEntry(*key, *entry, context);
    // The first failure stops the walk; results already delivered by earlier entries stay in
    // place.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Key handles stay valid while the caller holds the registry lock: they are
// only closed through ZwClose, which the callers do not race with their own use.
KeyHandle* HandleOf(RegistryState&, HANDLE handle) {
  platform::PlatformObject* o = platform::reference_handle(handle);
  if (o == nullptr) return nullptr;
  // A handle to another kind of object gives null here, which callers report as
  // STATUS_INVALID_HANDLE.
  auto* key = dynamic_cast<KeyHandle*>(o);
  o->release();
  return key;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                PVOID context, PVOID) {
  return QueryValues(relative_to, path, query_table, context);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                  PVOID context, PVOID) {
  return QueryValues(relative_to, path, query_table, context);
}

// Writes only to an existing key, unlike set_value(), which creates the key it needs.
NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length) {
  RegistryState& s = State();
  std::u16string full;
  if (!ResolvePath(relative_to, path, &full)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = FindKey(s, full);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  SetValueLocked(*key, FromWide(value_name), value_type, value_data, value_length);
  return STATUS_SUCCESS;
}

// A missing key and a missing value give the same status, so the caller cannot tell them apart.
NTSTATUS RtlDeleteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name) {
  RegistryState& s = State();
  std::u16string full;
  if (!ResolvePath(relative_to, path, &full)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(s.lock);
  Key* key = FindKey(s, full);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return key->values.erase(Fold(FromWide(value_name))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlCheckRegistryKey(ULONG relative_to, PCWSTR path) {
  RegistryState& s = State();
  std::u16string full;
  if (!ResolvePath(relative_to, path, &full)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(s.lock);
  return FindKey(s, full) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// A name given with a root directory is joined to the root's path as created; without one it must
// be absolute. The access mask is not looked at.
NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (key_handle == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::u16string path = FromUnicode(attributes->ObjectName);
  if (attributes->RootDirectory != nullptr) {
    KeyHandle* root = HandleOf(s, attributes->RootDirectory);
    if (root == nullptr) return STATUS_INVALID_HANDLE;
    path = s.keys[root->folded_path].path + u"\\" + path;
  }
  if (FindKey(s, path) == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *key_handle = platform::create_handle(new KeyHandle(Fold(path)));
  return STATUS_SUCCESS;
}

// Adds the key if it is absent, keeps an existing key with its values and spelling, then lets
// ZwOpenKey make the handle.
NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition) {
  if (key_handle == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
  {
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::u16string path = FromUnicode(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
      KeyHandle* root = HandleOf(s, attributes->RootDirectory);
      if (root == nullptr) return STATUS_INVALID_HANDLE;
      path = s.keys[root->folded_path].path + u"\\" + path;
    }
    const bool existed = FindKey(s, path) != nullptr;
    if (!existed) s.keys[Fold(path)] = Key{path, {}};
    if (disposition) *disposition = existed ? 2 : 1;  // opened existing : created new
  }
  // The block above ends first to release the lock, since ZwOpenKey takes the same mutex and would
  // otherwise deadlock.
  return ZwOpenKey(key_handle, access, attributes);
}

// The key is looked up by the handle's path on each call, so a handle that outlives its key gets a
// not-found status rather than recreating it.
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG, ULONG type, PVOID data,
                       ULONG data_size) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  KeyHandle* handle = HandleOf(s, key_handle);
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  auto it = s.keys.find(handle->folded_path);
  if (it == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted under the handle
  SetValueLocked(it->second, FromUnicode(value_name), type, data, data_size);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  KeyHandle* handle = HandleOf(s, key_handle);
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  auto it = s.keys.find(handle->folded_path);
  if (it == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  return it->second.values.erase(Fold(FromUnicode(value_name))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace {

// Routines the driver looks up by name at run time.
const char16_t* const kKnownRoutines[] = {
    u"RtlQueryRegistryValuesEx", u"PsGetVersion", u"WmiTraceMessage", u"WmiQueryTraceInformation",
    u"EtwRegisterClassicProvider", u"EtwUnregister",
};

// The comparison is case-sensitive, unlike that of registry names.
int RoutineIndex(const std::u16string& name) {
  for (size_t i = 0; i < std::size(kKnownRoutines); ++i) {
    if (name == kKnownRoutines[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Unknown names, names switched off and routines too new for the emulated OS version all give
// null. The last return serves the one table name not tested above it, so a name added to the
// table needs its own branch before that return.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING system_routine_name) {
  const std::u16string name = FromUnicode(system_routine_name);
  const int index = RoutineIndex(name);
  if (index < 0) return nullptr;
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.unexported.count(name)) return nullptr;
  if (name == u"RtlQueryRegistryValuesEx") return reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx);
  if (name == u"PsGetVersion") return reinterpret_cast<PVOID>(&PsGetVersion);
  if (name == u"WmiTraceMessage") return reinterpret_cast<PVOID>(&WmiTraceMessage);
  if (name == u"WmiQueryTraceInformation") return reinterpret_cast<PVOID>(&WmiQueryTraceInformation);
  // The classic provider's routines came with OS version 6.0.
  if (platform::kernel::os_version().major < 6) return nullptr;
  if (name == u"EtwRegisterClassicProvider") return reinterpret_cast<PVOID>(&EtwRegisterClassicProvider);
  return reinterpret_cast<PVOID>(&EtwUnregister);
}

namespace platform::kernel {

// The name must match the looked-up spelling exactly. Hiding a routine twice or exporting it twice
// changes nothing, as the names form a set.
void set_routine_exported(const std::u16string& name, bool exported) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (exported) {
    s.unexported.erase(name);
  } else {
    s.unexported.insert(name);
  }
}

}  // namespace platform::kernel

namespace platform::registry {

// Needs at least four bytes and reads the first four. The copy avoids any demand on the alignment
// of the data.
std::optional<ULONG> Value::dword() const {
  if (type != REG_DWORD || data.size() < 4) return std::nullopt;
  ULONG v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

// An odd last byte is dropped, so 5 bytes give two characters. Terminators are then stripped from
// the end, while nulls inside the text remain.
std::optional<std::u16string> Value::sz() const {
  if (type != REG_SZ || data.size() < 2) return std::nullopt;
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// Also exports all routines again and turns query failure off. Open handles are not closed; they
// work again only where their path exists.
void reset() {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.keys.clear();
  for (const auto& path : {kServicesRoot, kDriverServiceKey}) s.keys[Fold(path)] = Key{path, {}};
  s.unexported.clear();
  s.fail_queries = false;
}

// Adds just this key, not its parents, and leaves an existing key untouched.
void create_key(const std::u16string& path) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (FindKey(s, path) == nullptr) s.keys[Fold(path)] = Key{path, {}};
}

void delete_key(const std::u16string& path) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::u16string folded = Fold(path);
  for (auto it = s.keys.begin(); it != s.keys.end();) {
    // The added backslash limits the match to real subkeys: deleting "a\b" removes "a\b\c" but
    // keeps "a\bc".
    const bool under = it->first == folded || it->first.starts_with(folded + u"\\");
    it = under ? s.keys.erase(it) : std::next(it);
  }
}

bool key_exists(const std::u16string& path) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return FindKey(s, path) != nullptr;
}

// Creates a missing key first, so callers can fill a key without calling create_key().
void set_value(const std::u16string& key, const std::u16string& name, ULONG type, const void* data, size_t size) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* k = FindKey(s, key);
  if (k == nullptr) {
    s.keys[Fold(key)] = Key{key, {}};
    k = FindKey(s, key);
  }
  SetValueLocked(*k, name, type, data, size);
}

void set_dword(const std::u16string& key, const std::u16string& name, ULONG value) {
  set_value(key, name, REG_DWORD, &value, sizeof(value));
}

// The size includes the terminator, so "ab" is stored as 6 bytes.
void set_sz(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  set_value(key, name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(char16_t));
}

// Each string gets a terminator and the list gets one more: "a" and "bc" become 6 units, or 12
// bytes. An empty list is stored as a single null.
void set_multi_sz(const std::u16string& key, const std::u16string& name, const std::vector<std::u16string>& values) {
  std::u16string joined;
  for (const auto& v : values) {
    joined += v;
    joined.push_back(u'\0');
  }
  joined.push_back(u'\0');
  set_value(key, name, REG_MULTI_SZ, joined.data(), joined.size() * sizeof(char16_t));
}

// A missing key or value is quietly ignored.
void delete_value(const std::u16string& key, const std::u16string& name) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (Key* k = FindKey(s, key)) k->values.erase(Fold(name));
}

std::vector<std::u16string> subkeys(const std::u16string& key) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::u16string prefix = Fold(key) + u"\\";
  std::vector<std::u16string> names;
  for (auto& [folded, k] : s.keys) {
    if (!folded.starts_with(prefix)) continue;
    // The prefix is measured on the folded path but cut from the original, which works because
    // folding keeps the length.
    const std::u16string rest = k.path.substr(prefix.size());
    // A backslash in the rest marks a deeper key, so only direct children are listed, in the order
    // of their folded paths.
    if (rest.find(u'\\') == std::u16string::npos) names.push_back(rest);
  }
  return names;
}

std::vector<std::u16string> value_names(const std::u16string& key) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<std::u16string> names;
  if (Key* k = FindKey(s, key)) {
    for (auto& [folded, v] : k->values) names.push_back(v.first);
  }
  return names;
}

// Returns a copy, which stays valid after the lock is released and the value changes.
std::optional<Value> get(const std::u16string& key, const std::u16string& name) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  Key* k = FindKey(s, key);
  if (k == nullptr) return std::nullopt;
  auto it = k->values.find(Fold(name));
  if (it == k->values.end()) return std::nullopt;
  return it->second.second;
}

void set_setting(const std::u16string& name, ULONG value) { set_dword(kDriverServiceKey, name, value); }

// Gives no value when the setting is absent, and also when it is not a REG_DWORD of at least four
// bytes.
std::optional<ULONG> get_setting(const std::u16string& name) {
  auto v = get(kDriverServiceKey, name);
  return v ? v->dword() : std::nullopt;
}

void fail_queries(bool fail) {
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail_queries = fail;
}

// Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair gives two.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Widens byte by byte without decoding UTF-8. The unsigned type keeps bytes from 0x80 up from
// being sign-extended: 0xE9 becomes 0x00E9.
std::u16string widen(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

}  // namespace platform::registry

// Takes an object pointer, not a handle, and reports the key's path as created. The path is copied
// out so that the lock is not held while the caller's buffer is filled.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION info, ULONG length, PULONG returned) {
  auto* key = dynamic_cast<KeyHandle*>(static_cast<platform::PlatformObject*>(object));
  if (key == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
  std::u16string path;
  {
    RegistryState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.keys.find(key->folded_path);
    if (it == s.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    path = it->second.path;
  }
  const ULONG text_bytes = static_cast<ULONG>(path.size() * sizeof(WCHAR));
  const ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION)) + text_bytes + sizeof(WCHAR);
  // Set before the length check, so a caller can pass a null buffer to learn the size and then
  // call again. A 10-character path needs 22 bytes beyond the structure.
  if (returned) *returned = needed;
  if (info == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  // The text sits right behind the structure in the caller's buffer, so the name is valid only as
  // long as that buffer.
  auto* text = reinterpret_cast<PWSTR>(info + 1);
  std::memcpy(text, path.data(), text_bytes);
  text[path.size()] = 0;
  info->Name.Buffer = text;
  info->Name.Length = static_cast<USHORT>(text_bytes);
  info->Name.MaximumLength = static_cast<USHORT>(text_bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}
