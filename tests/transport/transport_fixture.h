// One remote's transport above the fake stack: a role device, both channel
// records and the transport context, initialised on a platform thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/support/report_log.h"
#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "platform/kernel/trace.h"
#include "tests/support/fake_bth_stack.h"
#include "tests/support/role_device.h"
#include "tests/support/virtual_time.h"

using fake_bth::Bytes;

class TransportTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    reports_.take();
    stack_ = std::make_unique<fake_bth::FakeBthStack>();
    device_ = std::make_unique<RoleDevice>(*stack_, false);
    stack_->watched_lock = device_->context()->RemoveLock;
  }

  void TearDown() override {
    Release();
    device_.reset();
    stack_.reset();
    reports_.take();
    VirtualTimeTest::TearDown();
  }

  NTSTATUS Init() {
    EXPECT_EQ(STATUS_SUCCESS, BthConnectionAlloc(fdo(), &signalling_));
    EXPECT_EQ(STATUS_SUCCESS, BthConnectionAlloc(fdo(), &media_));
    basic_ = static_cast<BthBasicContext*>(CVN_ALLOC(sizeof(BthBasicContext)));
    std::memset(static_cast<void*>(basic_), 0, sizeof(BthBasicContext));
    media_->Basic = basic_;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnPlatform([&] { status = BthBasicContextInit(fdo(), 0x0019, signalling_, basic_); });
    return status;
  }

  void Release() {
    // The channels close first, which ends their receive chains.
    if (basic_) {
      OnPlatform([&] {
        if (signalling_ && signalling_->ChannelHandle) BthCloseChannel(fdo(), signalling_);
        if (media_ && media_->ChannelHandle) BthCloseChannel(fdo(), media_);
        BthBasicContextRelease(fdo(), &basic_);
      });
    }
    BthConnectionFree(&signalling_);
    BthConnectionFree(&media_);
  }

  NTSTATUS Open(BthConnection* record, bool flush) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnPlatform([&] { status = BthOpenChannel(fdo(), 0x0019, flush, record); });
    return status;
  }

  void Close(BthConnection* record) {
    OnPlatform([&] { BthCloseChannel(fdo(), record); });
  }

  static void OnPlatform(const std::function<void()>& fn) { platform::call_on_platform_thread(fn); }

  PDEVICE_OBJECT fdo() const { return device_->fdo(); }

  ReportLog reports_;
  std::unique_ptr<fake_bth::FakeBthStack> stack_;
  std::unique_ptr<RoleDevice> device_;
  BthConnection* signalling_ = nullptr;
  BthConnection* media_ = nullptr;
  BthBasicContext* basic_ = nullptr;
};
