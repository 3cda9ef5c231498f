// Choice of the remote SEP and the configuration stored for SET_CONFIGURATION.
#include <gtest/gtest.h>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/transport/cvn_alloc.h"
#include "tests/a2dp/codec_fixture.h"

namespace {

struct RemoteDef {
  UCHAR seid;
  UCHAR tsep;
  Bytes codec;  // empty: no codec element
};

class RemoteSepChoiceTest : public CodecFixture {
 protected:
  // Allocates the array and each element with CVN_ALLOC, so call it before arming an allocation
  // failure. An empty list returns at once and leaves RemoteSeps and RemoteSepCount as the fixture
  // set them.
  void AddRemoteSeps(const std::vector<RemoteDef>& seps) {
    if (seps.empty()) return;
    context_->RemoteSeps = static_cast<AvdtpRemoteSep*>(CVN_ALLOC(sizeof(AvdtpRemoteSep) * seps.size()));
    context_->RemoteSepCount = static_cast<UCHAR>(seps.size());
    for (size_t i = 0; i < seps.size(); ++i) {
      AvdtpRemoteSep& r = context_->RemoteSeps[i];
      // Clears the raw allocation first, so a row without codec octets ends with a null
      // CodecElement.
      r = {};
      r.Seid = seps[i].seid;
      r.Tsep = seps[i].tsep;
      r.MediaType = AVDTP_MEDIA_TYPE_AUDIO;
      if (!seps[i].codec.empty()) {
        r.CodecElement = static_cast<PUCHAR>(CVN_ALLOC(seps[i].codec.size()));
        std::copy(seps[i].codec.begin(), seps[i].codec.end(), r.CodecElement);
      }
    }
  }

  // Reads AVDTP_SBC_CONFIG_LENGTH octets whatever length the element itself declares, so the
  // pointer must be null or lead to a full SBC element.
  static Bytes Configuration(const AvdtpLocalSep& sep) {
    return sep.Configuration ? Bytes(sep.Configuration, sep.Configuration + AVDTP_SBC_CONFIG_LENGTH) : Bytes{};
  }

  // Returns just the octets the builder reports; a length of 0 becomes an empty vector, which
  // ChoiceFails checks for.
  Bytes SetConfiguration(const AvdtpLocalSep& sep) {
    UCHAR parameters[AVDTP_SET_CONFIGURATION_MAX] = {};
    const ULONG length = AvdtpBuildSetConfiguration(context_.get(), context_->ChosenRemoteSep, &sep, false, parameters);
    return Bytes(parameters, parameters + length);
  }
};

// Differs from an SBC element only in octet 3, the codec type (0xFF instead of 0x00), so a choice
// that ignored that octet would accept it.
const Bytes kOtherCodec = {0x07, 0x06, 0x00, 0xFF, 0x21, 0x15, 0x02, 0x35};

// Each row before SEID 6 fails for one reason: 3 has another codec, 4 is a source, 5 has no codec
// element. SEID 7 equals 6, so getting 6 shows that list order decides.
TEST_F(RemoteSepChoiceTest, SourceRoleTakesTheFirstSbcSinkAndStoresItsConfiguration) {
  AddRemoteSeps({{3, AVDTP_TSEP_SINK, kOtherCodec},
                 {4, AVDTP_TSEP_SOURCE, SbcElement(0x3F, 0xFF, 2, 53)},
                 {5, AVDTP_TSEP_SINK, {}},
                 {6, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)},
                 {7, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}});
  AvdtpRemoteSep* remote = nullptr;
  ASSERT_TRUE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(6, remote->Seid);
  EXPECT_EQ(remote, context_->ChosenRemoteSep);
  // From the offer 0x3F, 0xFF one bit per field remains: 0x21 is 44.1 kHz joint stereo, 0x15 is 16
  // blocks, eight subbands, loudness. The maximum is the smaller of the remote's 53 and the
  // context's 36, hence 0x24.
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x24}), Configuration(context_->LocalSeps[0]));
  EXPECT_EQ((Bytes{0x18,        // ACP SEID 6
                   0x04,        // INT SEID 1
                   0x01, 0x00,  // Media Transport
                   0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x24}),
            SetConfiguration(context_->LocalSeps[0]));
}

TEST_F(RemoteSepChoiceTest, SinkRoleTakesTheFirstSbcSource) {
  context_->CurrentSep = &context_->LocalSeps[1];
  AddRemoteSeps(
      {{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}, {2, AVDTP_TSEP_SOURCE, SbcElement(0x2C, 0x49, 2, 32)}});
  AvdtpRemoteSep* remote = nullptr;
  ASSERT_TRUE(A2dpSnkChooseBestRemoteSep(&sink_, &remote));
  EXPECT_EQ(2, remote->Seid);
  // 0x2C offers 44.1 kHz with dual channel and mono; dual wins, giving 0x24. 0x49 has a single bit
  // per field and passes unchanged. CurrentSep decides which local SEP receives the result, so
  // entry 0 stays null.
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x24, 0x49, 0x02, 0x20}), Configuration(context_->LocalSeps[1]));
  EXPECT_EQ(nullptr, context_->LocalSeps[0].Configuration);
  EXPECT_EQ(32, sink_.MaxBitpool);
  EXPECT_EQ(36, source_.MaxBitpool);
}

