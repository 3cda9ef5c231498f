// A remote's signalling context of the driver's records alone, for what
// needs no channel: reassembly, capability walks and checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/avdtp/avdtp_sep.h"
#include "platform/kernel/registry.h"

using Bytes = std::vector<UCHAR>;

// Each test starts with a reset registry and a new context whose signalling connection is a member
// of the fixture. TearDown frees the remote and local SEPs while the context still exists; a test
// that needs local SEPs calls InitLocalSeps first.
class AvdtpFixture : public testing::Test {
 protected:
  void SetUp() override {
    platform::registry::reset();
    context_ = std::make_unique<AvdtpContext>();
    // The connection's own address serves as a non-null handle; no channel lies behind it.
    signalling_.ChannelHandle = &signalling_;
    signalling_.OutMtu = 672;
    signalling_.InMtu = 672;
    context_->Signalling = &signalling_;
  }

  void TearDown() override {
    AvdtpFreeRemoteSeps(context_.get());
    AvdtpLocalSepFree(context_.get());
    platform::registry::reset();
  }

  void InitLocalSeps() {
    ASSERT_EQ(0, AvdtpLocalSepInit(context_.get()));
    context_->LocalSepCount = AVDTP_LOCAL_SEP_COUNT;
  }

  BthConnection signalling_{};
  std::unique_ptr<AvdtpContext> context_;
  A2dpContext source_{};
  A2dpContext sink_{};
};
