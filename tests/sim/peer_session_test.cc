// Two peers back to back, each driving the stream in turn, up to streaming and back.
#include <gtest/gtest.h>

#include "tests/sim/peer_wire.h"

namespace sim::avdtp::testing {
namespace {

constexpr int kPhone = 0;
constexpr int kHeadset = 1;

// The phone is peer 0 and drives. gtest builds a new fixture for each test, so clock, capture and
// labels start afresh.
class PhoneToHeadset : public ::testing::Test {
 protected:
  PhoneToHeadset() : wire_(PhoneProfile(), HeadsetProfile()) {}
  Peer& phone() { return wire_.peer(kPhone); }
  Peer& headset() { return wire_.peer(kHeadset); }
  Wire wire_;
};

// A single start() carries the phone through all five commands; the test then compares what each
// end believes about the stream.
TEST_F(PhoneToHeadset, PhoneDrivesTheStreamToStreaming) {
  phone().start();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kStreaming, phone().stream_state());
  EXPECT_EQ(StreamState::kStreaming, headset().stream_state());
  EXPECT_TRUE(wire_.open(Channel::kMedia));
  EXPECT_EQ(1, phone().local_seid());
  EXPECT_EQ(1, phone().remote_seid());
  EXPECT_EQ(1, headset().remote_seid());
  // Two missing configurations would compare equal, so the phone's must be known to exist before
  // the comparison below means anything.
  ASSERT_TRUE(phone().configuration());
  EXPECT_EQ(phone().configuration(), headset().configuration());
  EXPECT_EQ("44100 Hz joint stereo, 16 blocks, 8 subbands, loudness, bitpool 2..53",
            headset().configuration()->Describe());
  EXPECT_FALSE(headset().content_protection());  // the phone offers no SCMS-T
}

// Packet i from the headset answers packet i from the phone. This works because nothing is
// fragmented here and the phone sends no answers of its own.
TEST_F(PhoneToHeadset, KeyMessagesCarryTheExactBytes) {
  phone().start();
  wire_.clock.RunAll();
  const std::vector<Bytes> from_phone = wire_.SignallingFrom(kPhone);
  const std::vector<Bytes> from_headset = wire_.SignallingFrom(kHeadset);
  ASSERT_GE(from_phone.size(), 5u);
  ASSERT_GE(from_headset.size(), 5u);
  // The first octet is the label shifted left by four, the packet type shifted left by two and the
  // message type: 0 for a command, 2 for an accept, 3 for a reject. Label 1 with an accept gives
  // 0x12.
  EXPECT_EQ((Bytes{0x00, 0x01}), from_phone[0]);  // label 0, single, command; DISCOVER
  EXPECT_EQ((Bytes{0x02, 0x01,                    // label 0, accept; DISCOVER
                   0x04,                          // SEID 1, not in use
                   0x08}),                        // audio, sink
            from_headset[0]);
  EXPECT_EQ((Bytes{0x10, 0x02, 0x04}), from_phone[1]);  // label 1, GET_CAPABILITIES, ACP SEID 1
  // After the header come elements of category, length and content. The codec's 6 octets are two
  // for media and codec type and four of SBC information, in which several bits per field may be
  // set, as the headset lists all it supports.
  EXPECT_EQ((Bytes{0x12, 0x02,                          // label 1, accept
                   0x01, 0x00,                          // media transport
                   0x07, 0x06, 0x00, 0x00,              // media codec: audio, SBC
                   0x3F,                                // 44.1 and 48 kHz, every mode
                   0xFF,                                // every block length, 4 and 8 subbands, both
                   0x02, 0x35,                          // bitpool 2..53
                   0x04, 0x02, 0x02, 0x00}),            // SCMS-T
            from_headset[1]);
  // A configuration picks one bit per field out of the offer: 0x21 is 0x20 for 44.1 kHz plus 0x01
  // for joint stereo, and 0x15 is 0x10 + 0x04 + 0x01 for blocks, subbands and loudness. The
  // offered SCMS-T element is absent because the phone does not have it.
  EXPECT_EQ((Bytes{0x20, 0x03,              // label 2, SET_CONFIGURATION
                   0x04, 0x04,              // ACP SEID 1, INT SEID 1
                   0x01, 0x00,              // media transport
                   0x07, 0x06, 0x00, 0x00,  // audio, SBC
                   0x21,                    // 44.1 kHz, joint stereo
                   0x15,                    // 16 blocks, 8 subbands, loudness
                   0x02, 0x35}),            // bitpool 2..53
            from_phone[2]);
  // An accept of SET_CONFIGURATION, OPEN or START is just the two header octets.
  EXPECT_EQ((Bytes{0x22, 0x03}), from_headset[2]);
  EXPECT_EQ((Bytes{0x30, 0x06, 0x04}), from_phone[3]);  // OPEN SEID 1
  EXPECT_EQ((Bytes{0x32, 0x06}), from_headset[3]);
  EXPECT_EQ((Bytes{0x40, 0x07, 0x04}), from_phone[4]);  // START SEID 1
  EXPECT_EQ((Bytes{0x42, 0x07}), from_headset[4]);
}

TEST_F(PhoneToHeadset, MediaFlowsBothWaysWhileStreaming) {
  std::vector<Bytes> at_headset;
  // The span only views the packet during the call, so the octets are copied for the checks at the
  // end.
  headset().on_media = [&](std::span<const uint8_t> p) { at_headset.emplace_back(p.begin(), p.end()); };
  const Bytes packet = {0x80, 0x60, 0x00, 0x01};
  EXPECT_FALSE(phone().send_media(packet));  // not streaming yet
  phone().start();
  wire_.clock.RunAll();
  EXPECT_TRUE(phone().send_media(packet));
  // Refused for its size alone, as the stream is up. It must not reach the headset either, which
  // the count of one below confirms.
  EXPECT_FALSE(phone().send_media(Bytes(headset().in_mtu() + 1)));  // over the media MTU
  wire_.clock.RunAll();
  ASSERT_EQ(1u, at_headset.size());
  EXPECT_EQ(packet, at_headset[0]);
}

// SUSPEND goes back to open, not idle: the configuration is kept, so START alone resumes the
// stream. CLOSE releases everything except the signalling channel.
TEST_F(PhoneToHeadset, SuspendStartAndCloseWalkTheStates) {
  phone().start();
  wire_.clock.RunAll();
  phone().suspend_stream();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kOpen, phone().stream_state());
  EXPECT_EQ(StreamState::kOpen, headset().stream_state());
  phone().start_stream();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kStreaming, headset().stream_state());
  phone().close_stream();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kIdle, phone().stream_state());
  EXPECT_EQ(StreamState::kIdle, headset().stream_state());
  EXPECT_FALSE(wire_.open(Channel::kMedia));
  EXPECT_TRUE(wire_.open(Channel::kSignalling));
  // A configuration left behind would describe a stream that no longer exists.
  EXPECT_FALSE(headset().configuration());
}

