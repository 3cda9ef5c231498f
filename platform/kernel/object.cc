/*
 * Maps handle values to reference-counted objects in one process-wide table, and builds the Ob and
 * Zw calls on it. A handle owns one reference: create_handle takes over the caller's, and closing
 * gives it back. Lookups add their reference while the table's lock is held, so a concurrent close
 * cannot destroy the object in between. A second map leads from an object's body address back to
 * the object, without holding a reference of its own.
 */
#include "platform/kernel/object.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kernel/spin_lock.h"
#include "platform/kernel/status.h"

namespace platform {
namespace {

struct Entry {
  PlatformObject* object;
  ACCESS_MASK access;
  // Only compared by address; null when no hook is set or the hook returned null.
  void* owner;
};

constexpr uintptr_t kFirstHandle = 0x1004;
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
  detail::SpinLock lock;
  // by_value points into this map's nodes, which stay in place when the map rehashes, so a pointer
  // holds until its entry is erased here.
  std::unordered_map<HANDLE, Entry> handles;
  // Handles are never given twice, so one slot per handle value finds its
  // entry without hashing (null once it is closed).
  std::vector<Entry*> by_value;
  std::unordered_map<PVOID, PlatformObject*> bodies;  // registered on first handle
  // The last value given out. create_handle steps it first, so the first handle is 0x1004, which
  // is slot 0.
  uintptr_t next = 0x1000;
  bool fail_next_reference = false;
  std::atomic<HandleOwnerHook> owner_hook{nullptr};
};

// Allocated once and never destroyed, so handles can still be closed while static objects are torn
// down at exit.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// The caller holds the lock. The value becomes a slot number: 0x100C gives (0x100C - 0x1004) / 4 =
// 2, while 0x1006 is refused for its remainder of 2.
Entry* FindLocked(HandleTable& t, HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep != 0) return nullptr;
  const size_t slot = (value - kFirstHandle) / kHandleStep;
  return slot < t.by_value.size() ? t.by_value[slot] : nullptr;
}

// The caller holds the lock and passes a handle found in the table, as values below the first are
// not checked here. Must run in the same lock hold as the erase, or a lookup could follow a
// pointer to a freed node.
void ForgetLocked(HandleTable& t, HANDLE handle) {
  const size_t slot = (reinterpret_cast<uintptr_t>(handle) - kFirstHandle) / kHandleStep;
  if (slot < t.by_value.size()) t.by_value[slot] = nullptr;
}

}  // namespace

HANDLE create_handle(PlatformObject* object, ACCESS_MASK granted_access) {
  HandleTable& t = Table();
  const HandleOwnerHook hook = t.owner_hook.load();
  // Runs before the lock is taken, so the hook may use the table itself.
  void* owner = hook ? hook() : nullptr;
  std::lock_guard guard(t.lock);
  t.next += kHandleStep;
  HANDLE handle = reinterpret_cast<HANDLE>(t.next);
  Entry& entry = t.handles[handle];
  entry = Entry{object, granted_access, owner};
  const size_t slot = (t.next - kFirstHandle) / kHandleStep;
  if (t.by_value.size() <= slot) t.by_value.resize(slot + 1, nullptr);
  t.by_value[slot] = &entry;
  object->handles_.fetch_add(1, std::memory_order_relaxed);
  // A further handle of the same object writes the same pair again. Closing handles leaves the
  // pair in place; forget_body removes it.
  if (PVOID body = object->body()) t.bodies[body] = object;
  return handle;
}

PlatformObject* reference_handle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  const Entry* e = FindLocked(t, handle);
  if (e == nullptr) return nullptr;
  e->object->add_ref();
  return e->object;
}

PlatformObject* reference_handle(HANDLE handle, ACCESS_MASK* granted_access) {
  PlatformObject* object = nullptr;
  reference_handles(&handle, 1, &object, granted_access);
  return object;
}

void reference_handles(const HANDLE* handles, size_t count, PlatformObject** objects, ACCESS_MASK* granted_access) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  for (size_t i = 0; i < count; ++i) {
    const Entry* e = FindLocked(t, handles[i]);
    objects[i] = e ? e->object : nullptr;
    granted_access[i] = e ? e->access : 0;
    if (e) e->object->add_ref();
  }
}

