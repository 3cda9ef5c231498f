// Role devices of one remote attached to their shared AVDTP context, above
// fake stacks (one PDO per role device, as the enumerator makes them).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_reports.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/kernel/trace.h"
#include "tests/support/fake_bth_stack.h"
#include "tests/support/role_device.h"
#include "tests/support/virtual_time.h"

using fake_bth::Bytes;

constexpr BTH_ADDR kRemote = 0x001122334455ull;

class StreamTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::registry::reset();
    A2dpReportsTaken();
    ASSERT_EQ(STATUS_SUCCESS, AvdtpQueueCheckAndInit());
    sink_stack_ = std::make_unique<fake_bth::FakeBthStack>();
    source_stack_ = std::make_unique<fake_bth::FakeBthStack>();
    sink_ = std::make_unique<RoleDevice>(*sink_stack_, true);
    source_ = std::make_unique<RoleDevice>(*source_stack_, false);
  }

  void TearDown() override {
    // As the role context destruction: the thread stops, then the device leaves.
    for (RoleDevice* device : {sink_.get(), source_.get()}) {
      device->StopThread();
      if (device->a2dp()->Signalling) Detach(*device);
    }
    sink_.reset();
    source_.reset();
    sink_stack_.reset();
    source_stack_.reset();
    EXPECT_EQ(0, AvdtpQueueCount());
    AvdtpQueueRelease();
    A2dpReportsTaken();
    platform::registry::reset();
    VirtualTimeTest::TearDown();
  }

  NTSTATUS Attach(RoleDevice& device) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnPlatform([&] {
      status = AvdtpInitEx(device.fdo(), kRemote, device.a2dp(), device.sink_role(), &device.a2dp()->Signalling);
    });
    return status;
  }

  void Detach(RoleDevice& device) {
    OnPlatform([&] { AvdtpDetach(device.fdo(), device.sink_role(), &device.a2dp()->Signalling); });
  }

  static void OnPlatform(const std::function<void()>& fn) { platform::call_on_platform_thread(fn); }

  AvdtpContext* context() const {
    return sink_->a2dp()->Signalling ? sink_->a2dp()->Signalling : source_->a2dp()->Signalling;
  }

  // The local SEP of the role becomes the current one, configured as the
  // acceptor leaves it after SET_CONFIGURATION and OPEN: the remote's media
  // channel is awaited.
  AvdtpLocalSep* Configure(UCHAR seid) {
    AvdtpContext* x = context();
    x->CurrentSep = AvdtpFindLocalSep(x, seid);
    AvdtpSetStreamState(x, x->CurrentSep, AVDTP_STATE_CONFIGURED);
    x->CurrentSep.load()->OpenAccepted = 1;
    return x->CurrentSep;
  }

  // The remote connects a channel; the accept runs on the work-item thread.
  L2CAP_CHANNEL_HANDLE RemoteConnect(fake_bth::FakeBthStack& stack) {
    L2CAP_CHANNEL_HANDLE handle = stack.remote_connect(0x0019);
    platform::run_until_idle();
    return handle;
  }

  std::unique_ptr<fake_bth::FakeBthStack> sink_stack_;
  std::unique_ptr<fake_bth::FakeBthStack> source_stack_;
  std::unique_ptr<RoleDevice> sink_;
  std::unique_ptr<RoleDevice> source_;
};

inline A2dpReport Report(A2dpReportKind kind, PDEVICE_OBJECT device, ULONG value = 0) { return {kind, device, value}; }
