// A driver device node above a fake stack's PDO, as the driver core would
// have built it: the device context with its PDO, remove lock, role, A2DP
// context and, when asked, its work-item thread.
#pragma once

#include <memory>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/core/a2dp_device.h"
#include "driver/transport/cvn_workitem.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "tests/support/fake_bth_stack.h"

class RoleDevice {
 public:
  static constexpr ULONG kThreadTag = PoolTag("WiTs");
  static constexpr ULONG kLockTag = PoolTag("RmLk");

  // The constructor fills in the context fields by hand, in dependency order: the device must
  // exist before context() can find its extension, and the lock needs its pool block before it is
  // initialized. The thread starts last, when the context it works beside is complete.
  RoleDevice(fake_bth::FakeBthStack& stack, bool sink_role, bool with_thread = true) {
    IoCreateDevice(&driver_, A2DP_DEVICE_EXTENSION_SIZE, nullptr, 0x22, 0, FALSE, &fdo_);
    IoAttachDeviceToDeviceStack(fdo_, stack.pdo());
    A2dpDeviceContext* c = context();
    c->Fdo = fdo_;
    c->Pdo = stack.pdo();
    c->A2dpRole = sink_role ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
    c->DeviceInfo = stack.device_info;
    c->RemoveLock = static_cast<PIO_REMOVE_LOCK>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(IO_REMOVE_LOCK), kLockTag));
    IoInitializeRemoveLockEx(c->RemoveLock, kLockTag, 1, 100, sizeof(IO_REMOVE_LOCK));
    codec_ = std::make_unique<A2dpCodecContext>();
    a2dp_ = std::make_unique<A2dpContext>();
    A2dpContextInitFields(a2dp_.get(), codec_.get(), sink_role);
    a2dp_->Device = fdo_;
    // The context holds plain pointers here; a2dp_ and codec_ keep ownership and outlive the
    // device, because members are destroyed after the destructor's body.
    c->A2dpContext = a2dp_.get();
    if (with_thread) CvnWiInitThread(&c->WorkThread, kThreadTag, fdo_);
  }

  ~RoleDevice() {
    // The thread goes first because its state lies in the device extension, which IoDeleteDevice
    // releases. For the same reason the lock is freed and the PDO read while the extension still
    // exists.
    StopThread();
    A2dpDeviceContext* c = context();
    ExFreePoolWithTag(c->RemoveLock, kLockTag);
    IoDetachDevice(c->Pdo);
    IoDeleteDevice(fdo_);
  }

  RoleDevice(const RoleDevice&) = delete;
  RoleDevice& operator=(const RoleDevice&) = delete;

  // A test may call this early to end the thread before its own checks. With with_thread false,
  // Thread is null in the zeroed extension and nothing happens.
  void StopThread() {
    A2dpDeviceContext* c = context();
    // The stop runs on a platform thread, not on the test's own; c is captured by value.
    if (c->WorkThread.Thread.load()) platform::call_on_platform_thread([c] { CvnWiStopThread(&c->WorkThread); });
  }

  PDEVICE_OBJECT fdo() const { return fdo_; }
  A2dpDeviceContext* context() const { return A2dpGetDeviceContext(fdo_); }
  A2dpContext* a2dp() const { return a2dp_.get(); }
  bool sink_role() const { return context()->A2dpRole == A2DP_ROLE_SINK; }

 private:
  DRIVER_OBJECT driver_{};
  PDEVICE_OBJECT fdo_ = nullptr;
  std::unique_ptr<A2dpCodecContext> codec_;
  std::unique_ptr<A2dpContext> a2dp_;
};
