// Source and sink role contexts with their codec contexts, attached to a
// remote's signalling context with local SEPs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "tests/support/avdtp_fixture.h"

// The handle's negotiated fields, as SBC frame-header codes.
struct SbcCodes {
  int frequency, mode, blocks, subbands, allocation, bitpool;
  bool operator==(const SbcCodes&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const SbcCodes& c) {
    return os << "{freq " << c.frequency << ", mode " << c.mode << ", blocks " << c.blocks << ", subbands "
              << c.subbands << ", alloc " << c.allocation << ", bitpool " << c.bitpool << "}";
  }
};

inline SbcCodes CodesOf(const sbc_t& h) { return {h.frequency, h.mode, h.blocks, h.subbands, h.allocation, h.bitpool}; }

// A remote Media Codec element for SBC: frequency/mode octet, blocks/subbands/
// allocation octet, minimum and maximum bitpool.
inline Bytes SbcElement(UCHAR octet0, UCHAR octet1, UCHAR min, UCHAR max) {
  return {0x07, 0x06, 0x00, 0x00, octet0, octet1, min, max};
}

class CodecFixture : public AvdtpFixture {
 protected:
  void SetUp() override {
    AvdtpFixture::SetUp();
    TraceStart(nullptr, nullptr);  // the provider, as the driver's load registers it: its traces reach a capture
    InitLocalSeps();
    A2dpContextInitFields(&source_, source_codec_.get(), false);
    A2dpContextInitFields(&sink_, sink_codec_.get(), true);
    source_.Signalling = context_.get();
    sink_.Signalling = context_.get();
    context_->SourceA2dp = &source_;
    context_->SinkA2dp = &sink_;
    context_->CurrentSep = &context_->LocalSeps[0];
  }

  void TearDown() override {
    A2dpCodecFinish(source_codec_.get());
    A2dpCodecFinish(sink_codec_.get());
    TraceStop();
    AvdtpFixture::TearDown();
  }

  // The chosen 10-octet configuration of the source context, or nullopt.
  std::optional<Bytes> Select(const Bytes& capability) { return Select(&source_, capability); }

  // The chosen 10-octet configuration of a role context, or nullopt.
  std::optional<Bytes> Select(A2dpContext* role, const Bytes& capability) {
    const Bytes element(capability);  // exactly sized, so an overread is caught
    PUCHAR out = nullptr;
    ULONG length = 0;
    if (!A2dpSelectCapabilities(role, element.data(), &out, &length)) {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0u, length);
      return std::nullopt;
    }
    Bytes chosen(out, out + length);
    CVN_FREE(out);
    return chosen;
  }

  sbc_t& SourceHandle() { return source_codec_->Handle; }
  sbc_t& SinkHandle() { return sink_codec_->Handle; }

  std::unique_ptr<A2dpCodecContext> source_codec_ = std::make_unique<A2dpCodecContext>();
  std::unique_ptr<A2dpCodecContext> sink_codec_ = std::make_unique<A2dpCodecContext>();
};
