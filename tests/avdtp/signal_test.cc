/*
 * Drives the AVDTP signalling code from both ends: parameters are sent over a simulated channel
 * and the packets compared octet by octet, and hand-made packets are fed to the reassembler with
 * the result of each one checked. Reassembly state lives in the context, so the order of feeds
 * within a test is part of the test. The fragmentation cases join the two halves by passing the
 * sent packets to a second, empty context. Two plain tests cover the error texts and the
 * transaction label counter, which is shared between tests and so has to be brought to zero first.
 */
#include "driver/avdtp/avdtp_signal.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/kernel/pool.h"
#include "tests/support/avdtp_fixture.h"
#include "tests/support/channel_world.h"

namespace {

class SignalTest : public AvdtpFixture {
 protected:
  // Hands one packet to the reassembler. The context keeps the message between calls, so
  // successive feeds build on each other.
  ULONG Feed(const Bytes& packet) {
    return AvdtpReassemble(context_.get(), packet.data(), static_cast<ULONG>(packet.size()));
  }
  // Copies the first Length octets of the buffer, whether or not the message is complete, so check
  // the result of the last Feed as well.
  Bytes Message() const {
    const auto& r = context_->Reassembly;
    return Bytes(r.Buffer, r.Buffer + r.Length);
  }
};

// Counts 1, 2, 3 and so on, passing from 255 to 0, so a lost or misplaced fragment shows up when
// the parameters are compared.
Bytes Sequence(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), static_cast<UCHAR>(1));
  return b;
}

// Sends go out on a signalling channel the remote opened; its receive MTU
// is the PC's outgoing one.
class SignalSendTest : public testing::Test {
 protected:
  std::unique_ptr<ChannelWorld> pc_;
  // Has to run before anything else in a test, because pc_ is null until then.
  void Open(USHORT remote_mtu) { pc_ = std::make_unique<ChannelWorld>(remote_mtu, false); }
  std::vector<Bytes> Sent() { return pc_->Taken(ChannelWorld::Kind::kSignalling); }
};

TEST_F(SignalSendTest, SetConfigurationWithContentProtectionIsOneSinglePacket) {
  Open(672);
  const Bytes params = {0x04, 0x08, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00,
                        0x21, 0x15, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00};
  // Two header octets and 16 parameters make 18, well under the MTU of 672, so nothing is split.
  ASSERT_TRUE(AvdtpSendSignal(pc_->context(), 5, AVDTP_MSG_COMMAND, AVDTP_SET_CONFIGURATION, params.data(), 16));
  Bytes expected = {0x50, 0x03};  // label 5, single, command; SET_CONFIGURATION
  expected.insert(expected.end(), params.begin(), params.end());
  EXPECT_EQ(std::vector<Bytes>{expected}, Sent());
}

TEST_F(SignalTest, NothingIsSentWithoutAnOutgoingMtu) {
  signalling_.OutMtu = 0;
  EXPECT_FALSE(AvdtpSendSignal(context_.get(), 0, AVDTP_MSG_COMMAND, AVDTP_DISCOVER, nullptr, 0));
}

// The packet sizes include the headers: three octets on a start packet, one on a continue or end.
// With MTU 48 and 100 parameters the start takes 45, the continue 47 and the end the last 8, which
// gives 48, 48 and 9.
struct FragmentCase {
  USHORT mtu;
  ULONG length;
  std::vector<size_t> packet_sizes;
};

class Fragmentation : public SignalSendTest, public testing::WithParamInterface<FragmentCase> {};

TEST_P(Fragmentation, SplitsByTheMtuAndReassemblesToTheSameParameters) {
  const FragmentCase& c = GetParam();
  Open(c.mtu);
  const Bytes params = Sequence(c.length);
  ASSERT_TRUE(AvdtpSendSignal(pc_->context(), 3, AVDTP_MSG_ACCEPT, AVDTP_GET_CAPABILITIES, params.data(), c.length));
  const auto packets = Sent();
  ASSERT_EQ(c.packet_sizes.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(c.packet_sizes[i], packets[i].size()) << "packet " << i;
    // The listed cases all need at least two packets, so the first is always a start. With exactly
    // two, the second is the end and there is no continue.
    const UCHAR type = i == 0 ? AVDTP_PKT_START : (i + 1 == packets.size() ? AVDTP_PKT_END : AVDTP_PKT_CONTINUE);
    // Label 3 with an accept gives 0x36 for the start, 0x3A for a continue and 0x3E for the end.
    EXPECT_EQ((3 << 4) | (type << 2) | AVDTP_MSG_ACCEPT, packets[i][0]) << "packet " << i;
  }
  EXPECT_EQ(packets.size(), packets[0][1]);  // NOSP counts the start packet
  EXPECT_EQ(AVDTP_GET_CAPABILITIES, packets[0][2]);

  // A zeroed context has no message in progress, so it takes the start packet as a fresh receiver
  // would.
  AvdtpContext echo{};
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    EXPECT_EQ(AVDTP_REASSEMBLY_MORE, AvdtpReassemble(&echo, packets[i].data(), static_cast<ULONG>(packets[i].size())));
  }
  EXPECT_EQ(AVDTP_REASSEMBLY_COMPLETE,
            AvdtpReassemble(&echo, packets.back().data(), static_cast<ULONG>(packets.back().size())));
  EXPECT_EQ(params, Bytes(echo.Reassembly.Buffer, echo.Reassembly.Buffer + echo.Reassembly.Length));
  EXPECT_EQ(AVDTP_GET_CAPABILITIES, echo.Reassembly.Signal);
  EXPECT_EQ(AVDTP_MSG_ACCEPT, echo.Reassembly.MessageType);
}

