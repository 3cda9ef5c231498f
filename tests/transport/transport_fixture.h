// One remote's transport on the device the OS started for it: the test's
// own channel records and transport context on that device, on a PSM of
// their own beside the driver's AVDTP server, above the PC's host stack and
// the radio, initialised on a platform thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "platform/kernel/trace.h"
#include "tests/support/report_log.h"
#include "tests/support/stack_world.h"
#include "tests/support/virtual_time.h"

using stack_world::Bytes;
using stack_world::Kind;
using stack_world::Role;

// A dynamic PSM: the driver's own server is on AVDTP's.
constexpr USHORT kTestPsm = 0x1001;

class TransportTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    pc_ = std::make_unique<stack_world::StackWorld>(false, true);  // a phone: the sink-role node
    for (int32_t status : pc_->Pair()) ASSERT_EQ(STATUS_SUCCESS, status);
    ASSERT_NE(nullptr, fdo());
    pc_->Watch(A2dpGetDeviceContext(fdo())->RemoveLock);
    pc_->Clear();
    reports_.take();
  }

  void TearDown() override {
    Release();
    pc_->Watch(nullptr);
    pc_.reset();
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
    OnPlatform([&] { status = BthBasicContextInit(fdo(), kTestPsm, signalling_, basic_); });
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
    OnPlatform([&] { status = BthOpenChannel(fdo(), kTestPsm, flush, record); });
    return status;
  }

  void Close(BthConnection* record) {
    OnPlatform([&] { BthCloseChannel(fdo(), record); });
  }

  static void OnPlatform(const std::function<void()>& fn) { platform::call_on_platform_thread(fn); }

  PDEVICE_OBJECT fdo() const { return pc_->Device(Role::kSink); }
  platform::bth::HostStack& stack() { return pc_->stack(); }
  sim::ScriptedRemote& remote() { return pc_->remote(); }
  // The remote's view of the test's channels: the first it saw open, then the second.
  static Kind KindOf(bool first) { return first ? Kind::kSignalling : Kind::kMedia; }

  ReportLog reports_;
  std::unique_ptr<stack_world::StackWorld> pc_;
  BthConnection* signalling_ = nullptr;
  BthConnection* media_ = nullptr;
  BthBasicContext* basic_ = nullptr;
};