// Comparing the number of captured packets shows that the second start() sends nothing at all, not
// merely that the state is the same.
TEST_F(PhoneToHeadset, StartingAgainWhileStreamingChangesNothing) {
  phone().start();
  wire_.clock.RunAll();
  const size_t packets = wire_.captured.size();
  phone().start();
  wire_.clock.RunAll();
  EXPECT_EQ(packets, wire_.captured.size());
  EXPECT_EQ(StreamState::kStreaming, headset().stream_state());
}

TEST_F(PhoneToHeadset, LinkLossResetsBothAndTheyCanConnectAgain) {
  phone().start();
  wire_.clock.RunAll();
  // Takes the link away beneath both peers, with no CLOSE or ABORT exchanged first; each has to
  // clean up by itself.
  wire_.Disconnect();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kIdle, phone().stream_state());
  EXPECT_EQ(StreamState::kIdle, headset().stream_state());
  EXPECT_FALSE(phone().signalling_open());
  EXPECT_FALSE(headset().media_open());
  phone().start();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kStreaming, headset().stream_state());
  const auto sent = wire_.SignallingFrom(kPhone);
  // Five commands for each of the two sessions. The phone sends only commands here, so index 5 is
  // the first packet after reconnecting.
  ASSERT_EQ(10u, sent.size());
  // Label 5 in the high four bits. The first session used 0 to 4, and losing the link does not
  // reset the counter.
  EXPECT_EQ((Bytes{0x50, 0x01}), sent[5]);  // DISCOVER again; the labels run on
}

