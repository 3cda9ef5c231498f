/*
 * Checks how AVDTP signalling messages are cut into packets for a given MTU and put back together.
 * BuildPackets turns a SignalMessage into a list of packets, and Reassembler takes packets one at
 * a time, keeping the unfinished message between calls to Feed. message() is read once Feed has
 * reported kComplete. The expected bytes are written out by hand, so an error made alike in both
 * directions still shows. Two parameterised suites cover the fragment sizes and the malformed
 * sequences.
 */
#include "sim/avdtp/signal_codec.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sim::avdtp {
namespace {

using Bytes = std::vector<uint8_t>;
using Result = Reassembler::Result;

// Byte i holds i + 1, so a lost or repeated piece shows up as a jump in the values. The values
// wrap after 255.
Bytes Sequence(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), static_cast<uint8_t>(1));
  return b;
}

// The first octet packs label, packet type and message type: 5 << 4, 0 << 2 and 2 give 0x52.
TEST(SignalCodec, ShortMessageIsOneSinglePacket) {
  const SignalMessage m{5, MessageType::kAccept, kGetCapabilities, {0x01, 0x00}};
  const auto packets = BuildPackets(m, 672);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ((Bytes{0x52,  // label 5, single, accept
                   0x02,  // GET_CAPABILITIES
                   0x01, 0x00}),
            packets[0]);
}

struct FragmentCase {
  const char* name;
  uint16_t mtu;
  size_t length;
  // Whole packet sizes, headers included: 2 octets for a single packet, 3 for a start, 1 for a
  // continue or end.
  std::vector<size_t> sizes;
};

class Fragmentation : public testing::TestWithParam<FragmentCase> {};

TEST_P(Fragmentation, SplitsByTheMtuAndReassemblesToTheSameMessage) {
  const FragmentCase& c = GetParam();
  const SignalMessage m{9, MessageType::kCommand, kSetConfiguration, Sequence(c.length)};
  const auto packets = BuildPackets(m, c.mtu);
  std::vector<size_t> sizes;
  for (const auto& p : packets) sizes.push_back(p.size());
  EXPECT_EQ(c.sizes, sizes);

  Reassembler r;
  for (size_t i = 0; i < packets.size(); ++i) {
    // Completion must come with the last packet and no sooner.
    EXPECT_EQ(i + 1 == packets.size() ? Result::kComplete : Result::kIncomplete, r.Feed(packets[i])) << i;
  }
  EXPECT_EQ(m, r.message());
}

// At MTU 48 a start carries 45 octets and later packets 47. So 100 octets split into 45 + 47 + 8,
// giving sizes 48, 48 and 9. With 47 octets a single packet would need 49, so 2 octets spill into
// an end packet of 3.
INSTANTIATE_TEST_SUITE_P(Mtus, Fragmentation,
                         testing::Values(FragmentCase{"FitsExactly", 48, 46, {48}},
                                         FragmentCase{"OneOctetOver", 48, 47, {48, 3}},
                                         FragmentCase{"StartAndEndFull", 48, 92, {48, 48}},
                                         FragmentCase{"StartContinueEnd", 48, 100, {48, 48, 9}},
                                         FragmentCase{"ManyContinues", 48, 300, {48, 48, 48, 48, 48, 48, 21}},
                                         FragmentCase{"SmallestMtu", 4, 5, {4, 4, 2}}),
                         [](const auto& info) { return info.param.name; });

TEST(SignalCodec, FragmentHeadersCarryLabelTypeCountAndSignal) {
  const SignalMessage m{3, MessageType::kAccept, kDiscover, Sequence(100)};
  const auto packets = BuildPackets(m, 48);
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ((Bytes{0x36,  // label 3, start, accept
                   0x03,  // three packets
                   0x01,  // DISCOVER
                   1, 2, 3}),
            Bytes(packets[0].begin(), packets[0].begin() + 6));
  EXPECT_EQ(0x3A, packets[1][0]);  // label 3, continue, accept
  EXPECT_EQ(46, packets[1][1]);    // resumes after the 45 octets of the start packet
  EXPECT_EQ(0x3E, packets[2][0]);  // label 3, end, accept
}

TEST(SignalCodec, MtuTooSmallOrTooManyPacketsBuildsNothing) {
  // Even an empty message, which needs just 2 octets, is refused at this MTU.
  EXPECT_TRUE(BuildPackets(SignalMessage{0, MessageType::kCommand, kDiscover, {}}, 3).empty());
  // 255 packets of at most 3 octets each cannot carry 1000 octets at MTU 4.
  EXPECT_TRUE(BuildPackets(SignalMessage{0, MessageType::kCommand, kDiscover, Sequence(1000)}, 4).empty());
}