void with_handles(const HANDLE* handles, size_t count,
                  void (*fn)(PlatformObject* const* objects, const ACCESS_MASK* granted_access, void* context),
                  void* context) {
  constexpr size_t kMost = 64;
  PlatformObject* objects[kMost];
  ACCESS_MASK access[kMost];
  // Above 64 handles fn is not called at all, so callers must stay within the limit.
  if (count > kMost) return;
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  for (size_t i = 0; i < count; ++i) {
    const Entry* e = FindLocked(t, handles[i]);
    objects[i] = e ? e->object : nullptr;
    access[i] = e ? e->access : 0;
  }
  fn(objects, access, context);
}

bool handle_access(HANDLE handle, ACCESS_MASK* granted_access) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  const Entry* e = FindLocked(t, handle);
  if (e == nullptr) return false;
  *granted_access = e->access;
  return true;
}

bool close_handle(HANDLE handle) {
  PlatformObject* object;
  {
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return false;
    object = it->second.object;
    ForgetLocked(t, handle);
    t.handles.erase(it);
  }
  // Outside the lock, because the object's cleanup or destructor may come back to the table, for
  // example through forget_body, which takes the same lock. The handle's reference keeps the
  // object alive until the cleanup has returned.
  if (object->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) object->on_last_handle_closed();
  object->release();
  return true;
}

PlatformObject* reference_body(PVOID body) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  auto it = t.bodies.find(body);
  if (it == t.bodies.end()) return nullptr;
  it->second->add_ref();
  return it->second;
}

void forget_body(PVOID body) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  t.bodies.erase(body);
}

size_t handle_count() {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  return t.handles.size();
}

// Affects only handles created from now on; existing entries keep the owner they were given.
HandleOwnerHook set_handle_owner_hook(HandleOwnerHook hook) { return Table().owner_hook.exchange(hook); }

// Works in two passes: entries are unlinked under the lock, then the objects are let go without
// it, as in close_handle. An object with two handles of this owner is listed twice, so it loses
// two handle counts and two references, and its cleanup runs at most once.
void close_handles_of(void* owner) {
  std::vector<PlatformObject*> closed;
  {
    HandleTable& t = Table();
    std::lock_guard guard(t.lock);
    for (auto it = t.handles.begin(); it != t.handles.end();) {
      if (it->second.owner == owner) {
        closed.push_back(it->second.object);
        ForgetLocked(t, it->first);
        it = t.handles.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PlatformObject* o : closed) {
    if (o->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) o->on_last_handle_closed();
    o->release();
  }
}

std::vector<HandleEntry> handles_of(void* owner) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  std::vector<HandleEntry> list;
  for (auto& [h, e] : t.handles) {
    if (e.owner == owner) list.push_back({h, e.access, e.object->type_name()});
  }
  std::sort(list.begin(), list.end(), [](const HandleEntry& a, const HandleEntry& b) { return a.handle < b.handle; });
  return list;
}

size_t handle_count_of(void* owner) {
  HandleTable& t = Table();
  std::lock_guard guard(t.lock);
  size_t n = 0;
  for (auto& [h, e] : t.handles) n += e.owner == owner ? 1 : 0;
  return n;
}

}  // namespace platform

// The access, type and mode arguments are ignored. An armed failure is used up before the handle
// is looked at, so even an invalid handle consumes it. The lock is dropped before
// reference_handle, which takes it again.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, UCHAR, PVOID* object, PVOID) {
  auto& t = platform::Table();
  {
    std::lock_guard guard(t.lock);
    if (t.fail_next_reference) {
      t.fail_next_reference = false;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  platform::PlatformObject* o = platform::reference_handle(handle);
  if (o == nullptr) return STATUS_INVALID_HANDLE;
  *object = o->body() ? o->body() : static_cast<PVOID>(o);
  return STATUS_SUCCESS;
}

// Looking up the body adds a reference, so two are released: an object with 2 references goes to
// 3, then 2, then 1. An address not registered as a body is taken to be the object itself.
void ObDereferenceObject(PVOID object) {
  platform::PlatformObject* o = platform::reference_body(object);
  if (o == nullptr) {
    // Objects without a body are referenced as themselves.
    o = static_cast<platform::PlatformObject*>(object);
    o->release();
    return;
  }
  o->release();  // the lookup's reference
  o->release();  // the caller's
}

NTSTATUS ZwClose(HANDLE handle) { return platform::close_handle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

namespace platform::kernel {
void fail_next_reference() {
  auto& t = platform::Table();
  std::lock_guard guard(t.lock);
  t.fail_next_reference = true;
}
}  // namespace platform::kernel
