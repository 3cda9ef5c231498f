// Codec reset, the encoder bitpool of a stream start and the stream format.
#include <gtest/gtest.h>

#include <vector>

#include "driver/a2dp/a2dp_codec.h"
#include "tests/a2dp/codec_fixture.h"

namespace {

class CodecResetTest : public CodecFixture {
 protected:
  // Leaves the chosen SBC parameters in the role's codec handle. The ASSERT ends this helper only,
  // so after a failure the calling test still goes on.
  void Negotiate(UCHAR octet0, UCHAR octet1, UCHAR max = 53, A2dpContext* role = nullptr) {
    if (role == nullptr) role = &source_;
    // Set again for each negotiation, so a second one in the same test starts from the same local
    // maximum.
    role->MaxBitpool = 53;
    ASSERT_TRUE(Select(role, SbcElement(octet0, octet1, 2, max)).has_value());
  }

  // Length of the frame the encoder makes from one codesize of silence.
  ssize_t EncodedFrameLength() {
    // Codesize sizes the input, so a codec reset must come first. One codesize is the PCM of one
    // frame, and the encoder is expected to consume it whole.
    std::vector<UCHAR> pcm(source_codec_->Codesize, 0);
    UCHAR frame[512];
    ssize_t written = 0;
    const ssize_t consumed = sbc_encode(&SourceHandle(), pcm.data(), pcm.size(), frame, sizeof(frame), &written);
    EXPECT_EQ(static_cast<ssize_t>(pcm.size()), consumed);
    return written;
  }
};

// With a single value offered per field, the selection has no choice and the expected codesize is
// fixed: 8 subbands x 16 blocks x 2 channels x 2 octets = 512, or 4 x 4 x 1 x 2 = 32 for the
// smallest case.
struct ResetCase {
  const char* name;
  UCHAR octet0, octet1;  // offered; one value per field
  USHORT codesize;
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

class ResetKeepsNegotiation : public CodecResetTest, public testing::WithParamInterface<ResetCase> {};

// On the sink context, whose configurations may take any sampling frequency.
TEST_P(ResetKeepsNegotiation, InitAndReinitLeaveTheNegotiatedHandle) {
  const ResetCase& c = GetParam();
  Negotiate(c.octet0, c.octet1, 53, &sink_);
  const SbcCodes negotiated = CodesOf(SinkHandle());
  for (int round = 0; round < 2; ++round) {  // first sbc_init, then sbc_reinit
    // Stale values, set in both rounds, so that the 0 and 13 expected below can only come from the
    // reset.
    sink_codec_->FramesInPacket = 5;
    sink_codec_->WriteOffset = 600;
    ASSERT_TRUE(A2dpCodecReset(&sink_));
    EXPECT_EQ(1, sink_codec_->CodecReady);
    // Initialising an SBC handle loads the library's defaults, so equality here shows that the
    // negotiated fields were put back afterwards.
    EXPECT_EQ(negotiated, CodesOf(SinkHandle()));
    EXPECT_EQ(SBC_LE, SinkHandle().endian);
    EXPECT_EQ(c.codesize, sink_codec_->Codesize);
    EXPECT_EQ(0u, sink_codec_->FramesInPacket);
    EXPECT_EQ(13u, sink_codec_->WriteOffset);
  }
}

// codesize = subbands x blocks x channels x 2 octets.
INSTANTIATE_TEST_SUITE_P(Configurations, ResetKeepsNegotiation,
                         testing::Values(ResetCase{"Joint16Blocks8Subbands", 0x21, 0x15, 512},
                                         ResetCase{"Stereo16Blocks8SubbandsSnr", 0x12, 0x16, 512},
                                         ResetCase{"Mono16Blocks8Subbands", 0x28, 0x15, 256},
                                         ResetCase{"Dual8Blocks4Subbands", 0x24, 0x49, 128},
                                         ResetCase{"Mono4Blocks4Subbands", 0x88, 0x89, 32}),
                         [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// The second reset meets a codec that is already initialised, so codesize has to follow the new
// parameters: from 512 down to 4 subbands x 4 blocks x 1 channel x 2 octets = 32.
TEST_F(CodecResetTest, ReconfigurationTakesTheNewParameters) {
  Negotiate(0x21, 0x15, 53, &sink_);
  ASSERT_TRUE(A2dpCodecReset(&sink_));
  Negotiate(0x18, 0x89, 20, &sink_);  // 48 kHz mono, 4 blocks, four subbands
  ASSERT_TRUE(A2dpCodecReset(&sink_));
  EXPECT_EQ((SbcCodes{SBC_FREQ_48000, SBC_MODE_MONO, SBC_BLK_4, SBC_SB_4, SBC_AM_LOUDNESS, 20}), CodesOf(SinkHandle()));
  EXPECT_EQ(32, sink_codec_->Codesize);
}

TEST_F(CodecResetTest, EncoderRunsAtTheHandleBitpool) {
  Negotiate(0x21, 0x15);
  ASSERT_TRUE(A2dpCodecReset(&source_));
  // A joint stereo frame of 16 blocks and 8 subbands has 4 header octets, 8 of scale factors, 1 of
  // join flags and 2 per bitpool step: 119 octets at 53, and 109 at 48. The second length is
  // reached without another reset.
  EXPECT_EQ(2 * 53 + 13, EncodedFrameLength());
  ASSERT_EQ(48, A2dpSetStreamBitpool(&source_, 672));
  EXPECT_EQ(2 * 48 + 13, EncodedFrameLength());
}

class WriteOffset : public CodecResetTest, public testing::WithParamInterface<bool> {};

TEST_P(WriteOffset, LeavesRoomForTheContentProtectionHeader) {
  Negotiate(0x21, 0x15);
  // Set before the reset, which works out WriteOffset: the content protection header takes one
  // octet more, 14 instead of 13.
  A2dpSetContentProtectionActive(&source_, GetParam());
  ASSERT_TRUE(A2dpCodecReset(&source_));
  EXPECT_EQ(GetParam() ? 14u : 13u, source_codec_->WriteOffset);
}

INSTANTIATE_TEST_SUITE_P(ScmsT, WriteOffset, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Active" : "Inactive");
});

// PCM left over from an earlier write survives a plain codec reset; a source start drops it, so a
// new stream does not begin with old samples.
TEST_F(CodecResetTest, OnlyTheSourceStartResetEmptiesThePcmRemainder) {
  Negotiate(0x21, 0x15);
  source_.RemainderFill = 100;
  ASSERT_TRUE(A2dpCodecReset(&source_));
  EXPECT_EQ(100, source_.RemainderFill);
  ASSERT_TRUE(A2dpCodecResetAtSourceStart(&source_));
  EXPECT_EQ(0, source_.RemainderFill);
}

// Finish clears CodecReady and the handle's private pointer, which makes a repeated call harmless.
// TearDown relies on that, as it finishes both codecs whatever the test did before.
TEST_F(CodecResetTest, FinishReleasesAndAFurtherResetStartsAgain) {
  Negotiate(0x21, 0x15);
  ASSERT_TRUE(A2dpCodecReset(&source_));
  A2dpCodecFinish(source_codec_.get());
  EXPECT_EQ(0, source_codec_->CodecReady);
  EXPECT_EQ(nullptr, SourceHandle().priv);
  A2dpCodecFinish(source_codec_.get());  // nothing held: no second release
  Negotiate(0x21, 0x15);
  ASSERT_TRUE(A2dpCodecReset(&source_));
  EXPECT_EQ(1, source_codec_->CodecReady);
  EXPECT_EQ(512, source_codec_->Codesize);
}

// The packet limit is recorded even though no bitpool can be set, and the returned 0 tells the
// caller so. The fixture still owns the detached codec context and finishes it in TearDown.
TEST_F(CodecResetTest, WithoutCodecContextNothingHappens) {
  source_.Codec = nullptr;
  EXPECT_FALSE(A2dpCodecReset(&source_));
  EXPECT_EQ(0, A2dpSetStreamBitpool(&source_, 672));
  EXPECT_EQ(672, source_.PacketLimit);
}

struct BitpoolCase {
  const char* name;
  UCHAR min, max;
  USHORT packet_limit;
  bool prefer48;
  UCHAR bitpool;
  friend void PrintTo(const BitpoolCase& c, std::ostream* os) { *os << c.name; }
};

class StreamBitpool : public CodecResetTest, public testing::WithParamInterface<BitpoolCase> {};

// No negotiation comes first: the result follows from the bitpool range, the packet limit and the
// setting, and has to reach both the return value and the handle.
TEST_P(StreamBitpool, FitsOneFrameMoreWhileInTheUpperHalf) {
  const BitpoolCase& c = GetParam();
  if (c.prefer48) platform::registry::set_setting(u"Prefer48kHz", 1);
  source_.MinBitpool = c.min;
  source_.MaxBitpool = c.max;
  EXPECT_EQ(c.bitpool, A2dpSetStreamBitpool(&source_, c.packet_limit));
  EXPECT_EQ(c.bitpool, SourceHandle().bitpool);
  EXPECT_EQ(c.packet_limit, source_.PacketLimit);
}

// A is the limit less 16 octets of overhead, F one frame more than fit at the maximum, and H the
// bitpool at which F frames fit. For 672: A = 656, a frame at 53 takes 119 octets, 5 fit, F = 6,
// 656 / 6 = 109, H = (109 - 13) / 2 = 48. H is taken when it is not below the middle of the range;
// otherwise the maximum stays.
INSTANTIATE_TEST_SUITE_P(Limits, StreamBitpool,
                         testing::Values(
                             // A = 656, F = 6, H = 48, middle 27.
                             BitpoolCase{"Limit672", 2, 53, 672, false, 48},
                             // A = 1005, F = 9, H = 49.
                             BitpoolCase{"Limit1021", 2, 53, 1021, false, 49},
                             BitpoolCase{"Prefer48kHzTakesTheMaximum", 2, 53, 672, true, 53},
                             // H = 48 lies below the middle 51.
                             BitpoolCase{"LoweredBelowTheMiddle", 50, 53, 672, false, 53},
                             BitpoolCase{"SingleValueRange", 30, 30, 672, false, 30},
                             // A = 107, F = 1, H = 47: lowered until one frame fits the packet.
                             BitpoolCase{"PacketShorterThanOneFrameAtTheMaximum", 2, 53, 123, false, 47},
                             // A packet limit below one frame wraps A / F - 13; never above the maximum.
                             BitpoolCase{"LimitBelowOneFrame", 2, 53, 28, false, 53},
                             BitpoolCase{"LimitOfTheOverheadOnly", 2, 53, 16, false, 53}),
                         [](const testing::TestParamInfo<BitpoolCase>& info) { return std::string(info.param.name); });

TEST_F(CodecResetTest, ShowCurrentBitpoolRecordsTheBitpool) {
  source_.MinBitpool = 2;
  source_.MaxBitpool = 53;
  A2dpSetStreamBitpool(&source_, 672);
  // Without the setting nothing is written. The second call uses another limit, so the 49 read
  // back must come from it and not from the first call's 48.
  EXPECT_FALSE(platform::registry::get(platform::registry::kDriverServiceKey, u"Bitpool").has_value());
  platform::registry::set_setting(u"ShowCurrentBitpool", 1);
  A2dpSetStreamBitpool(&source_, 1021);
  auto value = platform::registry::get(platform::registry::kDriverServiceKey, u"Bitpool");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(49u, value->dword().value());
}

TEST_F(CodecResetTest, StreamFormatIsModeAndFrequencyOfTheHandle) {
  Negotiate(0x21, 0x15);
  EXPECT_EQ(0x00030002u, A2dpGetStreamFormat(&source_));  // joint stereo, 44.1 kHz
  EXPECT_EQ(0x00030002u, source_.StreamFormat);
  // The decoder may take other parameters from the frames it decodes.
  SourceHandle().mode = SBC_MODE_DUAL_CHANNEL;
  SourceHandle().frequency = SBC_FREQ_48000;
  EXPECT_EQ(0x00010003u, A2dpGetStreamFormat(&source_));
  EXPECT_EQ(0x00010003u, source_.StreamFormat);
}

}  // namespace
