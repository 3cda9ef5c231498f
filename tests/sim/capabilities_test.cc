/*
 * Checks how a peer negotiates SBC settings and how it reads and writes the list of service
 * capabilities. One table gives the remote side's SBC capability and expects the single
 * configuration picked from what both sides share, or none. Another judges a proposed
 * configuration against a deliberately narrow capability and expects a specific error code. The
 * last tests parse element lists, rebuild a good one octet for octet and check which element is
 * blamed in a faulty one.
 */
#include "sim/avdtp/capabilities.h"

#include <gtest/gtest.h>

#include "sim/avdtp/peer_profile.h"
#include "sim/avdtp/signal_codec.h"

namespace sim::avdtp {
namespace {

using Bytes = std::vector<uint8_t>;
using S = SbcInfo;

// The result is dereferenced without a check, so only octets that FromOctets accepts may be
// passed; every table here gives four.
SbcInfo Sbc(Bytes octets) { return *SbcInfo::FromOctets(octets); }
const SbcInfo kTypical = Sbc(TypicalSbcInfo());

struct ChoiceCase {
  const char* name;
  Bytes remote;
  std::optional<Bytes> chosen;
};

class SbcChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(SbcChoice, PicksLikeAPhoneFromTheOtherSidesCapability) {
  const ChoiceCase& c = GetParam();
  const auto chosen = ChooseSbcConfiguration(kTypical, Sbc(c.remote));
  ASSERT_EQ(c.chosen.has_value(), chosen.has_value());
  // The case is settled when both sides have no value; going on would dereference an empty
  // optional.
  if (!chosen) return;
  const auto octets = chosen->ToOctets();
  EXPECT_EQ(*c.chosen, Bytes(octets.begin(), octets.end()));
}

// The first octet holds frequencies in its high half and channel modes in its low half, the second
// block lengths, subbands and allocation, and the last two the bitpool range. PcSink's 0x3F
// becomes 0x21, which is 44.1 kHz and joint stereo, and 0xF5 becomes 0x15. Bitpool limits are the
// overlap of both sides: 0x10 to 0x40 against a maximum of 0x35 gives 0x10 to 0x35, while a range
// starting at 0x36 leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SbcChoice,
    testing::Values(
        // PC sink SEP: 44.1/48, every mode, every block length, eight subbands, loudness, 2..53.
        ChoiceCase{"PcSink", {0x3F, 0xF5, 0x02, 0x35}, Bytes{0x21, 0x15, 0x02, 0x35}},
        ChoiceCase{"Only48k", {0x1F, 0xF5, 0x02, 0x35}, Bytes{0x11, 0x15, 0x02, 0x35}},
        ChoiceCase{"DualOrMono", {0x2C, 0xF5, 0x02, 0x35}, Bytes{0x24, 0x15, 0x02, 0x35}},
        ChoiceCase{"FewBlocksFourSubbands", {0x21, 0xCA, 0x02, 0x35}, Bytes{0x21, 0x4A, 0x02, 0x35}},
        ChoiceCase{"BitpoolRangesIntersect", {0x21, 0x15, 0x10, 0x40}, Bytes{0x21, 0x15, 0x10, 0x35}},
        ChoiceCase{"MinimumBitpoolRaisedToTwo", {0x21, 0x15, 0x00, 0x20}, Bytes{0x21, 0x15, 0x02, 0x20}},
        ChoiceCase{"Only16kHz", {0x81, 0x15, 0x02, 0x35}, std::nullopt},
        ChoiceCase{"NoAllocationMethod", {0x21, 0x14, 0x02, 0x35}, std::nullopt},
        ChoiceCase{"BitpoolRangesApart", {0x21, 0x15, 0x36, 0x40}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct CheckCase {
  const char* name;
  Bytes config;
  // Zero means the configuration is acceptable.
  uint8_t error;
};

class SbcCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(SbcCheck, JudgesAConfigurationAgainstOwnCapability) {
  SbcInfo own = kTypical;
  own.frequencies = S::k44100;  // a sink that only does 44.1 kHz, joint stereo
  own.modes = S::kJointStereo;
  // The proposed configuration comes first and the own capability second, whereas
  // ChooseSbcConfiguration takes its own side first.
  EXPECT_EQ(GetParam().error, CheckSbcConfiguration(Sbc(GetParam().config), own));
}

// The invalid codes are for settings wrong in themselves, such as no bit or two bits where one is
// needed, and the not supported codes for well-formed settings outside the own capability.
// TwoFrequencies also contains the unsupported 48 kHz but is reported as invalid, so form is
// judged before support. MinimumAboveOurs exceeds the limit at both ends and is reported for the
// minimum, which is therefore checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SbcCheck,
    testing::Values(CheckCase{"Fine", {0x21, 0x15, 0x02, 0x35}, 0},
                    CheckCase{"TwoFrequencies", {0x31, 0x15, 0x02, 0x35}, error::kInvalidSamplingFrequency},
                    CheckCase{"UnsupportedFrequency", {0x11, 0x15, 0x02, 0x35}, error::kNotSupportedSamplingFrequency},
                    CheckCase{"NoMode", {0x20, 0x15, 0x02, 0x35}, error::kInvalidChannelMode},
                    CheckCase{"UnsupportedMode", {0x22, 0x15, 0x02, 0x35}, error::kNotSupportedChannelMode},
                    CheckCase{"TwoBlockLengths", {0x21, 0x35, 0x02, 0x35}, error::kInvalidBlockLength},
                    CheckCase{"BothSubbands", {0x21, 0x1D, 0x02, 0x35}, error::kInvalidSubbands},
                    CheckCase{"NoAllocation", {0x21, 0x14, 0x02, 0x35}, error::kInvalidAllocationMethod},
                    CheckCase{"MinimumBitpoolOne", {0x21, 0x15, 0x01, 0x35}, error::kInvalidMinimumBitpool},
                    CheckCase{"MinimumAboveOurs", {0x21, 0x15, 0x40, 0x40}, error::kNotSupportedMinimumBitpool},
                    CheckCase{"MaximumBelowMinimum", {0x21, 0x15, 0x20, 0x10}, error::kInvalidMaximumBitpool},
                    CheckCase{"MaximumAboveOurs", {0x21, 0x15, 0x02, 0x40}, error::kNotSupportedMaximumBitpool}),
    [](const auto& info) { return info.param.name; });

TEST(Capabilities, ParsesTheElementsAPeerCaresAbout) {
  const Bytes e = {0x01, 0x00,                                      // media transport
                   0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35,  // SBC
                   0x04, 0x02, 0x02, 0x00,                          // SCMS-T
                   0x08, 0x00};                                     // delay reporting
  const auto parsed = ParseCapabilities(e);
  EXPECT_FALSE(parsed.error);
  EXPECT_TRUE(parsed.caps.media_transport);
  ASSERT_TRUE(parsed.caps.codec);
  EXPECT_EQ(kCodecSbc, parsed.caps.codec->codec_type);
  // The codec element holds six octets, but info keeps only the last four; the media type and
  // codec type before them are not part of it.
  EXPECT_EQ((Bytes{0x3F, 0xF5, 0x02, 0x35}), parsed.caps.codec->info);
  EXPECT_TRUE(parsed.caps.has_cp(kCpScmsT));
  EXPECT_TRUE(parsed.caps.delay_reporting);
  // Rebuilding must give the same elements in the same order.
  EXPECT_EQ(e, BuildCapabilities(parsed.caps, true));
}

struct ElementCase {
  const char* name;
  Bytes elements;
  ElementError error;
  // Tells whether the codec must still be present in the result despite the error.
  bool codec_kept;
};

class ElementFaults : public testing::TestWithParam<ElementCase> {};

// A fault does not discard the result: the error is reported beside whatever capabilities could be
// read.
TEST_P(ElementFaults, NameTheCategoryAndError) {
  const auto parsed = ParseCapabilities(GetParam().elements);
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(GetParam().error.category, parsed.error->category);
  EXPECT_EQ(GetParam().error.code, parsed.error->code);
  EXPECT_EQ(GetParam().codec_kept, parsed.caps.codec.has_value());
}

// CodecRunsPastTheEnd announces six octets and has three, so the codec is lost. LoneTrailingOctet
// has a category with no length after it, but the codec was complete by then and is kept. The
// other rows have a length that fits the data but not the category, such as a media transport
// element with content.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementFaults,
    testing::Values(
        ElementCase{
            "CodecRunsPastTheEnd", {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F}, {0x07, error::kBadLength}, false},
        ElementCase{"LoneTrailingOctet",
                    {0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35, 0x04},
                    {0x04, error::kBadLength},
                    true},
        ElementCase{"TransportWithContent", {0x01, 0x02, 0xAA, 0xBB}, {0x01, error::kBadMediaTransportFormat}, false},
        ElementCase{"ShortContentProtection", {0x04, 0x01, 0x02}, {0x04, error::kBadCpFormat}, false},
        ElementCase{"RecoveryOfTwo", {0x03, 0x02, 0x01, 0x01}, {0x03, error::kBadRecoveryFormat}, false},
        ElementCase{"CodecWithoutType", {0x07, 0x01, 0x00}, {0x07, error::kBadPayloadFormat}, false},
        // An unknown category is reported, and the walk still reads what follows it.
        ElementCase{"UnknownCategory",
                    {0x09, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35},
                    {0x09, error::kBadServCategory},
                    true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim::avdtp
