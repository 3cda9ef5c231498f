// A remote's role devices the OS started, attached by the driver to their
// shared AVDTP context, above the PC's host stack and the radio; the remote
// is scripted.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_stream.h"
#include "platform/kernel/status.h"
#include "platform/kernel/trace.h"
#include "tests/support/report_log.h"
#include "tests/support/stack_world.h"
#include "tests/support/virtual_time.h"

using stack_world::Bytes;
using stack_world::Kind;
using stack_world::kRemote;
using stack_world::Role;

class StreamTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    reports_.take();
  }

  void TearDown() override {
    pc_.reset();
    EXPECT_EQ(0, AvdtpQueueCount());
    reports_.take();
    VirtualTimeTest::TearDown();
  }

  // The remote, offering Audio Sink (a source-role node) and/or Audio Source
  // (a sink-role node), pairs: the driver starts on its nodes.
  void Pair(bool offers_sink, bool offers_source) {
    pc_ = std::make_unique<stack_world::StackWorld>(offers_sink, offers_source);
    for (int32_t status : pc_->Pair()) ASSERT_EQ(STATUS_SUCCESS, status);
    pc_->Clear();
  }

  static void OnPlatform(const std::function<void()>& fn) { platform::call_on_platform_thread(fn); }

  AvdtpContext* context() const { return pc_->Signalling(); }
  PDEVICE_OBJECT Device(Role role) const { return pc_->Device(role); }
  A2dpContext* RoleOf(Role role) const { return pc_->RoleContext(role); }
  sim::ScriptedRemote& remote() { return pc_->remote(); }
  platform::bth::HostStack& stack() { return pc_->stack(); }

  // The local SEP of the role becomes the current one, configured as the
  // acceptor leaves it after SET_CONFIGURATION and OPEN: the remote's media
  // channel is awaited.
  AvdtpLocalSep* Configure(UCHAR seid) {
    AvdtpContext* x = context();
    AvdtpLocalSep* sep = nullptr;
    OnPlatform([&] {
      x->CurrentSep = AvdtpFindLocalSep(x, seid);
      AvdtpSetStreamState(x, x->CurrentSep, AVDTP_STATE_CONFIGURED);
      x->CurrentSep.load()->OpenAccepted = 1;
      sep = x->CurrentSep;
    });
    return sep;
  }

  // The remote connects its next AVDTP channel (signalling, then media); the
  // accept runs on the work-item thread.
  void RemoteConnect() {
    remote().open_avdtp_channel();
    platform::run_until_idle();
  }

  ReportLog reports_;
  std::unique_ptr<stack_world::StackWorld> pc_;
};

inline A2dpReport Report(A2dpReportKind kind, PDEVICE_OBJECT device, ULONG value = 0) { return {kind, device, value}; }
