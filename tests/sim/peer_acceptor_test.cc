// The headset answering commands, byte for byte: each row is a conversation of packets in
// and the answer expected for each (none when the row says so).
#include <gtest/gtest.h>

#include "tests/sim/peer_wire.h"

namespace sim::avdtp::testing {
namespace {

// Index of the headset in Wire, which is built with the phone first, so the phone is peer 0.
constexpr int kHeadset = 1;

// One packet in and its expected outcome, both as raw AVDTP signalling packets with their header
// octet. An absent answer asserts silence and is not the same as an empty packet.
struct Step {
  Bytes in;
  std::optional<Bytes> out;
};

// The name becomes the gtest case suffix, so it has to be unique and made of letters, digits or
// underscores. The final state is compared once, after the last step.
struct Conversation {
  const char* name;
  std::vector<Step> steps;
  StreamState final_state;
};

// SET_CONFIGURATION of SEID 1 by a remote SEID 1: 44.1 kHz joint stereo, 16 blocks, 8 subbands,
// loudness, bitpool 2..53.
const Bytes kSetConfig = {0x20, 0x03, 0x04, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
// Opening step for rows that need a configured stream. It copies kSetConfig, so it has to stay
// below it: objects at namespace scope in one file are initialised in order of definition.
const Step kConfigure = {kSetConfig, Bytes{0x22, 0x03}};

// Puts a fixed command header before the given service capabilities (category, length, content),
// so a row can break one element and leave the rest valid. The label is always 2, hence answers
// start with 0x22 (accept) or 0x23 (reject).
Bytes SetConfigWith(const Bytes& elements) {
  Bytes b;
  b.reserve(4 + elements.size());
  for (uint8_t octet : {0x20, 0x03, 0x04, 0x04}) b.push_back(octet);  // label 2, SEIDs 1 and 1
  for (uint8_t octet : elements) b.push_back(octet);
  return b;
}

class Acceptor : public ::testing::TestWithParam<Conversation> {};

// Every row gets a fresh pair of peers, so no state carries over from one conversation to the
// next.
TEST_P(Acceptor, AnswersEachCommandAsTheProtocolSays) {
  PeerProfile phone = PhoneProfile();
  phone.sends_discover = false;  // opens the channel and leaves the talking to the test
  Wire wire(phone, HeadsetProfile());
  wire.peer(0).start();
  wire.clock.RunAll();
  ASSERT_TRUE(wire.open(Channel::kSignalling));
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    // Counted before the packet goes in, so that an answer to an earlier step can't pass for this
    // one.
    const size_t before = wire.SignallingFrom(kHeadset).size();
    // Handed straight to the headset, so the phone's own logic has no say in what is sent.
    wire.peer(kHeadset).on_packet(Channel::kSignalling, step.in);
    // Pending work has to finish before counting; otherwise a silent step would only show that no
    // answer had come yet.
    wire.clock.RunAll();
    const auto sent = wire.SignallingFrom(kHeadset);
    if (!step.out) {
      // The message is evaluated only on failure, when the list has grown and back() is valid. On
      // success the list may be empty, as in AbortOfNoSepIsIgnored.
      EXPECT_EQ(before, sent.size()) << "step " << i << " was answered: " << Hex(sent.back());
      continue;
    }
    // Exactly one answer per command. This has to be an ASSERT, since back() below would otherwise
    // read an older packet or an empty list.
    ASSERT_EQ(before + 1, sent.size()) << "step " << i;
    EXPECT_EQ(*step.out, sent.back()) << "step " << i;
  }
  // Rejected commands are covered too: in SetConfigurationTwice the second command is refused and
  // the stream still ends as kConfigured.
  EXPECT_EQ(GetParam().final_state, wire.peer(kHeadset).stream_state());
}

// The first octet holds the label in its high nibble, then two bits of packet type and two of
// message type: command 0x20 is accepted with 0x22 and rejected with 0x23, while unknown signal
// 0x80 gets the general reject 0x81. A SEID sits in the upper six bits of its octet, so 0x04 is
// SEID 1 and 0x0C is SEID 3. In the fragmented row 0x24 is a start packet and 0x2C an end packet,
// and only the end is answered.
INSTANTIATE_TEST_SUITE_P(
    Conversations, Acceptor,
    ::testing::Values(
        Conversation{
            "DiscoverParametersAreIgnored", {{{0x00, 0x01, 0xAA}, Bytes{0x02, 0x01, 0x04, 0x08}}}, StreamState::kIdle},
        Conversation{"GetCapabilitiesWithoutSeid", {{{0x10, 0x02}, Bytes{0x13, 0x02, 0x11}}}, StreamState::kIdle},
        Conversation{"GetCapabilitiesOfNoSep", {{{0x10, 0x02, 0x0C}, Bytes{0x13, 0x02, 0x12}}}, StreamState::kIdle},
        Conversation{
            "GetAllCapabilities",
            {{{0x10, 0x0C, 0x04},
              Bytes{0x12, 0x0C, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00}}},
            StreamState::kIdle},
        Conversation{"SetConfigurationAccepted", {kConfigure}, StreamState::kConfigured},
        Conversation{"SetConfigurationWithoutIntSeid",
                     {{{0x20, 0x03, 0x04}, Bytes{0x23, 0x03, 0x00, 0x11}}},
                     StreamState::kIdle},
        Conversation{"SetConfigurationOfNoSep",
                     {{{0x20, 0x03, 0x08, 0x04, 0x01, 0x00}, Bytes{0x23, 0x03, 0x00, 0x12}}},
                     StreamState::kIdle},
        Conversation{"SetConfigurationTwice",
                     {kConfigure, {kSetConfig, Bytes{0x23, 0x03, 0x00, 0x13}}},
                     StreamState::kConfigured},
        Conversation{"CodecRunsPastTheEnd",
                     {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21}), Bytes{0x23, 0x03, 0x07, 0x11}}},
                     StreamState::kIdle},
        Conversation{"TransportWithContent",
                     {{SetConfigWith({0x01, 0x01, 0xAA, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}),
                       Bytes{0x23, 0x03, 0x01, 0x23}}},
                     StreamState::kIdle},
        Conversation{"NoTransport",
                     {{SetConfigWith({0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}), Bytes{0x23, 0x03, 0x01, 0x23}}},
                     StreamState::kIdle},
        Conversation{"TwoFrequencies",
                     {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x35}),
                       Bytes{0x23, 0x03, 0x07, 0xC3}}},
                     StreamState::kIdle},
        // What a source sends when the sink offered no allocation method.
        Conversation{"NoAllocationMethod",
                     {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x14, 0x02, 0x35}),
                       Bytes{0x23, 0x03, 0x07, 0xC9}}},
                     StreamState::kIdle},
        Conversation{"OtherCodec",
                     {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0xFF, 0x21, 0x15, 0x02, 0x35}),
                       Bytes{0x23, 0x03, 0x07, 0xC2}}},
                     StreamState::kIdle},
        Conversation{
            "OtherContentProtection",
            {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35, 0x04, 0x02, 0x01, 0x00}),
              Bytes{0x23, 0x03, 0x04, 0xE0}}},
            StreamState::kIdle},
        Conversation{"UnknownCategory",
                     {{SetConfigWith({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35, 0x2A, 0x00}),
                       Bytes{0x23, 0x03, 0x2A, 0x17}}},
                     StreamState::kIdle},
        Conversation{"FragmentedSetConfiguration",
                     {{{0x24, 0x02, 0x03, 0x04, 0x04, 0x01, 0x00, 0x07}, std::nullopt},
                      {{0x2C, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}, Bytes{0x22, 0x03}}},
                     StreamState::kConfigured},
        Conversation{"OpenBeforeConfiguration", {{{0x30, 0x06, 0x04}, Bytes{0x33, 0x06, 0x31}}}, StreamState::kIdle},
        Conversation{"OpenStaysConfiguredUntilTheMediaChannel",
                     {kConfigure, {{0x30, 0x06, 0x04}, Bytes{0x32, 0x06}}},
                     StreamState::kConfigured},
        Conversation{"StartOfNoSep", {{{0x40, 0x07, 0x0C}, Bytes{0x43, 0x07, 0x0C, 0x12}}}, StreamState::kIdle},
        Conversation{"StartBeforeOpen",
                     {kConfigure, {{0x40, 0x07, 0x04}, Bytes{0x43, 0x07, 0x04, 0x31}}},
                     StreamState::kConfigured},
        Conversation{"SuspendWhileNotStreaming",
                     {kConfigure, {{0x40, 0x09, 0x04}, Bytes{0x43, 0x09, 0x04, 0x31}}},
                     StreamState::kConfigured},
        Conversation{"CloseWhileIdle", {{{0x50, 0x08, 0x04}, Bytes{0x53, 0x08, 0x31}}}, StreamState::kIdle},
        Conversation{"AbortOfNoSepIsIgnored", {{{0x60, 0x0A, 0x0C}, std::nullopt}}, StreamState::kIdle},
        Conversation{
            "AbortReleasesTheConfiguration", {kConfigure, {{0x60, 0x0A, 0x04}, Bytes{0x62, 0x0A}}}, StreamState::kIdle},
        Conversation{
            "GetConfiguration",
            {kConfigure,
             {{0x70, 0x04, 0x04}, Bytes{0x72, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}}},
            StreamState::kConfigured},
        Conversation{"Reconfigure", {{{0x70, 0x05, 0x04}, Bytes{0x73, 0x05, 0x00, 0x19}}}, StreamState::kIdle},
        Conversation{"SecurityControl", {{{0x70, 0x0B, 0x04}, Bytes{0x73, 0x0B, 0x19}}}, StreamState::kIdle},
        Conversation{"UnknownSignal", {{{0x80, 0x3F}, Bytes{0x81, 0x3F}}}, StreamState::kIdle},
        Conversation{"SignalZero", {{{0x80, 0x00}, Bytes{0x81, 0x00}}}, StreamState::kIdle},
        Conversation{
            "ShortDelayReport", {kConfigure, {{0x90, 0x0D, 0x04}, Bytes{0x93, 0x0D, 0x11}}}, StreamState::kConfigured}),
    [](const auto& info) { return info.param.name; });

