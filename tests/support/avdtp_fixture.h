// A remote's signalling context with an open signalling channel on the
// recording transport.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/avdtp/avdtp_sep.h"
#include "platform/kernel/registry.h"
#include "tests/support/fake_transport.h"

using Bytes = std::vector<UCHAR>;

class AvdtpFixture : public testing::Test {
 protected:
  void SetUp() override {
    fake_transport::reset();
    platform::registry::reset();
    context_ = std::make_unique<AvdtpContext>();
    signalling_.ChannelHandle = &signalling_;
    signalling_.OutMtu = 672;
    signalling_.InMtu = 672;
    context_->Signalling = &signalling_;
  }

  void TearDown() override {
    AvdtpFreeRemoteSeps(context_.get());
    AvdtpLocalSepFree(context_.get());
    fake_transport::reset();
    platform::registry::reset();
  }

  void InitLocalSeps() {
    ASSERT_EQ(0, AvdtpLocalSepInit(context_.get()));
    context_->LocalSepCount = AVDTP_LOCAL_SEP_COUNT;
  }

  std::vector<Bytes> SentBytes() const {
    std::vector<Bytes> out;
    for (const auto& s : fake_transport::sent()) out.push_back(s.bytes);
    return out;
  }

  BthConnection signalling_{};
  std::unique_ptr<AvdtpContext> context_;
  A2dpContext source_{};
  A2dpContext sink_{};
};