// In the 672 case the start carries 669 octets, and the remaining 331 with their one header octet
// make 332.
INSTANTIATE_TEST_SUITE_P(Mtu48, Fragmentation,
                         testing::Values(FragmentCase{48, 100, {48, 48, 9}},  // NOSP 1 + ceil(55/47) = 3
                                         FragmentCase{48, 92, {48, 48}},      // NOSP 1 + ceil(47/47) = 2
                                         FragmentCase{48, 47, {48, 3}},       // one octet too many for single
                                         FragmentCase{672, 1000, {672, 332}}),
                         [](const testing::TestParamInfo<FragmentCase>& info) {
                           return "mtu" + std::to_string(info.param.mtu) + "_length" + std::to_string(info.param.length);
                         });

TEST_F(SignalSendTest, SendStopsAtTheFirstRefusedPacket) {
  Open(48);
  const Bytes params = Sequence(100);
  // 100 parameters would need three packets here. The second send is refused, so just the first is
  // on record and the third must not follow.
  pc_->stack().refuse_send_in(2);
  EXPECT_FALSE(AvdtpSendSignal(pc_->context(), 0, AVDTP_MSG_COMMAND, AVDTP_DISCOVER, params.data(), 100));
  EXPECT_EQ(1u, Sent().size());
}

TEST_F(SignalSendTest, SendFailsWhenThePacketBufferCannotBeHad) {
  Open(672);
  platform::pool::FaultScope faults;
  // Armed after Open, so that the count begins with the send and not with the setup, and cleared
  // again before the results are read.
  platform::pool::fail_nth(1);
  EXPECT_FALSE(AvdtpSendSignal(pc_->context(), 0, AVDTP_MSG_COMMAND, AVDTP_DISCOVER, nullptr, 0));
  platform::pool::clear_faults();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SignalSendTest, GeneralRejectCarriesLabelAndSignalOctet) {
  Open(672);
  ASSERT_TRUE(AvdtpSendGeneralReject(pc_->context(), 9, 0x0D));
  // 0x91 is label 9 in the high four bits and message type 1 in the low two. The inner parentheses
  // keep the macro from splitting its argument at the comma.
  EXPECT_EQ(std::vector<Bytes>{(Bytes{0x91, 0x0D})}, Sent());
}

// A run of packets with the result each must give.
struct ReassemblyCase {
  const char* name;
  std::vector<std::pair<Bytes, ULONG>> packets;
  Bytes message;  // parameters of the last complete message
  bool in_progress_after;
};

class Reassembly : public SignalTest, public testing::WithParamInterface<ReassemblyCase> {};

constexpr ULONG D = AVDTP_REASSEMBLY_DROPPED;
constexpr ULONG M = AVDTP_REASSEMBLY_MORE;
constexpr ULONG C = AVDTP_REASSEMBLY_COMPLETE;

TEST_P(Reassembly, GivesTheResultOfEachPacket) {
  const ReassemblyCase& c = GetParam();
  for (size_t i = 0; i < c.packets.size(); ++i) {
    EXPECT_EQ(c.packets[i].second, Feed(c.packets[i].first)) << "packet " << i;
  }
  // An empty message means that no comparison is made, which covers both the dropped packets and
  // the messages without parameters.
  if (!c.message.empty()) {
    EXPECT_EQ(c.message, Message());
  }
  EXPECT_EQ(c.in_progress_after, context_->Reassembly.InProgress != 0);
}