// ABORT from one side must take both ends from streaming directly to idle and close the media
// channel.
TEST_F(PhoneToHeadset, AbortReleasesBothSides) {
  phone().start();
  wire_.clock.RunAll();
  phone().abort_stream();
  wire_.clock.RunAll();
  EXPECT_EQ(StreamState::kIdle, phone().stream_state());
  EXPECT_EQ(StreamState::kIdle, headset().stream_state());
  EXPECT_FALSE(wire_.open(Channel::kMedia));
}

TEST_F(PhoneToHeadset, LogShowsTheConversationAndTheConfiguration) {
  phone().start();
  wire_.clock.RunAll();
  EXPECT_TRUE(phone().Logged("DISCOVER command label 0"));
  EXPECT_TRUE(headset().Logged("configured by the other side: SEID 1 with remote SEID 1, 44100 Hz joint stereo"));
  EXPECT_TRUE(headset().Logged("stream open -> streaming"));
  const std::string log = phone().FormatLog();
  // A log line shows the direction, the message with its label and then the parameters in hex; 04
  // is SEID 1 as sent on the wire.
  EXPECT_NE(std::string::npos, log.find("sent      START command label 4: 04")) << log;
}

// The roles are crossed: the headset, a sink, initiates, and the phone answers until the media
// channel is open. Peer 0 is the headset here, unlike in the fixture above.
TEST(HeadsetToPhone, HeadsetConfiguresAndThePhoneStarts) {
  Wire wire(HeadsetProfile(), PhoneProfile());
  wire.peer(0).start();
  wire.clock.RunAll();
  Peer& headset = wire.peer(0);
  Peer& phone = wire.peer(1);
  EXPECT_EQ(StreamState::kStreaming, headset.stream_state());
  EXPECT_EQ(StreamState::kStreaming, phone.stream_state());
  // The headset asked; the source (ACP here) started once the media channel was up.
  EXPECT_FALSE(wire.Find(0, kStart, MessageType::kCommand));
  // Must hold before the parameters are read through the result below.
  ASSERT_TRUE(wire.Find(1, kStart, MessageType::kCommand));
  EXPECT_EQ((Bytes{0x04}), wire.Find(1, kStart, MessageType::kCommand)->params);  // the headset's SEID 1
  const auto discover = wire.Find(1, kDiscover, MessageType::kAccept);
  ASSERT_TRUE(discover);
  EXPECT_EQ((Bytes{0x04,    // SEID 1, not in use
                   0x00}),  // audio, source
            discover->params);
  EXPECT_EQ(phone.configuration(), headset.configuration());
}

// The knob is the phone's use_scms_t; the two offers are set on the first end point of each side.
struct ScmsCase {
  const char* name;
  bool phone_offers, headset_offers, knob;
  bool used;
};

class ScmsT : public ::testing::TestWithParam<ScmsCase> {};

TEST_P(ScmsT, IsConfiguredOnlyWhenBothOfferItAndTheKnobAllows) {
  const ScmsCase& c = GetParam();
  PeerProfile phone = PhoneProfile();
  phone.seps[0].scms_t = c.phone_offers;
  phone.use_scms_t = c.knob;
  PeerProfile headset = HeadsetProfile();
  headset.seps[0].scms_t = c.headset_offers;
  Wire wire(phone, headset);
  wire.peer(0).start();
  wire.clock.RunAll();
  // Must hold in all four cases: a side without SCMS-T does not prevent streaming, the stream just
  // runs without it.
  ASSERT_EQ(StreamState::kStreaming, wire.peer(1).stream_state());
  EXPECT_EQ(c.used, wire.peer(1).content_protection());
  EXPECT_EQ(c.used, wire.peer(0).content_protection());
  const auto set_config = wire.Find(0, kSetConfiguration, MessageType::kCommand);
  ASSERT_TRUE(set_config);
  // Without SCMS-T there are 2 octets of SEIDs, 2 of media transport and 8 of codec, 12 in all.
  // The SCMS-T element adds 4: category, length and two octets of content.
  EXPECT_EQ(c.used ? 16u : 12u, set_config->params.size());
  if (c.used) {
    EXPECT_EQ((Bytes{0x04, 0x02, 0x02, 0x00}), Bytes(set_config->params.end() - 4, set_config->params.end()));
  }
}