TEST(SignalCodec, GeneralRejectIsAMessageLikeAnyOther) {
  Reassembler r;
  // 0x71 reads as label 7, single packet, general reject.
  ASSERT_EQ(Result::kComplete, r.Feed(Bytes{0x71, 0x0C}));
  EXPECT_EQ((SignalMessage{7, MessageType::kGeneralReject, kGetAllCapabilities, {}}), r.message());
}

TEST(SignalCodec, ReservedBitsOfTheSignalOctetAreIgnored) {
  Reassembler r;
  // The signal is the low six bits: 0xC1 & 0x3F is 1, DISCOVER.
  ASSERT_EQ(Result::kComplete, r.Feed(Bytes{0x00, 0xC1}));
  EXPECT_EQ(kDiscover, r.message().signal);
}

// A start packet with a count of one has no end packet to follow, so waiting for one would stall
// the message.
TEST(SignalCodec, StartPacketCountingOneCompletesAtOnce) {
  Reassembler r;
  ASSERT_EQ(Result::kComplete, r.Feed(Bytes{0x24, 0x01, 0x02, 0xAA}));
  EXPECT_EQ((SignalMessage{2, MessageType::kCommand, kGetCapabilities, {0xAA}}), r.message());
}

// A run of packets, the result of feeding the final one, and whether a message is still being
// assembled afterwards.
struct BadSequence {
  const char* name;
  std::vector<Bytes> packets;
  Result last;
  bool still_in_progress;
};

class Reassembly : public testing::TestWithParam<BadSequence> {};

TEST_P(Reassembly, RefusesMalformedSequences) {
  const BadSequence& c = GetParam();
  Reassembler r;
  Result result = Result::kDropped;
  for (const Bytes& p : c.packets) result = r.Feed(p);
  EXPECT_EQ(c.last, result);
  EXPECT_EQ(c.still_in_progress, r.in_progress());
}

// The label decides what a wrong packet costs. One with another label is dropped and the message
// under way survives, while a continue or end out of turn under the same label discards the
// message too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    testing::Values(
        BadSequence{"Empty", {{}}, Result::kDropped, false},
        BadSequence{"SingleWithoutSignal", {{0x00}}, Result::kDropped, false},
        BadSequence{"StartWithoutSignal", {{0x04, 0x02}}, Result::kDropped, false},
        BadSequence{"StartCountingZero", {{0x04, 0x00, 0x01}}, Result::kDropped, false},
        BadSequence{"ContinueWithoutStart", {{0x08, 0x01}}, Result::kDropped, false},
        BadSequence{"EndWithoutStart", {{0x0C, 0x01}}, Result::kDropped, false},
        // The stray packet is dropped; the message of label 1 still waits for its end.
        BadSequence{"ContinueWithOtherLabel", {{0x14, 0x03, 0x01, 0xAA}, {0x28, 0xBB}}, Result::kDropped, true},
        BadSequence{"EndBeforeTheCountedContinues", {{0x14, 0x03, 0x01, 0xAA}, {0x1C, 0xBB}}, Result::kDropped, false},
        BadSequence{"ContinueWhereTheEndIsDue", {{0x14, 0x02, 0x01, 0xAA}, {0x18, 0xBB}}, Result::kDropped, false},
        // A restart abandons the incomplete message and is taken.
        BadSequence{"SingleDuringFragments", {{0x14, 0x03, 0x01, 0xAA}, {0x20, 0x01}}, Result::kComplete, false}),
    [](const auto& info) { return info.param.name; });

TEST(SignalCodec, MessageBeyondTheBufferIsDropped) {
  Reassembler r;
  // A count of 255 keeps the packet count from being the reason for the drop. The payload reaches
  // 997, then 1996 octets, and the third packet would make it 2995, more than the buffer takes.
  Bytes start = {0x04, 0xFF, 0x03};
  start.resize(1000, 0xAA);
  ASSERT_EQ(Result::kIncomplete, r.Feed(start));
  Bytes more = {0x08};
  more.resize(1000, 0xBB);
  ASSERT_EQ(Result::kIncomplete, r.Feed(more));
  EXPECT_EQ(Result::kDropped, r.Feed(more));
  EXPECT_FALSE(r.in_progress());
  EXPECT_EQ(Result::kComplete, r.Feed(Bytes{0x10, 0x01}));  // the next message is read normally
}

// Parameters print as hex after a colon, which is left out when there are none; an unknown signal
// is shown by its number.
TEST(SignalCodec, DescribeNamesSignalTypeLabelAndParameters) {
  EXPECT_EQ("START reject label 4: 04 31", Describe(SignalMessage{4, MessageType::kReject, kStart, {0x04, 0x31}}));
  EXPECT_EQ("unknown signal 0x3F general reject label 0",
            Describe(SignalMessage{0, MessageType::kGeneralReject, 0x3F, {}}));
}

}  // namespace
}  // namespace sim::avdtp
