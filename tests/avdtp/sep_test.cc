/*
 * Exercises the stream end point (SEP) handling of an AVDTP context: the capabilities its own SEPs
 * answer with, the parsing of a peer's capability elements, the choice of a remote SEP, and the
 * building and checking of Set Configuration parameters. The tests share a fixture whose context
 * holds the source SEP, SEID 1, in slot 0 and the sink SEP, SEID 2, in slot 1, each role with its
 * own content protection switch. Expected messages are spelled out as raw octets, so a change of
 * layout shows up as a byte difference.
 */
#include "driver/avdtp/avdtp_sep.h"

#include <gtest/gtest.h>

#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "tests/support/avdtp_fixture.h"

namespace {

class SepTest : public AvdtpFixture {
 protected:
  void SetUp() override {
    AvdtpFixture::SetUp();
    InitLocalSeps();
    // The context keeps pointers to the role objects, so a test can change
    // ContentProtectionEnabled on source_ or sink_ after SetUp and the next answer follows it.
    context_->SourceA2dp = &source_;
    context_->SinkA2dp = &sink_;
  }

  // The SEID must belong to a local SEP, since the lookup result is passed on unchecked. The
  // octets are copied out because a later answer may rewrite the same buffer, as the frequency
  // octet test shows.
  Bytes Answer(UCHAR seid) {
    USHORT length = 0;
    const UCHAR* caps = AvdtpGetCapabilitiesAnswer(context_.get(), AvdtpFindLocalSep(context_.get(), seid), &length);
    return Bytes(caps, caps + length);
  }

  // Every entry is an audio sink, so a search for a source must fail. An empty codec element
  // leaves CodecElement as the allocation returned it; otherwise the copy is exactly as long as
  // the element, with no spare octets behind it.
  void AddRemoteSeps(std::vector<std::pair<UCHAR, Bytes>> seps) {  // SEID, codec element
    context_->RemoteSeps = static_cast<AvdtpRemoteSep*>(CVN_ALLOC(sizeof(AvdtpRemoteSep) * seps.size()));
    context_->RemoteSepCount = static_cast<UCHAR>(seps.size());
    for (size_t i = 0; i < seps.size(); ++i) {
      AvdtpRemoteSep& r = context_->RemoteSeps[i];
      r.Seid = seps[i].first;
      r.Tsep = AVDTP_TSEP_SINK;
      r.MediaType = AVDTP_MEDIA_TYPE_AUDIO;
      if (!seps[i].second.empty()) {
        r.CodecElement = static_cast<PUCHAR>(CVN_ALLOC(seps[i].second.size()));
        std::copy(seps[i].second.begin(), seps[i].second.end(), r.CodecElement);
      }
    }
  }
};

// The stored capabilities are the full 14 octets, including the content protection element 04 02
// 02 00. Answers may leave that element off, which makes them 10 octets long.
TEST_F(SepTest, LocalSepsAdvertiseTheirCapabilities) {
  const AvdtpLocalSep& source = context_->LocalSeps[0];
  const AvdtpLocalSep& sink = context_->LocalSeps[1];
  EXPECT_EQ(1, source.Seid);
  EXPECT_EQ(AVDTP_TSEP_SOURCE, source.Tsep);
  EXPECT_EQ(2, sink.Seid);
  EXPECT_EQ(AVDTP_TSEP_SINK, sink.Tsep);
  EXPECT_EQ(AVDTP_STATE_IDLE, source.StreamState);
  EXPECT_EQ(nullptr, source.Configuration);
  EXPECT_EQ((Bytes{0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}),
            Bytes(source.Capabilities, source.Capabilities + source.CapabilitiesLength));
  EXPECT_EQ((Bytes{0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}),
            Bytes(sink.Capabilities, sink.Capabilities + sink.CapabilitiesLength));
}

// The second allocation fails, and both slots must still end up null, so a buffer obtained before
// the failure may not stay behind in the context.
TEST_F(SepTest, InitLeavesNothingWhenABufferCannotBeHad) {
  AvdtpContext other{};
  platform::pool::FaultScope faults;
  platform::pool::fail_nth(2);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, AvdtpLocalSepInit(&other));
  EXPECT_EQ(nullptr, other.LocalSeps[0].Capabilities);
  EXPECT_EQ(nullptr, other.LocalSeps[1].Capabilities);
}