// The first octet holds the label in its high four bits, then two bits of packet type (0 single, 1
// start, 2 continue, 3 end) and two of message type. So 0x14 is a start with label 1, 0x18 its
// continue and 0x1C its end, while 0x28 is a continue with label 2. A start carries the packet
// count before the signal. A stray continue with another label leaves the message alone, but a
// single packet, an early end or a continue where the end was due is dropped and also abandons the
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    testing::Values(
        ReassemblyCase{"single", {{{0x20, 0x02, 0x04}, C}}, {0x04}, false},
        ReassemblyCase{"discover_with_no_parameters", {{{0x00, 0x01}, C}}, {}, false},
        ReassemblyCase{"start_with_nosp_1_completes", {{{0x14, 0x01, 0x02, 0xAA}, C}}, {0xAA}, false},
        ReassemblyCase{"fragmented",
                       {{{0x16, 0x03, 0x02, 0xA1}, M}, {{0x1A, 0xA2}, M}, {{0x1E, 0xA3}, C}},
                       {0xA1, 0xA2, 0xA3},
                       false},
        ReassemblyCase{"signal_bits_7_6_ignored", {{{0x00, 0xC1}, C}}, {}, false},
        ReassemblyCase{"empty_packet", {{{}, D}}, {}, false},
        ReassemblyCase{"single_too_short", {{{0x00}, D}}, {}, false},
        ReassemblyCase{"start_too_short", {{{0x04, 0x02}, D}}, {}, false},
        ReassemblyCase{"general_reject_single_dropped", {{{0x01, 0x02}, D}}, {}, false},
        ReassemblyCase{"continue_without_message", {{{0x08, 0x01}, D}}, {}, false},
        ReassemblyCase{"end_without_message", {{{0x0C, 0x01}, D}}, {}, false},
        ReassemblyCase{"continue_with_another_label_keeps_message",
                       {{{0x14, 0x03, 0x02, 0xA1}, M}, {{0x28, 0xA2}, D}, {{0x18, 0xA2}, M}, {{0x1C, 0xA3}, C}},
                       {0xA1, 0xA2, 0xA3},
                       false},
        ReassemblyCase{"single_while_in_progress_dropped",
                       {{{0x14, 0x02, 0x02, 0xA1}, M}, {{0x20, 0x01}, D}},
                       {},
                       false},
        // A lost continue: the end closes the broken message, the next one gets through.
        ReassemblyCase{"recovers_after_lost_continue",
                       {{{0x14, 0x03, 0x02, 0xA1}, M}, {{0x1C, 0xA3}, D}, {{0x20, 0x02, 0x08}, C}},
                       {0x08},
                       false},
        ReassemblyCase{"recovers_after_lost_end",
                       {{{0x14, 0x02, 0x02, 0xA1}, M}, {{0x20, 0x02, 0x08}, D}, {{0x30, 0x02, 0x0C}, C}},
                       {0x0C},
                       false},
        ReassemblyCase{"continue_past_the_count",
                       {{{0x14, 0x03, 0x02, 0xA1}, M}, {{0x18, 0xA2}, M}, {{0x18, 0xA3}, D}, {{0x00, 0x01}, C}},
                       {},
                       false}),
    [](const testing::TestParamInfo<ReassemblyCase>& info) { return info.param.name; });

TEST_F(SignalTest, MessageOverOneKilobyteIsRefused) {
  Bytes start = {0x14, 0x03, 0x02};
  start.resize(3 + 600, 0x55);
  Bytes cont = {0x18};
  cont.resize(1 + 600, 0x66);
  EXPECT_EQ(M, Feed(start));
  // 600 octets are already held and 600 more would make 1200. The packet is refused whole, so
  // Length stays at 600 with nothing partly copied.
  EXPECT_EQ(D, Feed(cont));
  EXPECT_EQ(600u, context_->Reassembly.Length);
}

TEST_F(SignalTest, LastHeaderIsKeptForResponseMatching) {
  EXPECT_EQ(M, Feed({0x16, 0x02, 0x02, 0xA1}));
  EXPECT_EQ(C, Feed({0x1E, 0xA2}));
  // The header kept is that of the newest packet, 0x1E from the end, and not 0x16 from the start.
  // Both carry label 1.
  EXPECT_EQ(0x1E, context_->Reassembly.LastHeader);
  EXPECT_EQ(1, context_->Reassembly.Label);
}

TEST(AvdtpErrorText, TextsAreTheDriversOwn) {
  // The comparison is exact, so the spelling here has to match the driver's strings letter for
  // letter. 0x42 and 0x00 share one text.
  const std::pair<UCHAR, const char*> cases[] = {
      {0x01, "Bad Header Format"},        {0x11, "Bad Packet Lenght"},
      {0x12, "Bad Acceptor SEID"},        {0x13, "Stream End Point in Use"},
      {0x14, "Stream End Point Not in Use"}, {0x17, "Bad Service Category"},
      {0x18, "Bad Payload format"},       {0x19, "Command Not Supported"},
      {0x1A, "Invalid Capabilities"},     {0x22, "Bad Recovery Type"},
      {0x23, "Bad Media Transport Format"}, {0x25, "Bad Recovery Format"},
      {0x26, "Bad Header Compression Format"}, {0x27, "Bad Content Protetion Format"},
      {0x28, "Bad Multiplexing Format"},  {0x29, "Configuration not supported"},
      {0x31, "Bad State"},                {0x42, "Unknow error"},
      {0x00, "Unknow error"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(text, AvdtpErrorText(code)) << int(code);
}

TEST(AvdtpLabel, CountsZeroToFifteenAndWraps) {
  // Bring the shared counter to a known point first.
  while (AvdtpTakeLabel() != 0) AvdtpAdvanceLabel(AvdtpTakeLabel());
  std::vector<int> labels;
  // Eighteen rounds pass the wrap after 15 and go two labels beyond it.
  for (int i = 0; i < 18; ++i) {
    const UCHAR label = AvdtpTakeLabel();
    labels.push_back(label);
    AvdtpAdvanceLabel(label);
  }
  const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1};
  EXPECT_EQ(expected, labels);
}

}  // namespace
