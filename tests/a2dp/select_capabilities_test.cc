// One SBC configuration from a remote capability.
#include <gtest/gtest.h>

#include "driver/a2dp/a2dp_codec.h"
#include "platform/kernel/trace.h"
#include "tests/a2dp/codec_fixture.h"

namespace {

using SelectTest = CodecFixture;

enum class Role { kSource, kSink };

// Only the four octets that carry the choice are listed; the test adds the fixed headers. In
// handle the order is frequency, mode, blocks, subbands, allocation, bitpool.
struct ChoiceCase {
  const char* name;
  Role role;
  bool prefer48;
  UCHAR context_max;
  Bytes offered;  // SBC octets: frequency/mode, blocks/subbands/allocation, min, max
  Bytes chosen;   // the same four octets of the configuration
  SbcCodes handle;
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class Choice : public SelectTest, public testing::WithParamInterface<ChoiceCase> {};

// Each field keeps one offered bit: the mode preference runs joint, stereo, dual, mono, and the
// longest block count wins. Offered 0xC9 holds 4 and 8 blocks, four subbands and loudness;
// dropping 4 blocks leaves 0x49. The same choice must appear in the returned octets, the codec
// handle and the context's bitpool range.
TEST_P(Choice, TakesThePreferredValueOfEachField) {
  const ChoiceCase& c = GetParam();
  if (c.prefer48) platform::registry::set_setting(u"Prefer48kHz", 1);
  A2dpContext& role = c.role == Role::kSource ? source_ : sink_;
  role.MaxBitpool = c.context_max;
  auto chosen = Select(&role, SbcElement(c.offered[0], c.offered[1], c.offered[2], c.offered[3]));
  ASSERT_TRUE(chosen.has_value());
  // Two octets of Media Transport, then the Media Codec header: category 7, length 6, audio, SBC.
  // The row's four octets complete the ten.
  Bytes expected = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00};
  expected.insert(expected.end(), c.chosen.begin(), c.chosen.end());
  EXPECT_EQ(expected, *chosen);
  EXPECT_EQ(c.handle, CodesOf(c.role == Role::kSource ? SourceHandle() : SinkHandle()));
  // The remote minimum is raised to at least 2. The maximum is the smaller of the context's and
  // the remote's, but not below that minimum: a context at 36 ends at 36 with a remote of 2 to 53,
  // and at 40 with a remote of 40 to 53. Both ends are written back, so the new maximum bounds the
  // next choice.
  EXPECT_EQ(c.chosen[2], role.MinBitpool);
  EXPECT_EQ(c.chosen[3], role.MaxBitpool);
}

constexpr Role kSource = Role::kSource;
// The sink decodes any sampling frequency; the source encodes the render
// endpoint's PCM, 44.1 kHz (48 kHz with Prefer48kHz), and takes nothing else.
constexpr Role kSink = Role::kSink;

// Handle codes: frequency 0 16k, 1 32k, 2 44.1k, 3 48k; mode 0 mono, 1 dual,
// 2 stereo, 3 joint; blocks 0..3 = 4..16; subbands 0 four, 1 eight;
// allocation 0 loudness, 1 SNR.
INSTANTIATE_TEST_SUITE_P(
    Fields, Choice,
    testing::Values(
        ChoiceCase{"Offers44And48Takes44", kSource, false, 53, {0x3F, 0xFF, 2, 53}, {0x21, 0x15, 2, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"Prefer48kHzTakes48", kSource, true, 53, {0x3F, 0xFF, 2, 53}, {0x11, 0x15, 2, 53},
                   {3, 3, 3, 1, 0, 53}},
        ChoiceCase{"SinkPrefer48kHzWithout48Takes44", kSink, true, 53, {0x6F, 0xFF, 2, 53}, {0x21, 0x15, 2, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"SinkOnly48Offered", kSink, false, 53, {0x1F, 0xFF, 2, 53}, {0x11, 0x15, 2, 53},
                   {3, 3, 3, 1, 0, 53}},
        ChoiceCase{"SinkOffers32And16Takes32", kSink, false, 53, {0xCF, 0xFF, 2, 53}, {0x41, 0x15, 2, 53},
                   {1, 3, 3, 1, 0, 53}},
        ChoiceCase{"SinkOnly16Offered", kSink, false, 53, {0x8F, 0xFF, 2, 53}, {0x81, 0x15, 2, 53},
                   {0, 3, 3, 1, 0, 53}},
        ChoiceCase{"StereoBeforeDual", kSource, false, 53, {0x26, 0xFF, 2, 53}, {0x22, 0x15, 2, 53},
                   {2, 2, 3, 1, 0, 53}},
        ChoiceCase{"DualAndMonoTakesDual", kSource, false, 53, {0x2C, 0xFF, 2, 53}, {0x24, 0x15, 2, 53},
                   {2, 1, 3, 1, 0, 53}},
        ChoiceCase{"MonoOnly", kSource, false, 53, {0x28, 0xFF, 2, 53}, {0x28, 0x15, 2, 53}, {2, 0, 3, 1, 0, 53}},
        ChoiceCase{"Blocks4And8FourSubbands", kSource, false, 53, {0x21, 0xC9, 2, 53}, {0x21, 0x49, 2, 53},
                   {2, 3, 1, 0, 0, 53}},
        ChoiceCase{"Blocks12And4", kSource, false, 53, {0x21, 0xA5, 2, 53}, {0x21, 0x25, 2, 53}, {2, 3, 2, 1, 0, 53}},
        ChoiceCase{"SnrOnly", kSource, false, 53, {0x21, 0x16, 2, 53}, {0x21, 0x16, 2, 53}, {2, 3, 3, 1, 1, 53}},
        ChoiceCase{"RemoteMinZeroRaisedTo2", kSource, false, 53, {0x21, 0x15, 0, 53}, {0x21, 0x15, 2, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"RemoteMinOneRaisedTo2", kSource, false, 53, {0x21, 0x15, 1, 53}, {0x21, 0x15, 2, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"RemoteMinKept", kSource, false, 53, {0x21, 0x15, 10, 53}, {0x21, 0x15, 10, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"ContextMaxCapsRemoteMax", kSource, false, 36, {0x21, 0x15, 2, 53}, {0x21, 0x15, 2, 36},
                   {2, 3, 3, 1, 0, 36}},
        ChoiceCase{"RemoteMaxBelowContextMax", kSource, false, 53, {0x21, 0x15, 2, 32}, {0x21, 0x15, 2, 32},
                   {2, 3, 3, 1, 0, 32}},
        ChoiceCase{"SingleBitpoolAtTheMaximum", kSource, false, 36, {0x21, 0x15, 36, 53}, {0x21, 0x15, 36, 36},
                   {2, 3, 3, 1, 0, 36}},
        // A remote that cannot go as low as the context's maximum runs at its own minimum.
        ChoiceCase{"RemoteMinAboveContextMaxIsTheMaximum", kSource, false, 36, {0x21, 0x15, 40, 53},
                   {0x21, 0x15, 40, 40}, {2, 3, 3, 1, 0, 40}},
        ChoiceCase{"SinkRemoteMinAboveContextMax", kSink, false, 36, {0x21, 0x15, 40, 53}, {0x21, 0x15, 40, 40},
                   {2, 3, 3, 1, 0, 40}},
        ChoiceCase{"RemoteMinOf53", kSource, false, 20, {0x21, 0x15, 53, 53}, {0x21, 0x15, 53, 53},
                   {2, 3, 3, 1, 0, 53}},
        ChoiceCase{"RemoteMinAboveContextMaxRemoteMaxAbove53", kSource, false, 36, {0x21, 0x15, 45, 64},
                   {0x21, 0x15, 45, 45}, {2, 3, 3, 1, 0, 45}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  UCHAR context_max;
  Bytes element;      // the whole Media Codec element, category octet first
  // Matching the message shows that the element failed at the intended check and not at an earlier
  // one.
  const char* trace;  // what the failure's trace names
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class Reject : public SelectTest, public testing::WithParamInterface<RejectCase> {};

// A rejection must be all or nothing: context and handle are compared with their values from
// before the call, so a field written ahead of a later failing check is caught.
TEST_P(Reject, FailsAndChangesNothing) {
  const RejectCase& c = GetParam();
  source_.MaxBitpool = c.context_max;
  // The seeds 7, 16 kHz and 9 differ from what these elements would select, which makes a partial
  // write visible.
  source_.MinBitpool = 7;
  SourceHandle().frequency = SBC_FREQ_16000;
  SourceHandle().bitpool = 9;
  // Taken after the seeding, or the comparison would be against the fixture's values.
  const SbcCodes before = CodesOf(SourceHandle());
  platform::trace::Capture capture;
  EXPECT_FALSE(Select(c.element).has_value());
  EXPECT_TRUE(capture.contains(c.trace)) << c.trace;
  EXPECT_EQ(before, CodesOf(SourceHandle()));
  EXPECT_EQ(7, source_.MinBitpool);
  EXPECT_EQ(c.context_max, source_.MaxBitpool);
}

// An empty field shows as offered bits 0x00: 0x20 has no mode bit, and 0xF3 has neither subband
// bit. With context maximum 36, a remote minimum of 40 is acceptable as such, but not with a
// remote maximum of 30. A range of 0 to 1 fails because the minimum rises to 2. The two codec
// messages differ: a wrong category or length "holds no SBC", while a well-formed element of type
// 0xFF "is not SBC".
INSTANTIATE_TEST_SUITE_P(
    Elements, Reject,
    testing::Values(
        RejectCase{"NoFrequency", 53, SbcElement(0x0F, 0xFF, 2, 53), "sampling frequency in offered bits 0x00"},
        RejectCase{"NoChannelMode", 53, SbcElement(0x20, 0xFF, 2, 53), "channel mode in offered bits 0x00"},
        RejectCase{"NoBlockLength", 53, SbcElement(0x21, 0x0F, 2, 53), "block length in offered bits 0x00"},
        RejectCase{"NoSubbands", 53, SbcElement(0x21, 0xF3, 2, 53), "subbands in offered bits 0x00"},
        // No bitpool both sides can use: above the 53 the PC codes, or an empty remote range.
        RejectCase{"RemoteMinAbove53", 36, SbcElement(0x21, 0x15, 54, 60), "no usable bitpool"},
        RejectCase{"RemoteMinAboveRemoteMax", 53, SbcElement(0x21, 0x15, 40, 30), "no usable bitpool"},
        RejectCase{"RemoteMinAboveBothMaxima", 36, SbcElement(0x21, 0x15, 40, 30), "no usable bitpool"},
        // The source encodes the render endpoint's 44.1 kHz PCM.
        RejectCase{"SourceOffered48kHzOnly", 53, SbcElement(0x1F, 0xFF, 2, 53), "render endpoint runs at 44.1 kHz"},
        RejectCase{"SourceOffered32And16kHz", 53, SbcElement(0xCF, 0xFF, 2, 53), "render endpoint runs at 44.1 kHz"},
        RejectCase{"RemoteMaxBelowFloor", 53, SbcElement(0x21, 0x15, 0, 1), "no usable bitpool"},
        RejectCase{"CodecInfoOfFiveOctets", 53, {0x07, 0x05, 0x00, 0x00, 0x21, 0x15, 0x02}, "holds no SBC"},
        RejectCase{"CodecInfoOfTwoOctets", 53, {0x07, 0x02, 0x00, 0x00}, "holds no SBC"},
        RejectCase{"EmptyElement", 53, {0x07, 0x00}, "holds no SBC"},
        RejectCase{"NotAMediaCodecElement", 53, {0x04, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}, "holds no SBC"},
        RejectCase{"AnotherCodec", 53, {0x07, 0x06, 0x00, 0xFF, 0x21, 0x15, 0x02, 0x35}, "is not SBC"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// 0x2F offers 44.1 kHz as its only frequency. A sink with the same setting falls back to it, but
// the source must match the endpoint and refuses.
TEST_F(SelectTest, SourceWithPrefer48kHzTakesNothingBut48) {
  platform::registry::set_setting(u"Prefer48kHz", 1);
  platform::trace::Capture capture;
  EXPECT_FALSE(Select(SbcElement(0x2F, 0xFF, 2, 53)).has_value());
  EXPECT_TRUE(capture.contains("render endpoint runs at 48 kHz"));
}

// Fixes the layout that other tests index into: the transport value at 0 and 1, the codec element
// from 2, so 7 is the blocks octet, 8 the minimum and 9 the maximum. A 16-bit 1 stored low octet
// first reads as category 1 with length 0.
TEST_F(SelectTest, ConfigurationIsTheTransportValueThenTheCodecElement) {
  // The PC's own sink capabilities offered back, with the default maximum 36.
  auto chosen = Select({0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ((Bytes{0x01, 0x00,  // 16-bit value 1 (Media Transport, length 0)
                   0x07, 0x06,  // Media Codec, length 6
                   0x00,        // audio
                   0x00,        // SBC
                   0x21,        // 44.1 kHz, joint stereo
                   0x15,        // 16 blocks, eight subbands, loudness
                   0x02,        // minimum bitpool
                   0x24}),      // maximum bitpool 36
            *chosen);
}

// The first choice writes 32 back into the context, so the later offer of 53 gives min(32, 53) =
// 32. A remote minimum above the stored maximum can still raise it, as the row that goes from 36
// to 40 shows.
TEST_F(SelectTest, MaximumOnlyFallsOverTheLifeOfTheContext) {
  source_.MaxBitpool = 53;
  ASSERT_TRUE(Select(SbcElement(0x21, 0x15, 2, 32)).has_value());
  auto later = Select(SbcElement(0x21, 0x15, 2, 53));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(32, (*later)[9]);
  EXPECT_EQ(32, source_.MaxBitpool);
  EXPECT_EQ(32, SourceHandle().bitpool);
}

// Allocation is the one bit field whose absence does not reject the element. 0x14 means 16 blocks
// and eight subbands with both allocation bits clear; it passes into the configuration as is, and
// the handle keeps SNR from the first Select.
TEST_F(SelectTest, WithoutAllocationBitTheHandleKeepsItsAllocation) {
  ASSERT_TRUE(Select(SbcElement(0x21, 0x16, 2, 53)).has_value());  // SNR only
  auto chosen = Select(SbcElement(0x21, 0x14, 2, 53));             // no allocation bit
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(0x14, (*chosen)[7]);
  EXPECT_EQ(SBC_AM_SNR, SourceHandle().allocation);
}

// The remote maximum of 32 would lower the context from 36, so seeing 36 and the old handle shows
// that a failed allocation commits nothing.
TEST_F(SelectTest, NoBufferForTheConfigurationChangesNothing) {
  const SbcCodes before = CodesOf(SourceHandle());
  platform::pool::FaultScope faults;
  platform::pool::fail_nth(1);
  EXPECT_FALSE(Select(SbcElement(0x21, 0x15, 2, 32)).has_value());
  EXPECT_EQ(before, CodesOf(SourceHandle()));
  EXPECT_EQ(36, source_.MaxBitpool);
}

struct MaxBitpoolCase {
  std::optional<ULONG> setting;
  UCHAR configured_max;  // for a remote offering up to 53
};

class MaxBitpoolSetting : public SelectTest, public testing::WithParamInterface<MaxBitpoolCase> {};

TEST_P(MaxBitpoolSetting, BoundsTheFirstConfiguration) {
  if (GetParam().setting) platform::registry::set_setting(u"MaxBitpool", *GetParam().setting);
  // The maximum is taken from the registry when a context is initialised, so this has to run again
  // after the setting is stored.
  A2dpContextInitFields(&source_, source_codec_.get(), false);
  auto chosen = Select(SbcElement(0x21, 0x15, 2, 53));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(GetParam().configured_max, (*chosen)[9]);
}

// Settings are clamped to 20..53, so 10 becomes 20. The 60 row cannot tell that clamp from the
// remote's own limit of 53; settings_test.cc checks the clamp by itself.
INSTANTIATE_TEST_SUITE_P(Values, MaxBitpoolSetting,
                         testing::Values(MaxBitpoolCase{std::nullopt, 36}, MaxBitpoolCase{60, 53},
                                         MaxBitpoolCase{10, 20}, MaxBitpoolCase{44, 44}),
                         [](const testing::TestParamInfo<MaxBitpoolCase>& info) {
                           return info.param.setting ? std::to_string(*info.param.setting) : std::string("absent");
                         });

// The two settings have different values, so a context that read the other role's setting would
// fail. 1 enables protection and 2 does not.
TEST_F(SelectTest, NewContextTakesTheContentProtectionSettingOfItsRole) {
  platform::registry::set_setting(u"CpEnabled", 1);
  platform::registry::set_setting(u"SinkCpEnabled", 2);
  A2dpContextInitFields(&source_, source_codec_.get(), false);
  A2dpContextInitFields(&sink_, sink_codec_.get(), true);
  EXPECT_TRUE(A2dpIsContentProtectionEnabled(&source_));
  EXPECT_FALSE(A2dpIsContentProtectionEnabled(&sink_));
  EXPECT_EQ(A2DP_STATE_IDLE, source_.State.load());
  // Enabled and active are separate: initialisation leaves the active flag false even with the
  // setting on, and the setter turns it on.
  EXPECT_FALSE(source_.ContentProtectionActive);
  A2dpSetContentProtectionActive(&source_, true);
  EXPECT_TRUE(source_.ContentProtectionActive);
}

}  // namespace