// 0x42 has bit 6 set; its low six bits are 2, which finds the sink. Lowering LocalSepCount to 1
// hides SEID 2 although its slot is still filled in.
TEST_F(SepTest, FindLocalSepUsesTheSixBitSeidAndTheCount) {
  EXPECT_EQ(&context_->LocalSeps[1], AvdtpFindLocalSep(context_.get(), 0x42));
  EXPECT_EQ(nullptr, AvdtpFindLocalSep(context_.get(), 3));
  context_->LocalSepCount = 1;
  EXPECT_EQ(nullptr, AvdtpFindLocalSep(context_.get(), 2));
}

struct AnswerCase {
  UCHAR seid;
  bool prefer48;
  bool source_cp;
  bool sink_cp;
  Bytes answer;
};

class GetCapabilitiesAnswer : public SepTest, public testing::WithParamInterface<AnswerCase> {};

// Each role looks only at its own flag: SEID 1 with just the sink's flag set answers without the
// content protection element, and so does SEID 2 with just the source's. Prefer48kHz turns the
// source's octet 6 from 0x2F into 0x1F, while the sink keeps 0x3F.
TEST_P(GetCapabilitiesAnswer, FollowsSettingsOfTheRole) {
  const AnswerCase& c = GetParam();
  if (c.prefer48) platform::registry::set_setting(u"Prefer48kHz", 1);
  source_.ContentProtectionEnabled = c.source_cp;
  sink_.ContentProtectionEnabled = c.sink_cp;
  EXPECT_EQ(c.answer, Answer(c.seid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetCapabilitiesAnswer,
    testing::Values(
        AnswerCase{1, true, false, true, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x1F, 0xF5, 0x02, 0x35}},
        AnswerCase{1, false, false, false, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xF5, 0x02, 0x35}},
        AnswerCase{1, false, true, false,
                   {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}},
        AnswerCase{2, true, false, true,
                   {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}},
        AnswerCase{2, false, true, false, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35}}),
    [](const testing::TestParamInfo<AnswerCase>& info) {
      // GoogleTest needs a unique name for each case, so the name is built from all the inputs;
      // the first case becomes seid1_48k_snkcp.
      const AnswerCase& c = info.param;
      return "seid" + std::to_string(c.seid) + (c.prefer48 ? "_48k" : "_44k") + (c.source_cp ? "_srccp" : "") +
             (c.sink_cp ? "_snkcp" : "");
    });

// Going from 1 back to 0 shows that the octet is set both ways, not just changed once when the
// preference is on.
TEST_F(SepTest, SourceFrequencyOctetIsRewrittenAtEachAnswer) {
  platform::registry::set_setting(u"Prefer48kHz", 1);
  EXPECT_EQ(0x1F, Answer(1)[6]);
  platform::registry::set_setting(u"Prefer48kHz", 0);
  EXPECT_EQ(0x2F, Answer(1)[6]);
}

struct WalkCase {
  const char* name;
  bool cp_enabled;
  Bytes elements;
  Bytes codec;  // empty: the slot keeps its previous buffer
  UCHAR scms_t;
};

class ElementWalk : public SepTest, public testing::WithParamInterface<WalkCase> {};

TEST_P(ElementWalk, KeepsTheCodecElementAndTheScmsTFlag) {
  const WalkCase& c = GetParam();
  sink_.ContentProtectionEnabled = c.cp_enabled;
  const Bytes previous = {0x07, 0x02, 0xEE, 0xEE};
  // The slot needs a buffer from CVN_ALLOC because the walk may replace it with its own copy;
  // whichever buffer is there afterwards is freed at the end.
  auto* slot = static_cast<PUCHAR>(CVN_ALLOC(previous.size()));
  std::copy(previous.begin(), previous.end(), slot);
  // No case expects 0xFF, so the walk has to write the flag even when the input is too short to
  // hold an element.
  UCHAR scms_t = 0xFF;
  AvdtpParseCapabilityElement(context_.get(), c.elements.data(), static_cast<ULONG>(c.elements.size()), &slot,
                              &scms_t);
  const Bytes& expected = c.codec.empty() ? previous : c.codec;
  EXPECT_EQ(expected, Bytes(slot, slot + expected.size()));
  EXPECT_EQ(c.scms_t, scms_t);
  CVN_FREE(slot);
}

