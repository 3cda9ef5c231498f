// Each knob of a device profile, shown on a phone playing to a headset.
#include <gtest/gtest.h>

#include "tests/sim/peer_wire.h"

namespace sim::avdtp::testing {
namespace {

// Wire takes two profiles and numbers them in argument order, so these indexes hold only where the
// phone's profile is passed first.
constexpr int kPhone = 0;
constexpr int kHeadset = 1;

// Keeps the sending order, so commands[0] is the side's first command. Answers the same side sent
// are left out, which matters where a side both drives and answers.
std::vector<SignalMessage> Commands(const Wire& wire, int from) {
  std::vector<SignalMessage> out;
  for (const SignalMessage& m : wire.MessagesFrom(from))
    if (m.type == MessageType::kCommand) out.push_back(m);
  return out;
}

// Reduces messages to their signal ids, so that a whole exchange can be compared at once and an
// extra or missing command fails the test.
std::vector<uint8_t> Signals(const std::vector<SignalMessage>& messages) {
  std::vector<uint8_t> out;
  for (const SignalMessage& m : messages) out.push_back(m.signal);
  return out;
}

SepConfig SbcSink(uint8_t seid, bool in_use = false) {
  return SepConfig{.seid = seid, .role = SepRole::kSink, .codec_info = TypicalSbcInfo(), .in_use = in_use};
}

// One way for the headset to refuse a command. The answer is compared octet for octet, phone_saw
// with the phone's log.
struct RejectCase {
  const char* name;
  RejectRule rule;
  Bytes answer;  // the headset's reject packet
  const char* phone_saw;
};

class Rejects : public ::testing::TestWithParam<RejectCase> {};

// The phone hangs up on the reject and sends no further command, so the reject must be the last
// signalling packet the headset sent. Both ends must also fall back to idle, however far the setup
// had come.
TEST_P(Rejects, ChosenSignalIsRejectedWithTheChosenErrorAndThePhoneHangsUp) {
  const RejectCase& c = GetParam();
  PeerProfile headset = HeadsetProfile();
  headset.rejects.push_back(c.rule);
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  const auto answers = wire.SignallingFrom(kHeadset);
  // back() on an empty vector is undefined, so the test has to stop here if the headset never
  // answered.
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(c.answer, answers.back());
  EXPECT_TRUE(wire.peer(kPhone).Logged(c.phone_saw)) << wire.peer(kPhone).FormatLog();
  EXPECT_FALSE(wire.open(Channel::kSignalling));
  EXPECT_FALSE(wire.open(Channel::kMedia));
  EXPECT_EQ(StreamState::kIdle, wire.peer(kPhone).stream_state());
  EXPECT_EQ(StreamState::kIdle, wire.peer(kHeadset).stream_state());
}

// The first octet carries the label in its high four bits and the message type in the low two.
// Labels count the phone's commands from 0, so a refused OPEN, the fourth command, gives 0x33:
// label 3, type 3 for reject. A general reject has type 1 and carries no error code, hence the two
// octets 0x11, 0x02. The remaining rejects end with the error code; SET_CONFIGURATION puts the
// category before it and START the SEID, 0x04 being SEID 1 shifted left by two.
INSTANTIATE_TEST_SUITE_P(
    Signals, Rejects,
    ::testing::Values(
        RejectCase{"Discover", {kDiscover, error::kBadState}, {0x03, 0x01, 0x31}, "DISCOVER rejected with error 0x31"},
        RejectCase{"GetCapabilities",
                   {kGetCapabilities, error::kBadAcpSeid},
                   {0x13, 0x02, 0x12},
                   "GET_CAPABILITIES rejected with error 0x12"},
        RejectCase{"SetConfigurationNamesTheCategory",
                   {kSetConfiguration, error::kNotSupportedSamplingFrequency, kMediaCodec},
                   {0x23, 0x03, 0x07, 0xC4},  // label 2, reject; category media codec, error
                   "SET_CONFIGURATION rejected with error 0xC4"},
        RejectCase{"Open", {kOpen, error::kBadState}, {0x33, 0x06, 0x31}, "OPEN rejected with error 0x31"},
        RejectCase{"StartNamesTheSeid",
                   {kStart, error::kBadState},
                   {0x43, 0x07, 0x04, 0x31},  // label 4, reject; SEID 1, error
                   "START rejected with error 0x31"},
        RejectCase{"GeneralReject",
                   {.signal = kGetCapabilities, .general = true},
                   {0x11, 0x02},
                   "GET_CAPABILITIES not known there"}),
    [](const auto& info) { return info.param.name; });

// The count of rejects used up must outlive the connection: if it began anew after the hang-up,
// the second attempt would be rejected too and never reach streaming.
TEST(RejectTimes, OnlyTheFirstAttemptsAreRejected) {
  PeerProfile headset = HeadsetProfile();
  headset.rejects.push_back(RejectRule{.signal = kSetConfiguration, .error_code = error::kSepInUse, .times = 1});
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_FALSE(wire.open(Channel::kSignalling));  // the phone hung up on the reject
  // The same peer is started again on the same wire, so this run goes through connecting and
  // DISCOVER once more before its SET_CONFIGURATION is accepted.
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
}

// The unanswered name is the command the phone is waiting on when it gives up. It differs from the
// rule's signal when the headset answers that signal first and goes silent afterwards.
struct SilenceCase {
  const char* name;
  SilenceRule rule;
  bool suspend_after;  // the phone asks for something more once streaming
  const char* unanswered;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

// In nanoseconds, like the clock; kMs converts from milliseconds.
constexpr uint64_t kTimeout = 2000 * kMs;

// Checks the timeout to the nanosecond. RunUntilIdle handles the work that is due without moving
// on to the pending timeout, so the clock still stands where the unanswered command was sent and
// the full kTimeout lies ahead.
TEST_P(Silence, HeadsetStopsAnsweringAndThePhoneTimesOut) {
  const SilenceCase& c = GetParam();
  PeerProfile phone = PhoneProfile();
  phone.response_timeout_ns = kTimeout;
  PeerProfile headset = HeadsetProfile();
  headset.silence = c.rule;
  Wire wire(phone, headset);
  wire.peer(kPhone).start();
  wire.clock.RunUntilIdle();
  // Here START was answered, so the phone has no command outstanding and nothing could time out.
  // SUSPEND gives it one that the silent headset will ignore.
  if (c.suspend_after) {
    // Suspending makes sense only from streaming; stopping here keeps a failed setup from looking
    // like a failed timeout.
    ASSERT_EQ(StreamState::kStreaming, wire.peer(kPhone).stream_state());
    wire.peer(kPhone).suspend_stream();
    wire.clock.RunUntilIdle();
  }
  EXPECT_TRUE(wire.peer(kHeadset).silent());
  // One nanosecond short of the timeout the phone must still be waiting; the next single step must
  // make it hang up.
  wire.clock.RunFor(kTimeout - 1);
  EXPECT_TRUE(wire.open(Channel::kSignalling));
  wire.clock.RunFor(1);
  EXPECT_TRUE(wire.peer(kPhone).Logged(std::string("giving up: no answer to ") + c.unanswered))
      << wire.peer(kPhone).FormatLog();
  EXPECT_FALSE(wire.open(Channel::kSignalling));
}

// The second field of the rule tells whether the headset still answers the named signal before it
// goes silent. With {kStart, true} START is accepted and SUSPEND is the first command left open;
// with false, or with the field left out, the named signal itself gets no answer.
INSTANTIATE_TEST_SUITE_P(Signals, Silence,
                         ::testing::Values(SilenceCase{"Discover", {kDiscover, false}, false, "DISCOVER"},
                                           SilenceCase{
                                               "SetConfiguration", {kSetConfiguration}, false, "SET_CONFIGURATION"},
                                           SilenceCase{"AfterAnsweringStart", {kStart, true}, true, "SUSPEND"}),
                         [](const auto& info) { return info.param.name; });

// Four end points, of which only SEID 2 and 3 are usable sinks. The phone should ask those two for
// capabilities and configure the first of them.
TEST(InUse, PhoneSkipsSepsInUseAndOfItsOwnRole) {
  PeerProfile headset = HeadsetProfile();
  headset.seps = {SbcSink(1, true), SbcSink(2), SbcSink(3),
                  SepConfig{.seid = 4, .role = SepRole::kSource, .codec_info = TypicalSbcInfo()}};
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  const auto discover = wire.Find(kHeadset, kDiscover, MessageType::kAccept);
  // The result is dereferenced below, so a missing answer has to end the test here.
  ASSERT_TRUE(discover);
  // Two octets per end point: the SEID shifted left by two with the in-use flag in bit 1, then the
  // role in bit 3. SEID 1 in use gives 4 + 2 = 0x06; SEID 4 gives 0x10, and 0x00 marks it as a
  // source.
  EXPECT_EQ((Bytes{0x06, 0x08,    // SEID 1 in use, sink
                   0x08, 0x08,    // SEID 2, sink
                   0x0C, 0x08,    // SEID 3, sink
                   0x10, 0x00}),  // SEID 4, source
            discover->params);
  const auto commands = Commands(wire, kPhone);
  // Guards the indexes up to 3 used below.
  ASSERT_GE(commands.size(), 4u);
  // commands[0] is DISCOVER with label 0. The next one has label 1 and goes straight to SEID 2 (2
  // shifted left by two is 0x08), as SEID 1 is in use. After SEID 3 no query follows for the
  // source, SEID 4.
  EXPECT_EQ((SignalMessage{1, MessageType::kCommand, kGetCapabilities, {0x08}}), commands[1]);
  EXPECT_EQ((SignalMessage{2, MessageType::kCommand, kGetCapabilities, {0x0C}}), commands[2]);
  EXPECT_EQ(kSetConfiguration, commands[3].signal);
  EXPECT_EQ(0x08, commands[3].params[0]);  // ACP SEID 2
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
  // The headset's own view must agree that SEID 2 was taken.
  EXPECT_EQ(2, wire.peer(kHeadset).local_seid());
}

// With no end point left to query, DISCOVER must be the only command sent, and the phone closes
// the channel itself instead of leaving it open and unused.
TEST(InUse, PhoneHangsUpWhenEverySepIsInUse) {
  PeerProfile headset = HeadsetProfile();
  headset.seps = {SbcSink(1, true)};
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_EQ((std::vector<uint8_t>{kDiscover}), Signals(Commands(wire, kPhone)));
  EXPECT_TRUE(wire.peer(kPhone).Logged("giving up: no remote SEP to configure"));
  EXPECT_FALSE(wire.open(Channel::kSignalling));
}

// After one general reject the phone repeats the query for the same end point with
// GET_CAPABILITIES and stays with that signal. Two end points therefore cost three queries, not
// four.
TEST(GetAllCapabilities, GeneralRejectMakesThePhoneFallBack) {
  PeerProfile phone = PhoneProfile();
  phone.use_get_all_capabilities = true;
  PeerProfile headset = HeadsetProfile();
  headset.answers_get_all_capabilities = false;
  headset.seps = {SbcSink(1), SbcSink(2)};
  Wire wire(phone, headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_EQ((std::vector<uint8_t>{kDiscover, kGetAllCapabilities, kGetCapabilities, kGetCapabilities, kSetConfiguration,
                                  kOpen, kStart}),
            Signals(Commands(wire, kPhone)));
  // Index 0 is the DISCOVER answer. In the first octet, 0x11, the high half is label 1 and the low
  // bits are message type 1; 0x0C is the refused signal.
  EXPECT_EQ((Bytes{0x11, 0x0C}), wire.SignallingFrom(kHeadset)[1]);  // label 1, general reject
  const auto commands = Commands(wire, kPhone);
  // commands[1] was the refused query for SEID 1, so its SEID, 0x04, must appear a second time
  // here; otherwise that end point would be lost. The following command moves on to SEID 2, 0x08.
  EXPECT_EQ((Bytes{0x04}), commands[2].params);  // the same SEP asked again
  EXPECT_EQ((Bytes{0x08}), commands[3].params);
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
}

// Delay reporting is offered by both end points and found through GET_ALL_CAPABILITIES, then
// written into the configuration and finally used by the headset. The test checks the bytes at
// each of these steps.
TEST(DelayReport, NegotiatedThroughGetAllCapabilitiesAndReported) {
  PeerProfile phone = PhoneProfile();
  // Plain GET_CAPABILITIES does not list delay reporting, so without this the phone could not
  // learn that the headset offers it.
  phone.use_get_all_capabilities = true;
  phone.seps[0].delay_reporting = true;
  PeerProfile headset = HeadsetProfile();
  headset.seps[0].delay_reporting = true;
  // The unit is a tenth of a millisecond.
  headset.delay_report = 1500;  // 150 ms
  Wire wire(phone, headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  const auto caps = wire.Find(kHeadset, kGetAllCapabilities, MessageType::kAccept);
  ASSERT_TRUE(caps);
  // Category 8 with length 0. It is the last element of the answer, so comparing the final two
  // octets is enough.
  EXPECT_EQ((Bytes{0x08, 0x00}), Bytes(caps->params.end() - 2, caps->params.end()));  // delay reporting
  const auto set_config = wire.Find(kPhone, kSetConfiguration, MessageType::kCommand);
  ASSERT_TRUE(set_config);
  // Two SEID octets, media transport, eight octets of codec and then the delay reporting element:
  // 2 + 2 + 8 + 2 = 14.
  EXPECT_EQ((Bytes{0x04, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35, 0x08,
                   0x00}),  // no SCMS-T on the phone; delay reporting
            set_config->params);
  const auto report = wire.Find(kHeadset, kDelayReport, MessageType::kCommand);
  ASSERT_TRUE(report);
  // 0x05DC is 5 * 256 + 220 = 1500, the value set in the headset's profile.
  EXPECT_EQ((Bytes{0x04,          // ACP SEID: the phone's SEID 1
                   0x05, 0xDC}),  // 1500, high octet first
            report->params);
  EXPECT_EQ(1500, wire.peer(kPhone).reported_delay());
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
}

// The phone does not know the signal and says so with a general reject. The headset must log that
// and carry on; the report is not a condition for streaming, and the phone is left without a delay
// value.
TEST(DelayReport, GeneralRejectIsTolerated) {
  PeerProfile phone = PhoneProfile();
  phone.accepts_delay_report = false;
  PeerProfile headset = HeadsetProfile();
  headset.delay_report = 400;
  Wire wire(phone, headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_TRUE(wire.Find(kPhone, kDelayReport, MessageType::kGeneralReject));
  EXPECT_TRUE(wire.peer(kHeadset).Logged("DELAYREPORT not known there"));
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
  EXPECT_FALSE(wire.peer(kPhone).reported_delay());
}

// The headset's profile is passed first here, so peer 0 is the headset and kPhone and kHeadset do
// not apply. As initiator it sends the report between SET_CONFIGURATION and OPEN.
TEST(DelayReport, SinkInitiatorReportsBeforeOpening) {
  PeerProfile headset = HeadsetProfile();
  headset.delay_report = 400;
  Wire wire(headset, PhoneProfile());
  wire.peer(0).start();
  wire.clock.RunAll();
  // The list ends with OPEN because the phone, as the source, sends START itself.
  EXPECT_EQ((std::vector<uint8_t>{kDiscover, kGetCapabilities, kSetConfiguration, kDelayReport, kOpen}),
            Signals(Commands(wire, 0)));
  EXPECT_EQ(400, wire.peer(1).reported_delay());
  EXPECT_EQ(StreamState::kStreaming, wire.peer(1).stream_state());
}

// The dropper indexes both the profile array and the wire's peers, so the two must keep the same
// order.
struct DropCase {
  const char* name;
  int dropper;
  MediaDrop drop;
};

class DropMedia : public ::testing::TestWithParam<DropCase> {};

// One body serves immediate, counted and delayed drops. Whichever side drops, both streams must go
// idle while the signalling channel stays up.
TEST_P(DropMedia, ChannelGoesAtTheChosenMomentAndBothStreamsGoIdle) {
  const DropCase& c = GetParam();
  PeerProfile profiles[2] = {PhoneProfile(), HeadsetProfile()};
  profiles[c.dropper].drop_media = c.drop;
  Wire wire(profiles[0], profiles[1]);
  wire.peer(kPhone).start();
  wire.clock.RunUntilIdle();
  int sent = 0;
  // send_media returns false once the phone is no longer streaming. If the channel is already
  // gone, the first call ends the loop; after three packets the fourth call does; with a delayed
  // drop all ten go out, as the clock has not reached it yet.
  while (sent < 10 && wire.peer(kPhone).send_media(Bytes{0x80, 0x60})) {
    ++sent;
    // Each packet has to be delivered before the next is sent, so that the headset can count it
    // and drop the channel in time. Otherwise more than three could be under way.
    wire.clock.RunUntilIdle();
  }
  // The delay counts from the start of streaming, and the clock has not moved since then. The
  // channel must therefore last for 500 ms less one nanosecond and go with the next step.
  if (c.drop.delay_ns) {
    EXPECT_TRUE(wire.open(Channel::kMedia));
    wire.clock.RunFor(c.drop.delay_ns - 1);
    EXPECT_TRUE(wire.open(Channel::kMedia));
    wire.clock.RunFor(1);
  }
  EXPECT_FALSE(wire.open(Channel::kMedia));
  EXPECT_TRUE(wire.open(Channel::kSignalling));
  EXPECT_EQ(StreamState::kIdle, wire.peer(kPhone).stream_state());
  EXPECT_EQ(StreamState::kIdle, wire.peer(kHeadset).stream_state());
  EXPECT_TRUE(wire.peer(c.dropper).Logged("dropping the media channel"));
  // The headset must have received exactly the chosen number, so the drop came neither early nor
  // late.
  if (c.drop.moment == MediaDrop::Moment::kAfterPackets) {
    EXPECT_EQ(c.drop.packets, wire.peer(kHeadset).media_packets());
  }
}

// The drop's fields are moment, packet count and delay, in that order. The last case has to write
// a packet count of 0 only to reach the delay.
INSTANTIATE_TEST_SUITE_P(
    Moments, DropMedia,
    ::testing::Values(DropCase{"PhoneOnOpen", kPhone, {MediaDrop::Moment::kOnOpen}},
                      DropCase{"HeadsetOnOpen", kHeadset, {MediaDrop::Moment::kOnOpen}},
                      DropCase{"HeadsetOnStreaming", kHeadset, {MediaDrop::Moment::kOnStreaming}},
                      DropCase{"PhoneOnStreaming", kPhone, {MediaDrop::Moment::kOnStreaming}},
                      DropCase{"HeadsetAfterThreePackets", kHeadset, {MediaDrop::Moment::kAfterPackets, 3}},
                      DropCase{"PhoneLaterAfterStreaming", kPhone, {MediaDrop::Moment::kOnStreaming, 0, 500 * kMs}}),
    [](const auto& info) { return info.param.name; });

// The phone sends each command as soon as the previous answer arrives, so the five delays simply
// add up: 5 * 50 = 250 ms.
TEST(Delays, AnswersComeAfterTheAnswerDelay) {
  PeerProfile headset = HeadsetProfile();
  headset.answer_delay_ns = 50 * kMs;
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  // DISCOVER, GET_CAPABILITIES, SET_CONFIGURATION, OPEN and START, 50 ms each.
  wire.clock.RunFor(250 * kMs - 1);
  // One nanosecond early, START is sent but not yet accepted. The phone changes to streaming on
  // the answer, not on sending the command.
  EXPECT_EQ(StreamState::kOpen, wire.peer(kPhone).stream_state());
  wire.clock.RunFor(1);
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kPhone).stream_state());
}

// The delay comes before the signalling channel is opened, not between opening and DISCOVER. At
// exactly 1000 ms the channel opens and DISCOVER follows without a further wait.
TEST(Delays, NothingHappensBeforeTheInitiateDelay) {
  PeerProfile phone = PhoneProfile();
  phone.initiate_delay_ns = 1000 * kMs;
  Wire wire(phone, HeadsetProfile());
  wire.peer(kPhone).start();
  wire.clock.RunFor(1000 * kMs - 1);
  EXPECT_FALSE(wire.open(Channel::kSignalling));
  wire.clock.RunFor(1);
  EXPECT_TRUE(wire.open(Channel::kSignalling));
  EXPECT_EQ((Bytes{0x00, 0x01}), wire.SignallingFrom(kPhone).at(0));
}

// With sends_discover off, start() opens the signalling channel and then sends nothing. The other
// side can use that same channel to set up the stream.
TEST(SendsDiscover, PhoneThatWaitsIsDrivenByTheOtherSide) {
  PeerProfile phone = PhoneProfile();
  phone.sends_discover = false;
  Wire wire(phone, HeadsetProfile());
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_TRUE(wire.open(Channel::kSignalling));
  // No packet in either direction yet, so the later commands can only come from the headset's
  // start().
  EXPECT_TRUE(wire.captured.empty());
  wire.peer(kHeadset).start();  // the headset (as the PC would) drives over the open channel
  wire.clock.RunAll();
  // The headset discovers, configures and opens; the phone adds just START, which falls to it as
  // the source.
  EXPECT_TRUE(Commands(wire, kPhone).size() == 1 && Commands(wire, kPhone)[0].signal == kStart);
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kPhone).stream_state());
}

// A refusal must end the attempt. RunAll has to return with the channel closed and the reason in
// the phone's log.
TEST(Connections, RefusedSignallingEndsTheAttempt) {
  PeerProfile headset = HeadsetProfile();
  headset.accepts_connections = false;
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  EXPECT_FALSE(wire.open(Channel::kSignalling));
  EXPECT_TRUE(wire.peer(kPhone).Logged("signalling channel refused"));
}

}  // namespace
}  // namespace sim::avdtp::testing
