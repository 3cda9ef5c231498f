// Objects reached through handles, with reference counts: registry keys,
// threads, user-mode events, files.
#pragma once

#include <atomic>
#include <vector>

#include "platform/kernel/basetypes.h"

struct DISPATCHER_HEADER;

namespace platform {

class PlatformObject {
 public:
  virtual ~PlatformObject() = default;
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // A reference unless the object is already on its way out (a lookup in a
  // table that does not own it).
  bool try_add_ref() {
    int n = refs_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The address the system's code sees for this object (for waits: the
  // dispatcher header), or null when the object is only reached by handle.
  virtual PVOID body() { return nullptr; }
  // What a wait on a handle of the object waits for; null when it cannot be waited on.
  virtual DISPATCHER_HEADER* wait_header() { return nullptr; }
  // Called once, when the last handle of the object closes (a file's
  // cleanup), on the closing thread and outside every lock of the handle
  // table; the handle's reference is dropped after it returns.
  virtual void on_last_handle_closed() {}
  // The object type's name as the OS's handle list shows it ("Event",
  // "File"), or null for an object the model does not name.
  virtual const char16_t* type_name() const { return nullptr; }

 private:
  friend HANDLE create_handle(PlatformObject* object, ACCESS_MASK granted_access);
  friend bool close_handle(HANDLE handle);
  friend void close_handles_of(void* owner);
  std::atomic<int> refs_{1};
  std::atomic<int> handles_{0};
};

// A new handle holding one reference of the object (the caller's), with
// the access it was opened for (everything unless told).
HANDLE create_handle(PlatformObject* object, ACCESS_MASK granted_access = 0xFFFFFFFF);
// The access a handle was opened with; false when it is not a handle.
bool handle_access(HANDLE handle, ACCESS_MASK* granted_access);
// The handle's object with one more reference, or null; the caller releases it.
PlatformObject* reference_handle(HANDLE handle);
// The same, and the access the handle was opened with.
PlatformObject* reference_handle(HANDLE handle, ACCESS_MASK* granted_access);
// reference_handle of each of `count` handles at once (objects[i] null where
// handles[i] is not a handle).
void reference_handles(const HANDLE* handles, size_t count, PlatformObject** objects, ACCESS_MASK* granted_access);
// Runs fn with the objects of `count` handles (null where not a handle) and
// their access while the table is held, so that each stays alive meanwhile
// without a reference of its own. fn must be short: it must not wait, nor
// use the table.
void with_handles(const HANDLE* handles, size_t count,
                  void (*fn)(PlatformObject* const* objects, const ACCESS_MASK* granted_access, void* context),
                  void* context);
// Drops the handle and its reference; false when it was not a handle.
bool close_handle(HANDLE handle);
// The object whose body() is the given address, with one more reference.
PlatformObject* reference_body(PVOID body);
// Called by an object with a body when it is destroyed.
void forget_body(PVOID body);
// Live handles (tests check that nothing leaked).
size_t handle_count();

// Handles belong to the owner the hook names at creation (user mode's
// processes; null for the kernel's). A process's handles close when it ends.
using HandleOwnerHook = void* (*)();
// Returns the hook it replaces.
HandleOwnerHook set_handle_owner_hook(HandleOwnerHook hook);
void close_handles_of(void* owner);
size_t handle_count_of(void* owner);
struct HandleEntry {
  HANDLE handle;
  ACCESS_MASK granted_access;
  const char16_t* type_name;
};
// The owner's handles in the order of their values.
std::vector<HandleEntry> handles_of(void* owner);

}  // namespace platform

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
constexpr UCHAR KernelMode = 0;
constexpr UCHAR UserMode = 1;

// Fails with STATUS_INVALID_HANDLE for a handle that is not one.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, PVOID object_type,
                                   UCHAR access_mode, PVOID* object, PVOID handle_information);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);

namespace platform::kernel {
// The next ObReferenceObjectByHandle fails (STATUS_INSUFFICIENT_RESOURCES).
void fail_next_reference();
}  // namespace platform::kernel