// Category 0x07, length 6, then six octets, of which the one at offset 3 names the codec. The
// whole element is 8 octets, which the lengths 12 and 16 below build on.
const Bytes kSbcCodec = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The flag needs an element of length 2 whose type octets are 02 00. In codec_runs_past_the_end
// the element claims 6 octets but 3 follow, so the slot is untouched; a truncated element ends the
// walk without undoing what came before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementWalk,
    testing::Values(
        WalkCase{"codec_and_scms_t", true, Join({{0x01, 0x00}, kSbcCodec, {0x04, 0x02, 0x02, 0x00}}), kSbcCodec, 1},
        WalkCase{"scms_t_needs_an_enabled_role", false, Join({kSbcCodec, {0x04, 0x02, 0x02, 0x00}}), kSbcCodec, 0},
        WalkCase{"cp_element_of_length_4", true, Join({kSbcCodec, {0x04, 0x04, 0x02, 0x00, 0x00, 0x00}}), kSbcCodec,
                 0},
        WalkCase{"other_cp_type", true, Join({kSbcCodec, {0x04, 0x02, 0x01, 0x00}}), kSbcCodec, 0},
        WalkCase{"codec_runs_past_the_end", true, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21}, {}, 0},
        WalkCase{"elements_before_a_truncated_one_count", true,
                 Join({kSbcCodec, {0x04, 0x02, 0x02, 0x00}, {0x05, 0x09, 0x00}}), kSbcCodec, 1},
        WalkCase{"unknown_categories_skipped", true, Join({{0x00, 0x01, 0xAA, 0x09, 0x00}, kSbcCodec}), kSbcCodec, 0},
        WalkCase{"last_codec_element_wins", true, Join({{0x07, 0x02, 0x00, 0xFF}, kSbcCodec}), kSbcCodec, 0},
        WalkCase{"no_codec_element", true, {0x01, 0x00, 0x04, 0x02, 0x02, 0x00}, {}, 1},
        WalkCase{"shorter_than_one_element", true, {0x07}, {}, 0}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The first copy succeeds, yet the slot must end as null as it began: a failure on a later element
// may not leave the earlier copy in it.
TEST_F(SepTest, WalkKeepsThePreviousBufferWhenTheCopyCannotBeHad) {
  PUCHAR slot = nullptr;
  UCHAR scms_t = 0;
  platform::pool::FaultScope faults;
  platform::pool::fail_nth(2);  // the second codec element's copy
  const Bytes elements = Join({kSbcCodec, kSbcCodec});
  AvdtpParseCapabilityElement(context_.get(), elements.data(), static_cast<ULONG>(elements.size()), &slot, &scms_t);
  EXPECT_EQ(nullptr, slot);
}

TEST_F(SepTest, FindRemoteSepSkipsOtherCodecsAndSepsWithoutCodec) {
  // SEID 5 names codec 0xFF at offset 3 and SEID 6 has no codec element, so the search has to go
  // on to the third entry.
  AddRemoteSeps({{5, {0x07, 0x06, 0x00, 0xFF, 0, 0, 0, 0}}, {6, {}}, {7, kSbcCodec}});
  AvdtpRemoteSep* found = nullptr;
  ASSERT_TRUE(AvdtpFindRemoteSep(context_.get(), AVDTP_TSEP_SINK, AVDTP_MEDIA_TYPE_AUDIO, AVDTP_CODEC_SBC, &found));
  EXPECT_EQ(7, found->Seid);
  EXPECT_EQ(found, context_->ChosenRemoteSep);
  EXPECT_EQ(7, context_->RemoteSeid);

  // A failed search also clears the earlier choice, so SEID 7 cannot linger in the context.
  EXPECT_FALSE(AvdtpFindRemoteSep(context_.get(), AVDTP_TSEP_SOURCE, AVDTP_MEDIA_TYPE_AUDIO, AVDTP_CODEC_SBC, &found));
  EXPECT_EQ(nullptr, context_->ChosenRemoteSep);
  EXPECT_EQ(0, context_->RemoteSeid);
}

// With length 1 the element ends after offset 2, and the codec type would be at offset 3, beyond
// the three octets allocated.
TEST_F(SepTest, FindRemoteSepIgnoresACodecElementTooShortToNameACodec) {
  AddRemoteSeps({{5, {0x07, 0x01, 0x00}}});
  AvdtpRemoteSep* found = nullptr;
  EXPECT_FALSE(AvdtpFindRemoteSep(context_.get(), AVDTP_TSEP_SINK, AVDTP_MEDIA_TYPE_AUDIO, AVDTP_CODEC_SBC, &found));
}