// Walks one stream through idle, configured and opened, asking for the media channel at each
// stage. The signalling answers aren't checked here because the rows above cover them.
TEST(AcceptorMedia, MediaChannelIsTakenOnlyOnceOpenIsAgreed) {
  PeerProfile phone = PhoneProfile();
  phone.sends_discover = false;
  Wire wire(phone, HeadsetProfile());
  wire.peer(0).start();
  wire.clock.RunAll();
  Peer& headset = wire.peer(kHeadset);
  EXPECT_FALSE(headset.on_incoming_channel_request(Channel::kMedia));  // nothing configured
  headset.on_packet(Channel::kSignalling, kSetConfig);
  wire.clock.RunAll();
  EXPECT_FALSE(headset.on_incoming_channel_request(Channel::kMedia));  // configured, not opened
  // OPEN for SEID 1 with label 3. Accepting it leaves the stream configured; what changes is that
  // a media channel may now be taken.
  headset.on_packet(Channel::kSignalling, Bytes{0x30, 0x06, 0x04});
  wire.clock.RunAll();
  EXPECT_TRUE(headset.on_incoming_channel_request(Channel::kMedia));
  // Agreeing to the request isn't enough: the stream reaches kOpen once the channel is reported as
  // open.
  headset.on_channel_open(Channel::kMedia, true, 672);
  EXPECT_EQ(StreamState::kOpen, headset.stream_state());
  EXPECT_FALSE(headset.on_incoming_channel_request(Channel::kMedia));  // one media channel per stream
}

}  // namespace
}  // namespace sim::avdtp::testing
