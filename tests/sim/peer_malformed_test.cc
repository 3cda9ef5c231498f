// Broken input from the other side: the peer answers or drops it, never reads past it, and
// keeps going.
#include <gtest/gtest.h>

#include <random>

#include "tests/sim/peer_wire.h"

namespace sim::avdtp::testing {
namespace {

constexpr int kPhone = 0;
constexpr int kHeadset = 1;

// The answer must carry the label of the command left open: 0 for DISCOVER, the first command, and
// 1 for GET_CAPABILITIES. A case with another label tests that very check. hangs_up is false where
// the packet does not count as an answer.
struct BadAnswer {
  const char* name;
  uint8_t silent_on;  // the headset leaves this command to the test
  Bytes answer;       // what the test answers in its place
  const char* phone_saw;
  bool hangs_up;
};

class InitiatorInput : public ::testing::TestWithParam<BadAnswer> {};

// The headset falls silent at the chosen command, which leaves the phone with that command
// outstanding. The test then hands the phone its own bytes as if they had come from the headset.
TEST_P(InitiatorInput, PhoneCopesWithMalformedAnswers) {
  const BadAnswer& c = GetParam();
  PeerProfile headset = HeadsetProfile();
  headset.silence = SilenceRule{c.silent_on};
  Wire wire(PhoneProfile(), headset);
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  // Goes directly into the phone, past the wire. The phone must already be waiting here, or even a
  // well-formed answer would match no command.
  wire.peer(kPhone).on_packet(Channel::kSignalling, c.answer);
  wire.clock.RunAll();
  EXPECT_TRUE(wire.peer(kPhone).Logged(c.phone_saw)) << wire.peer(kPhone).FormatLog();
  EXPECT_EQ(!c.hangs_up, wire.open(Channel::kSignalling));
}

// An answer that matches the open command but cannot be used ends the attempt; a packet that
// matches nothing is logged and the phone keeps waiting. 0x72 has label 7 where 0 is expected. One
// codec element claims 6 octets with only 3 left; the other is complete, but its 4 octets leave
// just 2 for the SBC information after the media and codec type. A DISCOVER command in place of
// the answer is answered with the phone's own end point, SEID 1, source: 04 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitiatorInput,
    ::testing::Values(
        BadAnswer{"DiscoverOddLength", kDiscover, {0x02, 0x01, 0x04}, "giving up: DISCOVER answer of 1 octets", true},
        BadAnswer{"DiscoverEmpty", kDiscover, {0x02, 0x01}, "giving up: DISCOVER answer of 0 octets", true},
        BadAnswer{"WrongLabel", kDiscover, {0x72, 0x01, 0x04, 0x08}, "answer to no command of ours", false},
        BadAnswer{"WrongSignal", kDiscover, {0x02, 0x02, 0x04, 0x08}, "answer to no command of ours", false},
        BadAnswer{
            "CommandInPlaceOfTheAnswerIsAnswered", kDiscover, {0x00, 0x01}, "DISCOVER accept label 0: 04 00", false},
        BadAnswer{"CapabilitiesCodecPastTheEnd",
                  kGetCapabilities,
                  {0x12, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F},
                  "giving up: no remote SEP to configure",
                  true},
        BadAnswer{"CapabilitiesSbcInfoTooShort",
                  kGetCapabilities,
                  {0x12, 0x02, 0x01, 0x00, 0x07, 0x04, 0x00, 0x00, 0x3F, 0xFF},
                  "giving up: no remote SEP to configure",
                  true},
        BadAnswer{"RejectWithoutParameters", kGetCapabilities, {0x13, 0x02}, "GET_CAPABILITIES rejected", true},
        BadAnswer{
            "TruncatedHeader", kDiscover, {0x02}, "signalling packet dropped (packet shorter than its header)", false}),
    [](const auto& info) { return info.param.name; });

// Random and mutated packets into both sides at every stage of a session: nothing crashes
// (the sanitizer build watches the reads) and the peers keep a consistent state.
TEST(RandomInput, NeverBreaksEitherPeer) {
  // The fixed seed repeats the same packets on every run, so a failing round, whose number is
  // printed, can be reproduced.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> octet(0, 255);
  for (int round = 0; round < 200; ++round) {
    PeerProfile phone = PhoneProfile();
    // Gives commands whose answers were spoiled a way to end. It is short enough to expire while
    // packets are still being thrown in.
    phone.response_timeout_ns = 100 * kMs;
    phone.use_get_all_capabilities = round % 2 == 0;
    PeerProfile headset = HeadsetProfile();
    // Every third round uses an MTU of 48 on the headset's side, which can bring fragmented
    // answers into the mix.
    headset.mtu = round % 3 == 0 ? 48 : 672;
    Wire wire(phone, headset);
    wire.peer(kPhone).start();
    // Stop the session at a different point each round, then throw packets at it.
    for (int i = 0; i < round % 40; ++i) wire.clock.RunOne();
    // A copy, because the peers' reactions to the injected packets are captured as well. The
    // mutations stay based on what was exchanged before the session was stopped.
    const std::vector<Captured> seen = wire.captured;
    for (int n = 0; n < 40; ++n) {
      Bytes p;
      // Even steps alter a real packet, which gets past the first header checks more often; odd
      // steps, and rounds with nothing captured, use pure noise.
      if (!seen.empty() && n % 2 == 0) {
        p = seen[static_cast<size_t>(octet(rng)) % seen.size()].bytes;
        // Flips a single bit. The test for empty keeps the modulo from dividing by zero.
        if (!p.empty()) p[static_cast<size_t>(octet(rng)) % p.size()] ^= static_cast<uint8_t>(1 << (octet(rng) % 8));
        // One in four (64 of 256 values) is also cut to a shorter length, possibly down to
        // nothing.
        if (octet(rng) < 64 && !p.empty()) p.resize(static_cast<size_t>(octet(rng)) % p.size());
      } else {
        // 0 to 23 octets, so empty packets and bare headers occur too.
        p.resize(static_cast<size_t>(octet(rng) % 24));
        for (auto& b : p) b = static_cast<uint8_t>(octet(rng));
      }
      const int target = octet(rng) % 2;
      // About four in five packets go to signalling, the rest to media, whether or not that
      // channel is open.
      wire.peer(target).on_packet(octet(rng) < 200 ? Channel::kSignalling : Channel::kMedia, p);
      // Forty steps of 10 ms make 400 ms, so the 100 ms timeout can strike between packets.
      wire.clock.RunFor(10 * kMs);
    }
    wire.clock.RunAll();
    for (int side = 0; side < 2; ++side) {
      Peer& peer = wire.peer(side);
      // The state reached is not predictable, so only two rules are checked: streaming needs an
      // open media channel, and without signalling the stream must be idle.
      if (peer.stream_state() == StreamState::kStreaming) {
        EXPECT_TRUE(peer.media_open()) << round;
      }
      if (!peer.signalling_open()) {
        EXPECT_EQ(StreamState::kIdle, peer.stream_state()) << round;
      }
    }
  }
}

TEST(RandomInput, StreamingSurvivesStrayPacketsOnTheSignallingChannel) {
  Wire wire(PhoneProfile(), HeadsetProfile());
  wire.peer(kPhone).start();
  wire.clock.RunAll();
  // In order: nothing at all, an end packet with no start before it, a continue packet with no
  // start, a start packet announcing zero packets, and a second accept for START, label 4, which
  // was already answered.
  for (const Bytes& p : {Bytes{}, Bytes{0x0C}, Bytes{0x08, 0x01}, Bytes{0x04, 0x00, 0x01}, Bytes{0x42, 0x07}}) {
    wire.peer(kHeadset).on_packet(Channel::kSignalling, p);
    wire.peer(kPhone).on_packet(Channel::kSignalling, p);
  }
  wire.clock.RunAll();
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kPhone).stream_state());
  EXPECT_EQ(StreamState::kStreaming, wire.peer(kHeadset).stream_state());
}

}  // namespace
}  // namespace sim::avdtp::testing
