// The object namespace of devices and symbolic links, device creation and
// deletion, and the kernel's device-interface routines over the OS's table
// of interfaces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/io.h"
#include "platform/kernel/status.h"

namespace platform::io::detail {
bool node_instance_id(PDEVICE_OBJECT pdo, std::u16string* id);
void forget_device(PDEVICE_OBJECT device);
}  // namespace platform::io::detail

namespace {

// Blocks are freed with the tag they were allocated with, so a device, a link record and an
// interface link name each keep to their own tag.
constexpr ULONG kDeviceTag = PoolTag("Devi");
constexpr ULONG kLinkTag = PoolTag("ObSl");      // a symbolic link's record
constexpr ULONG kLinkNameTag = PoolTag("IoDi");  // interface links handed to drivers
// Bounds the walk in resolve, so links that point at each other end in
// STATUS_OBJECT_NAME_NOT_FOUND instead of looping while the namespace lock is held.
constexpr int kMaxLinkHops = 16;

// A name in the namespace: a device, or a link to another name or straight
// to a device (the interface links of a device node).
struct Entry {
  // When this is set, resolve stops here and ignores target; when it is null, target holds the
  // text to continue with.
  PDEVICE_OBJECT device = nullptr;
  std::u16string target;
  // Null for device names and interface links. IoDeleteSymbolicLink relies on that to refuse them.
  PVOID record = nullptr;  // pool block standing for the link's own memory
};

// The lock also covers the decision to free a device, so a lookup that takes a reference cannot
// overlap a deletion that sees none.
struct Namespace {
  std::mutex lock;
  std::map<std::u16string, Entry> names;  // by folded name
};

Namespace& Names() {
  // Allocated once and never destroyed, so the table stays usable while other static objects are
  // torn down at exit.
  static Namespace* n = new Namespace;
  return *n;
}

// Folds only the ASCII letters a to z; other characters compare exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// \DosDevices\ and \GLOBAL??\ are the same directory as \??\; names compare
// without regard to case.
std::u16string Canonical(std::u16string name) {
  for (const std::u16string prefix : {u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
    if (name.size() >= prefix.size()) {
      bool same = true;
      for (size_t i = 0; i < prefix.size() && same; ++i) same = Fold(name[i]) == Fold(prefix[i]);
      if (same) {
        name = u"\\??\\" + name.substr(prefix.size());
        break;
      }
    }
  }
  for (auto& c : name) c = Fold(c);
  return name;
}

// The caller holds the namespace lock and has found no references left. The side records are
// dropped first, while the pointer still names a live device.
void FreeDeviceLocked(PDEVICE_OBJECT device) {
  platform::io::detail::forget_device(device);
  ExFreePoolWithTag(device, kDeviceTag);
}

std::u16string GuidText(const GUID& g) {
  // The text is 38 characters with braces and dashes, so it fits with its terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// A counted string in a pool block of its own, terminated.
bool AllocateString(const std::u16string& value, PUNICODE_STRING out) {
  const size_t bytes = (value.size() + 1) * sizeof(WCHAR);
  // The counted string keeps its sizes in 16 bits. 32766 characters need 65534 bytes and pass;
  // 32767 need 65536 and are refused, with out left untouched.
  if (bytes > 0xFFFF) return false;
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkNameTag));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, value.c_str(), bytes);
  out->Buffer = buffer;
  // Length leaves out the terminator while MaximumLength includes it: three characters give 6 and
  // 8.
  out->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>(bytes);
  return true;
}

