// Objects reached through handles, with reference counts: registry keys,
// threads, user-mode events.
#pragma once

#include <atomic>

#include "platform/kernel/basetypes.h"

namespace platform {

class PlatformObject {
 public:
  virtual ~PlatformObject() = default;
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The address the system's code sees for this object (for waits: the
  // dispatcher header), or null when the object is only reached by handle.
  virtual PVOID body() { return nullptr; }

 private:
  std::atomic<int> refs_{1};
};

// A new handle holding one reference of the object.
HANDLE create_handle(PlatformObject* object);
// The handle's object with one more reference, or null; the caller releases it.
PlatformObject* reference_handle(HANDLE handle);
// Drops the handle; false when it was not a handle.
bool close_handle(HANDLE handle);
// The object whose body() is the given address, with one more reference.
PlatformObject* reference_body(PVOID body);
// Called by an object with a body when it is destroyed.
void forget_body(PVOID body);
// Live handles (tests check that nothing leaked).
size_t handle_count();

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
