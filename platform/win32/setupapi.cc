/*
 * Builds snapshots of the PC's device nodes and hands them out as opaque handles. A caller obtains
 * a set, enumerates it by index, passes the filled-in record back to read a property, and finally
 * destroys the set. The enumerated record carries the index and device instance that the property
 * call needs to find the same device again. One mutex-guarded table maps handles to sets and is
 * shared by all callers; a set's contents do not change once it is in the table.
 */
#include "platform/win32/setupapi.h"

#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/device_nodes.h"
#include "platform/win32/cfgmgr.h"
#include "platform/win32/code_page.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"

namespace {

using platform::win32::from_utf16;

struct Device {
  std::wstring instance_id;
  platform::devnode::NodeState state;
  DEVINST devinst = 0;
};

// A set is a snapshot of the nodes when it was made.
struct DeviceSet {
  bool owned = false;  // made by a process of the PC (not the host's)
  // Weak, so that an undestroyed set does not keep its process object alive.
  std::weak_ptr<platform::win32::Process> owner;
  std::vector<Device> devices;
};

// The lock covers both the table and the handle counter.
struct Sets {
  std::mutex lock;
  std::map<HDEVINFO, std::shared_ptr<DeviceSet>> live;
  uintptr_t next = 0x5E70000;
};

// Allocated once and never freed, so the table outlives static destruction at exit.
Sets& sets() {
  static Sets* s = new Sets;
  return *s;
}

// Returns shared ownership, so a caller can go on reading the set without the lock even if another
// thread destroys the handle meanwhile. Null means an unknown handle.
std::shared_ptr<DeviceSet> Find(HDEVINFO set) {
  std::lock_guard<std::mutex> guard(sets().lock);
  auto it = sets().live.find(set);
  return it == sets().live.end() ? nullptr : it->second;
}

bool StartsWithFolded(const std::wstring& s, const std::wstring& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towupper(s[i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// A property's value as the registry keeps it: its type and octets.
bool PropertyOf(const Device& d, DWORD property, DWORD* type, std::vector<BYTE>* value) {
  std::wstring text;
  // Each string gets its own terminator and the list one more: ids A and BC become A, NUL, B, C,
  // NUL, NUL, six characters. An empty list counts as no property, not as an empty value.
  auto multi = [&](const std::vector<std::u16string>& ids) {
    if (ids.empty()) return false;
    for (const auto& id : ids) text += from_utf16(id) + L'\0';
    text += L'\0';
    *type = REG_MULTI_SZ;
    return true;
  };
  switch (property) {
    case SPDRP_HARDWAREID:
      if (!multi(d.state.hardware_ids)) return false;
      break;
    case SPDRP_COMPATIBLEIDS:
      if (!multi(d.state.compatible_ids)) return false;
      break;
    case SPDRP_DEVICEDESC:
      if (d.state.description.empty()) return false;
      text = from_utf16(d.state.description) + L'\0';
      *type = REG_SZ;
      break;
    default:
      return false;
  }
  value->resize(text.size() * sizeof(WCHAR));
  std::memcpy(value->data(), text.data(), value->size());
  return true;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND, DWORD flags) {
  if ((flags & DIGCF_DEVICEINTERFACE) || (flags & ~(DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  // The class comparison in the loop dereferences class_guid whenever DIGCF_ALLCLASSES is absent,
  // so it relies on this check.
  if (class_guid == nullptr && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceSet>();
  set->owner = platform::win32::current_process_ref();
  // Recorded now because an expired owner later could mean either a host caller or a process that
  // is gone.
  set->owned = !set->owner.expired();
  // The added backslash makes the match cover a whole enumerator name: PCI matches PCI\X but not
  // PCIX\Y.
  const std::wstring prefix = enumerator ? std::wstring(enumerator) + L"\\" : std::wstring();
  for (auto& [id, state] : platform::devnode::all()) {
    if ((flags & DIGCF_PRESENT) && !state.present) continue;
    if (!(flags & DIGCF_ALLCLASSES) && !(state.setup_class == *class_guid)) continue;
    Device d{from_utf16(id), state, 0};
    if (!prefix.empty() && !StartsWithFolded(d.instance_id, prefix)) continue;
    // The phantom flag lets nodes that are not present be located too, as a set made without
    // DIGCF_PRESENT may hold them.
    CM_Locate_DevNodeW(&d.devinst, d.instance_id.data(), CM_LOCATE_DEVNODE_PHANTOM);
    set->devices.push_back(std::move(d));
  }
  // Taken only now, so the node queries above run without holding the table lock.
  std::lock_guard<std::mutex> guard(sets().lock);
  // Sets whose process has ended go with it.
  std::erase_if(sets().live, [](const auto& entry) {
    // Host sets have no process to end with, so they stay until destroyed explicitly.
    if (!entry.second->owned) return false;
    auto owner = entry.second->owner.lock();
    return owner == nullptr || owner->ended();
  });
  // The counter advances before use and never steps back, so the first handle is 0x5E70010 and a
  // destroyed one is not handed out again by later calls.
  auto handle = reinterpret_cast<HDEVINFO>(sets().next += 0x10);
  sets().live[handle] = std::move(set);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
  auto set = Find(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  if (index >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return 0;
  }
  data->ClassGuid = set->devices[index].state.setup_class;
  data->DevInst = set->devices[index].devinst;
  // The property call uses this index to find the device, so callers must leave it untouched.
  data->Reserved = index;
  return 1;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property,
                                              PDWORD property_type, PBYTE buffer, DWORD buffer_size,
                                              PDWORD required_size) {
  auto set = Find(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The range test must precede the indexing. Comparing the device instance then rejects a record
  // whose index points at a different device in this set.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved >= set->devices.size() ||
      set->devices[data->Reserved].devinst != data->DevInst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (buffer == nullptr && buffer_size != 0) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return 0;
  }
  DWORD type = REG_NONE;
  std::vector<BYTE> value;
  if (!PropertyOf(set->devices[data->Reserved], property, &type, &value)) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  // Type and size are stored before the length check, so a caller can pass a null buffer of size
  // 0, learn the size from the failure and call again. A found value holds at least a terminator,
  // so that probe cannot reach the copy with a null buffer.
  if (property_type) *property_type = type;
  if (required_size) *required_size = static_cast<DWORD>(value.size());
  if (buffer_size < value.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, value.data(), value.size());
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  std::lock_guard<std::mutex> guard(sets().lock);
  // Drops only the table's reference; a call already using the set keeps it alive until it
  // returns.
  if (sets().live.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}