// Each case that expects false lacks exactly one of the three conditions, so ignoring any single
// one would make a case fail.
INSTANTIATE_TEST_SUITE_P(Cases, ScmsT,
                         ::testing::Values(ScmsCase{"Both", true, true, true, true},
                                           ScmsCase{"BothButKnobOff", true, true, false, false},
                                           ScmsCase{"OnlyHeadset", false, true, true, false},
                                           ScmsCase{"OnlyPhone", true, false, true, false}),
                         [](const auto& info) { return info.param.name; });

// A headset that lists many end points, with a vendor codec before its SBC one, behind an MTU of 48:
// its answers arrive fragmented and the phone still finds the SBC end point.
TEST(Fragmentation, LongAnswersAtMtu48AreReassembled) {
  PeerProfile phone = PhoneProfile();
  phone.mtu = 48;
  PeerProfile headset = HeadsetProfile();
  headset.mtu = 48;
  headset.seps.clear();
  // 23 vendor sinks with 60 octets of codec information each. An answer then holds 2 octets of
  // media transport and 4 + 60 of codec, 66 in all, too long for one packet of 48.
  for (uint8_t seid = 1; seid <= 23; ++seid) {
    headset.seps.push_back(
        SepConfig{.seid = seid, .role = SepRole::kSink, .codec_type = 0xFF, .codec_info = Bytes(60, seid)});
  }
  // Put last, so the phone has to get through all the fragmented vendor answers before it finds a
  // codec it can use.
  headset.seps.push_back(SepConfig{.seid = 24, .role = SepRole::kSink, .codec_info = TypicalSbcInfo()});
  Wire wire(phone, headset);
  wire.peer(0).start();
  wire.clock.RunAll();
  // These are packets, not messages: a fragmented answer takes two entries, so the first
  // GET_CAPABILITIES answer starts at index 2.
  const std::vector<Bytes> answers = wire.SignallingFrom(1);
  // DISCOVER answer: 24 records of 2 octets.
  ASSERT_GE(answers.size(), 2u);
  // The start packet has 3 header octets and room for 45 of the 48 octets of records. That is 22
  // whole records and the first octet of SEID 23.
  EXPECT_EQ(48u, answers[0].size());
  EXPECT_EQ((Bytes{0x06,  // label 0, start, accept
                   0x02,  // two packets
                   0x01,  // DISCOVER
                   0x04, 0x08, 0x08, 0x08}),
            Bytes(answers[0].begin(), answers[0].begin() + 7));
  // The end packet has a header of one octet, 0x0E, followed by the 3 octets left over. The split
  // falls inside a record, so the phone must join the parts before reading them. 0x60 is 24
  // shifted left by two.
  EXPECT_EQ((Bytes{0x0E, 0x08, 0x60, 0x08}), answers[1]);  // end: rest of SEID 23, SEID 24
  // First GET_CAPABILITIES answer: 66 octets of elements in a start and an end packet.
  ASSERT_GE(answers.size(), 4u);
  EXPECT_EQ(48u, answers[2].size());
  EXPECT_EQ(0x16, answers[2][0]);  // label 1, start, accept
  // 66 - 45 = 21 octets remain, plus the one header octet.
  EXPECT_EQ(22u, answers[3].size());
  EXPECT_EQ(0x1E, answers[3][0]);  // label 1, end, accept
  EXPECT_EQ(StreamState::kStreaming, wire.peer(1).stream_state());
  // The stream ran on the SBC end point, and the phone kept the 23 others in its list rather than
  // dropping them.
  EXPECT_EQ(24, wire.peer(1).local_seid());
  EXPECT_EQ(24u, wire.peer(0).remote_seps().size());
}

}  // namespace
}  // namespace sim::avdtp::testing