TEST_F(SepTest, SetConfigurationParameters) {
  AddRemoteSeps({{3, kSbcCodec}});
  AvdtpLocalSep& source = context_->LocalSeps[0];
  UCHAR params[AVDTP_SET_CONFIGURATION_MAX];
  // Without a local configuration there is nothing to send, which is reported as length 0.
  EXPECT_EQ(0u, AvdtpBuildSetConfiguration(context_.get(), &context_->RemoteSeps[0], &source, false, params));
  source.Configuration = static_cast<PUCHAR>(CVN_ALLOC(AVDTP_SBC_CONFIG_LENGTH));
  std::copy(kSbcCodec.begin(), kSbcCodec.end(), source.Configuration);

  // SEIDs sit in the upper six bits: remote 3 becomes 0x0C and local 1 becomes 0x04. Two SEID
  // octets, two for media transport and 8 of codec make 12; content protection adds 4.
  ASSERT_EQ(12u, AvdtpBuildSetConfiguration(context_.get(), &context_->RemoteSeps[0], &source, false, params));
  EXPECT_EQ(Join({{0x0C, 0x04, 0x01, 0x00}, kSbcCodec}), Bytes(params, params + 12));
  EXPECT_EQ(3, context_->RemoteSeid);
  ASSERT_EQ(16u, AvdtpBuildSetConfiguration(context_.get(), &context_->RemoteSeps[0], &source, true, params));
  EXPECT_EQ(Join({{0x0C, 0x04, 0x01, 0x00}, kSbcCodec, {0x04, 0x02, 0x02, 0x00}}), Bytes(params, params + 16));
}

struct CheckCase {
  const char* name;
  Bytes parameters;
  ULONG sink_state;
  bool sink_role;
  UCHAR error;
};

class SetConfigurationCheck : public SepTest, public testing::WithParamInterface<CheckCase> {};

// The SEP is handed back only on acceptance; after any error the pointer must still be null.
TEST_P(SetConfigurationCheck, RejectsInTheDefinedOrder) {
  const CheckCase& c = GetParam();
  context_->LocalSeps[1].StreamState = c.sink_state;
  if (!c.sink_role) context_->SinkA2dp = nullptr;
  AvdtpLocalSep* sep = nullptr;
  EXPECT_EQ(c.error, AvdtpCheckSetConfiguration(context_.get(), c.parameters.data(),
                                                static_cast<ULONG>(c.parameters.size()), &sep));
  EXPECT_EQ(c.error == 0 ? &context_->LocalSeps[1] : nullptr, sep);
}

// The first octet 0x08 is SEID 2 shifted left by two, the sink whose state each case sets; 0x0C is
// SEID 3, which does not exist. In state_checked_before_transport both the state and the transport
// length are wrong, and 0x13 rather than 0x23 shows which check comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetConfigurationCheck,
    testing::Values(
        CheckCase{"accepted", Join({{0x08, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_IDLE, true, 0},
        CheckCase{"no_media_transport_first_is_fine", Join({{0x08, 0x04}, kSbcCodec}), AVDTP_STATE_IDLE, true, 0},
        CheckCase{"unknown_seid", Join({{0x0C, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_IDLE, true, 0x12},
        CheckCase{"configured", Join({{0x08, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_CONFIGURED, true, 0x13},
        CheckCase{"streaming", Join({{0x08, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_STREAMING, true, 0x13},
        CheckCase{"closing_is_not_in_use", Join({{0x08, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_CLOSING, true,
                  0},
        CheckCase{"media_transport_with_length", Join({{0x08, 0x04, 0x01, 0x02, 0x00, 0x00}, kSbcCodec}),
                  AVDTP_STATE_IDLE, true, 0x23},
        CheckCase{"state_checked_before_transport", Join({{0x08, 0x04, 0x01, 0x02, 0x00, 0x00}}),
                  AVDTP_STATE_OPEN, true, 0x13},
        CheckCase{"no_role_context", Join({{0x08, 0x04, 0x01, 0x00}, kSbcCodec}), AVDTP_STATE_IDLE, false, 0x13},
        CheckCase{"no_int_seid", {0x08}, AVDTP_STATE_IDLE, true, 0x11}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