std::u16string UserForm(const std::u16string& kernel_link) {
  if (kernel_link.rfind(u"\\??\\", 0) == 0) return u"\\\\?\\" + kernel_link.substr(4);
  return kernel_link;
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  *device = nullptr;
  const std::u16string text = name ? platform::io::text(*name) : std::u16string();
  // The extension is rounded up to a multiple of 16, so 20 bytes take 32. One block holds the
  // device object, then the extension, then the name, and a single free releases them all.
  const SIZE_T extension = (static_cast<SIZE_T>(extension_size) + 15) & ~static_cast<SIZE_T>(15);
  const SIZE_T name_bytes = text.empty() ? 0 : (text.size() + 1) * sizeof(WCHAR);
  auto* d = static_cast<PDEVICE_OBJECT>(
      ExAllocatePoolZero(NonPagedPoolNx, sizeof(DEVICE_OBJECT) + extension + name_bytes, kDeviceTag));
  if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->Characteristics = characteristics;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->StackSize = 1;
  // The extension starts right behind the device object; a driver that asked for none gets a null
  // pointer.
  d->DeviceExtension = extension_size ? static_cast<PVOID>(d + 1) : nullptr;
  d->ExtensionSize = extension_size;
  if (!text.empty()) {
    auto* buffer = reinterpret_cast<PWSTR>(reinterpret_cast<char*>(d + 1) + extension);
    std::memcpy(buffer, text.c_str(), name_bytes);
    d->Name = {static_cast<USHORT>(name_bytes - sizeof(WCHAR)), static_cast<USHORT>(name_bytes), buffer};
    Namespace& n = Names();
    std::lock_guard<std::mutex> guard(n.lock);
    // The name is claimed before the device joins the driver's list, so a collision only has to
    // free the block, and *device stays null.
    auto [it, inserted] = n.names.try_emplace(Canonical(text));
    if (!inserted) {
      ExFreePoolWithTag(d, kDeviceTag);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    it->second.device = d;
  }
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  PDRIVER_OBJECT driver = device->DriverObject;
  // Walking the address of each link lets the head and the inner entries be unlinked the same way.
  for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
    if (*link == device) {
      *link = device->NextDevice;
      break;
    }
  }
  device->NextDevice = nullptr;
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  // Removes every name that leads straight to this device, its interface links included. Symbolic
  // links that only hold its name as text stay, and resolving them then fails.
  for (auto it = n.names.begin(); it != n.names.end();) {
    if (it->second.device == device) {
      if (it->second.record) ExFreePoolWithTag(it->second.record, kLinkTag);
      it = n.names.erase(it);
    } else {
      ++it;
    }
  }
  // The names are gone and the lock is still held, so resolve can add no reference between this
  // test and the free.
  if (device->ReferenceCount == 0) {
    FreeDeviceLocked(device);
  } else {
    __atomic_store_n(&device->DeletePending, TRUE, __ATOMIC_RELEASE);  // the last file object frees it
  }
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING device_name) {
  if (link == nullptr || device_name == nullptr || link->Length == 0) return STATUS_INVALID_PARAMETER;
  // Allocated before the table is touched, so running out of memory leaves no half-made link
  // behind.
  PVOID record = ExAllocatePoolWithTag(PagedPool, sizeof(Entry), kLinkTag);
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  auto [it, inserted] = n.names.try_emplace(Canonical(platform::io::text(*link)));
  if (!inserted) {
    ExFreePoolWithTag(record, kLinkTag);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // The target is stored as text without checking that it exists; it is looked up each time the
  // link is resolved.
  it->second.target = platform::io::text(*device_name);
  it->second.record = record;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  if (link == nullptr) return STATUS_INVALID_PARAMETER;
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  auto it = n.names.find(Canonical(platform::io::text(*link)));
  // An entry without a record is a device name or an interface link and is reported as not found.
  if (it == n.names.end() || it->second.record == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  ExFreePoolWithTag(it->second.record, kLinkTag);
  n.names.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interface_class, PUNICODE_STRING reference,
                                   PUNICODE_STRING symbolic_link) {
  if (pdo == nullptr || interface_class == nullptr || symbolic_link == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string instance;
  if (!platform::io::detail::node_instance_id(pdo, &instance)) return STATUS_INVALID_DEVICE_REQUEST;
  std::u16string body = instance;
  // Backslashes would split the link into several components, so an instance such as A\B\1 becomes
  // A#B#1 before the class GUID is added.
  for (auto& c : body) {
    if (c == u'\\') c = u'#';
  }
  std::u16string link = u"\\??\\" + body + u"#" + GuidText(*interface_class);
  if (reference && reference->Length) link += u"\\" + platform::io::text(*reference);
  // The string comes before the registrations, so a failed allocation registers nothing. On
  // success the caller owns the buffer.
  if (!AllocateString(link, symbolic_link)) return STATUS_INSUFFICIENT_RESOURCES;
  platform::devif::add(*interface_class, instance, UserForm(link));
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  // Indexing creates or reuses the entry, so registering the same interface again succeeds instead
  // of colliding.
  n.names[Canonical(link)].device = pdo;  // opening the link opens the node's stack
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link, BOOLEAN enable) {
  if (symbolic_link == nullptr || symbolic_link->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (!platform::devif::set_state(UserForm(platform::io::text(*symbolic_link)), enable != 0)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return STATUS_SUCCESS;
}

namespace platform::io {

NTSTATUS resolve(const std::u16string& name, Resolved* out) {
  *out = Resolved{};
  std::u16string folded = Canonical(name);
  std::u16string original = name;
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    // The longest name that is a whole-component prefix of what is asked.
    size_t cut = folded.size();
    auto found = n.names.end();
    for (;;) {
      auto it = n.names.find(folded.substr(0, cut));
      if (it != n.names.end()) {
        found = it;
        break;
      }
      const size_t slash = folded.rfind(u'\\', cut == 0 ? 0 : cut - 1);
      if (slash == std::u16string::npos || slash == 0) break;
      cut = slash;
    }
    if (found == n.names.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::u16string rest = original.substr(std::min(cut, original.size()));
    if (found->second.device != nullptr) {
      PDEVICE_OBJECT device = found->second.device;
      // The reference is taken under the lock that found the device, so IoDeleteDevice cannot free
      // it before the caller uses it. The caller gives it back with dereference_device.
      InterlockedIncrement(&device->ReferenceCount);
      out->device = device;
      out->remainder = rest;
      return STATUS_SUCCESS;
    }
    original = found->second.target + rest;
    folded = Canonical(original);
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The caller must already know the device is alive, since nothing here checks it.
void reference_device(PDEVICE_OBJECT device) {
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  InterlockedIncrement(&device->ReferenceCount);
}

void dereference_device(PDEVICE_OBJECT device) {
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  // Frees only after IoDeleteDevice has marked the device. If the count reaches zero earlier, the
  // device lives on and IoDeleteDevice frees it itself.
  if (InterlockedDecrement(&device->ReferenceCount) == 0 && device->DeletePending) FreeDeviceLocked(device);
}

bool name_exists(const std::u16string& name) {
  Namespace& n = Names();
  std::lock_guard<std::mutex> guard(n.lock);
  // Tests the exact name only: links are not followed and no shorter prefix is tried.
  return n.names.count(Canonical(name)) != 0;
}

}  // namespace platform::io