TEST_F(RemoteSepChoiceTest, LaterChoiceOverwritesTheStoredConfiguration) {
  AddRemoteSeps({{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}});
  AvdtpRemoteSep* remote = nullptr;
  ASSERT_TRUE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  const PUCHAR first = context_->LocalSeps[0].Configuration;
  context_->RemoteSeps[0].CodecElement[4] = 0x28;  // now 44.1 kHz mono only
  ASSERT_TRUE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  // Old and new element are both 8 octets, so the stored buffer is rewritten in place and its
  // address stays the same.
  EXPECT_EQ(first, context_->LocalSeps[0].Configuration);
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x28, 0x15, 0x02, 0x24}), Configuration(context_->LocalSeps[0]));
}

TEST_F(RemoteSepChoiceTest, StoredElementOfAnotherSizeIsReplacedNotOverrun) {
  // A shorter Media Codec element left by an earlier configuration attempt.
  auto* stale = static_cast<PUCHAR>(CVN_ALLOC(4));
  // Two header octets plus a declared length of 2 make 4 octets; writing the 8-octet configuration
  // into this buffer would overrun it.
  const UCHAR stale_bytes[] = {0x07, 0x02, 0x00, 0x00};
  std::copy(std::begin(stale_bytes), std::end(stale_bytes), stale);
  context_->LocalSeps[0].Configuration = stale;
  AddRemoteSeps({{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}});
  AvdtpRemoteSep* remote = nullptr;
  ASSERT_TRUE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x24}), Configuration(context_->LocalSeps[0]));
}

struct FailCase {
  const char* name;
  std::vector<RemoteDef> remotes;
  // Counts from 1, starting after the remote SEPs have been allocated.
  unsigned failing_allocation;  // 0: none
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class ChoiceFails : public RemoteSepChoiceTest, public testing::WithParamInterface<FailCase> {};

TEST_P(ChoiceFails, NothingIsLeftToSend) {
  AddRemoteSeps(GetParam().remotes);
  platform::pool::FaultScope faults;
  if (GetParam().failing_allocation) platform::pool::fail_nth(GetParam().failing_allocation);
  // remote starts out non-null, so the null expected below proves that a failed choice clears it.
  AvdtpRemoteSep stale{};
  AvdtpRemoteSep* remote = &stale;
  EXPECT_FALSE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  EXPECT_EQ(nullptr, remote);
  EXPECT_EQ(nullptr, context_->LocalSeps[0].Configuration);
  EXPECT_EQ(36, source_.MaxBitpool);
  EXPECT_TRUE(SetConfiguration(context_->LocalSeps[0]).empty());
}

// The last two rows offer a remote that would be accepted, so only the failed allocation can make
// them fail. ShortCodecElement declares 4 octets and ends before the two bitpools.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceFails,
    testing::Values(FailCase{"NoSinkSep", {{1, AVDTP_TSEP_SOURCE, SbcElement(0x3F, 0xFF, 2, 53)}}, 0},
                    FailCase{"NoSbcSink", {{1, AVDTP_TSEP_SINK, kOtherCodec}}, 0}, FailCase{"NoSepsAtAll", {}, 0},
                    // The remote's lowest bitpool lies above the 53 the PC codes.
                    FailCase{"NoUsableBitpoolRange", {{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 54, 60)}}, 0},
                    // The render endpoint runs at 44.1 kHz; the sink takes 48 kHz only.
                    FailCase{"NotTheEndpointsFrequency", {{1, AVDTP_TSEP_SINK, SbcElement(0x1F, 0xFF, 2, 53)}}, 0},
                    FailCase{"NoSupportedBlockLength", {{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0x0F, 2, 53)}}, 0},
                    FailCase{"ShortCodecElement", {{1, AVDTP_TSEP_SINK, {0x07, 0x04, 0x00, 0x00, 0x21, 0x15}}}, 0},
                    FailCase{"NoConfigurationBuffer", {{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}}, 1},
                    FailCase{"NoSelectionBuffer", {{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}}, 2}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteSepChoiceTest, FailedChoiceKeepsThePreviousConfiguration) {
  AddRemoteSeps({{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}});
  AvdtpRemoteSep* remote = nullptr;
  ASSERT_TRUE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  // Octet 6 is the minimum bitpool; 54 to 53 is an empty range. The stored element must survive
  // this, whereas ChoiceFails starts with none.
  context_->RemoteSeps[0].CodecElement[6] = 54;  // minimum above anything the PC codes
  EXPECT_FALSE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  EXPECT_EQ((Bytes{0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x24}), Configuration(context_->LocalSeps[0]));
}

// The remote is usable, so the missing CurrentSep alone causes the failure; LocalSeps[0] is not
// used in its place.
TEST_F(RemoteSepChoiceTest, NoCurrentLocalSepFails) {
  context_->CurrentSep = nullptr;
  AddRemoteSeps({{1, AVDTP_TSEP_SINK, SbcElement(0x3F, 0xFF, 2, 53)}});
  AvdtpRemoteSep* remote = nullptr;
  EXPECT_FALSE(A2dpSrcChooseBestRemoteSep(&source_, &remote));
  EXPECT_EQ(nullptr, context_->LocalSeps[0].Configuration);
}

}  // namespace
