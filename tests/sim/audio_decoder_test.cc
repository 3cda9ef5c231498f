/*
 * Feeds hand-damaged RTP packets of SBC frames to the media decoder and checks its counters and
 * the amount of PCM it puts out. The packets come from the real encoder: a table entry alters a
 * good one, the decoder receives it, and its statistics must show the expected drop and nothing
 * else. Further tests send pseudo-random damage, lost packets and a bitpool that changes inside
 * one packet. Counters and PCM accumulate in a decoder, so each test creates its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim/audio/media_decoder.h"
#include "sim/audio/media_encoder.h"

namespace sim::audio {
namespace {

using Octets = std::vector<uint8_t>;

// The offsets and sizes below are computed from this, so it must match the frames that the default
// encoder options produce.
constexpr size_t kFrameLength = 119;  // 44.1 kHz joint stereo 16/8 at bitpool 53
// Counts interleaved samples, two channels of 128 each, because pcm() is measured in single
// samples and not in PCM frames.
constexpr size_t kSamplesPerFrame = 2 * 128;

// A packet of five frames of the default signal as a phone sends it.
Octets good_packet(bool content_protection) {
  // If no packet comes out, the result is empty, and the size check in the table-driven test
  // reports it.
  SbcEncoderOptions options;
  options.content_protection = content_protection;
  std::string error;
  std::unique_ptr<SbcMediaEncoder> encoder = SbcMediaEncoder::create(options, &error);
  TestSignal source({44100, 2});
  std::optional<MediaPacket> packet = encoder->next_packet(source);
  return packet ? packet->bytes : Octets{};
}

// The outcome of one packet. An empty `packet_drop` means the packet itself was accepted; an empty
// `frame_drop` means no frame was refused. Either reason, when set, is expected to be counted
// exactly once.
struct Expect {
  std::optional<PacketDrop> packet_drop;
  uint64_t frames_decoded = 0;
  std::optional<FrameDrop> frame_drop;
  uint64_t count_mismatches = 0;
};

// `change` edits a good packet in place. `content_protection` configures encoder and decoder
// alike, so a mismatch between the two has to be made by `change`.
struct MalformedCase {
  const char* name;
  std::function<void(Octets&)> change;
  Expect expect;
  bool content_protection = false;
};

class MalformedPackets : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPackets, AreCountedAndSkipped) {
  const MalformedCase& c = GetParam();
  Octets packet = good_packet(c.content_protection);
  // Offsets in the table assume this layout: 12 octets of RTP header, an optional protection
  // octet, one payload header octet, then five frames. That is 608 octets, or 609 with protection.
  ASSERT_EQ((c.content_protection ? 14 : 13) + 5 * kFrameLength, packet.size());
  c.change(packet);
  std::string error;
  std::unique_ptr<SbcMediaDecoder> decoder = SbcMediaDecoder::create(SbcConfig{}, c.content_protection, &error);
  ASSERT_TRUE(decoder) << error;
  // Exactly as long as it says: a read past the end shows under ASan.
  decoder->receive(std::span<const uint8_t>(packet.data(), packet.size()));
  const DecoderStats& stats = decoder->stats();
  EXPECT_EQ(1u, stats.packets);
  // Goes through all the reasons, not just the expected one, so a packet counted under a second
  // reason fails as well.
  for (size_t r = 0; r < stats.packets_dropped.size(); ++r) {
    const bool expected = c.expect.packet_drop && static_cast<size_t>(*c.expect.packet_drop) == r;
    EXPECT_EQ(expected ? 1u : 0u, stats.packets_dropped[r]) << to_string(static_cast<PacketDrop>(r));
  }
  for (size_t r = 0; r < stats.frames_dropped.size(); ++r) {
    const bool expected = c.expect.frame_drop && static_cast<size_t>(*c.expect.frame_drop) == r;
    EXPECT_EQ(expected ? 1u : 0u, stats.frames_dropped[r]) << to_string(static_cast<FrameDrop>(r));
  }
  EXPECT_EQ(c.expect.frames_decoded, stats.frames_decoded);
  // Dropped frames add no samples: four decoded frames of five leave 4 x 256 samples, with no
  // silence put in for the fifth.
  EXPECT_EQ(c.expect.frames_decoded * kSamplesPerFrame, decoder->pcm().size());
  EXPECT_EQ(c.expect.count_mismatches, stats.frame_count_mismatches);
}

void keep(Octets&) {}
// Captures the size by value, since the returned closure is stored in the table and runs long
// after this function has returned.
auto cut_to(size_t size) {
  return [size](Octets& p) { p.resize(size); };
}
auto set_octet(size_t at, uint8_t value) {
  return [at, value](Octets& p) { p[at] = value; };
}
// Offset of octet `k` of frame `f` in a packet without content protection.
constexpr size_t frame_at(size_t f, size_t k = 0) { return 13 + f * kFrameLength + k; }

Expect dropped(PacketDrop reason) { return {reason, 0, std::nullopt, 0}; }
const Expect kAllFive{std::nullopt, 5, std::nullopt, 0};

// A count mismatch is expected when decoded plus dropped frames differ from the number in the
// payload header. TailOfThreeOctets has 4 + 1 = 5 and no mismatch; TwoAndAHalfFrames has 2 + 1 = 3
// against 5. A wrong CRC costs one frame, as its length is still known and the next one can be
// found. A lost syncword or a frame of another configuration ends the packet, so the frames after
// it are neither decoded nor counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedPackets,
    testing::Values(
        MalformedCase{"WellFormed", keep, kAllFive}, MalformedCase{"WellFormedProtected", keep, kAllFive, true},
        MalformedCase{"Empty", cut_to(0), dropped(PacketDrop::kShorterThanRtpHeader)},
        MalformedCase{"ElevenOctets", cut_to(11), dropped(PacketDrop::kShorterThanRtpHeader)},
        MalformedCase{"RtpHeaderOnly", cut_to(12), dropped(PacketDrop::kNoPayloadHeader)},
        MalformedCase{"NoPayloadHeaderAfterCp", cut_to(13), dropped(PacketDrop::kNoPayloadHeader), true},
        MalformedCase{"PayloadHeaderOnly", cut_to(13), {std::nullopt, 0, std::nullopt, 1}},
        MalformedCase{"RtpVersion1", set_octet(0, 0x40), dropped(PacketDrop::kNotRtpVersion2)},
        MalformedCase{"CsrcListPastEnd",
                      [](Octets& p) {
                        // 12 octets of fixed header plus 2 x 4, less one.
                        p.resize(19);  // two CSRCs need 20
                        p[0] = 0x82;
                      },
                      dropped(PacketDrop::kCsrcPastEnd)},
        MalformedCase{"FifteenCsrcsPastEnd",
                      [](Octets& p) {
                        // 15 is the most the four-bit CSRC count can hold; the list would end at
                        // octet 72, and the packet has 71.
                        p.resize(12 + 4 * 15 - 1);
                        p[0] = 0x8F;
                      },
                      dropped(PacketDrop::kCsrcPastEnd)},
        MalformedCase{"CsrcsBeforeThePayload",
                      [](Octets& p) {
                        p[0] = 0x82;  // two CSRCs
                        // Eight octets right after the fixed header are the two CSRCs that the
                        // count announces, so the payload merely moves back and still decodes
                        // whole.
                        p.insert(p.begin() + 12, 8, 0xAA);
                      },
                      kAllFive},
        MalformedCase{"ExtensionHeaderPastEnd",
                      [](Octets& p) {
                        // Leaves two octets after the fixed header, where the extension's own
                        // header needs four.
                        p.resize(14);
                        p[0] = 0x90;
                      },
                      dropped(PacketDrop::kExtensionPastEnd)},
        MalformedCase{"ExtensionLengthPastEnd",
                      [](Octets& p) {
                        p[0] = 0x90;
                        // The length counts 32-bit words, so this claims 262140 octets in a packet
                        // of about 600.
                        p.insert(p.begin() + 12, {0xBE, 0xDE, 0xFF, 0xFF});  // 65535 words
                      },
                      dropped(PacketDrop::kExtensionPastEnd)},
        MalformedCase{"ExtensionBeforeThePayload",
                      [](Octets& p) {
                        p[0] = 0x90;
                        // Four octets of extension header with a length of one word, then that
                        // word: eight octets to skip.
                        p.insert(p.begin() + 12, {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4});
                      },
                      kAllFive},
        MalformedCase{"PaddingAfterTheFrames",
                      [](Octets& p) {
                        p[0] = 0xA0;
                        // The last octet gives the padding length and counts itself, so 3 covers
                        // exactly these three octets.
                        p.insert(p.end(), {0, 0, 3});
                      },
                      kAllFive},
        MalformedCase{"PaddingOfZero",
                      [](Octets& p) {
                        p[0] = 0xA0;
                        // Zero is impossible for a length that includes its own octet.
                        p.back() = 0;
                      },
                      dropped(PacketDrop::kBadPadding)},
        MalformedCase{"PaddingLongerThanPacket",
                      [](Octets& p) {
                        p[0] = 0xA0;
                        p.back() = 0xFF;
                        // At the full 608 octets a padding of 255 would still fit; cut to 200 it
                        // cannot. The cut moves the end of the packet, so the length octet has to
                        // be written after it.
                        p.resize(200);
                        p.back() = 0xFF;
                      },
                      dropped(PacketDrop::kBadPadding)},
        MalformedCase{"Fragmented", set_octet(12, 0xC3), dropped(PacketDrop::kFragmented)},
        MalformedCase{"CountSaysTwo", set_octet(12, 0x02), {std::nullopt, 5, std::nullopt, 1}},
        MalformedCase{"TwoAndAHalfFrames", cut_to(frame_at(2, 60)), {std::nullopt, 2, FrameDrop::kTruncated, 1}},
        MalformedCase{"TailOfThreeOctets", cut_to(frame_at(4, 3)), {std::nullopt, 4, FrameDrop::kTruncated, 0}},
        MalformedCase{
            "WrongCrc", [](Octets& p) { p[frame_at(1, 3)] ^= 0xFF; }, {std::nullopt, 4, FrameDrop::kDecodeFailed, 0}},
        MalformedCase{"LostSync", set_octet(frame_at(3), 0x00), {std::nullopt, 3, FrameDrop::kBadSyncword, 1}},
        MalformedCase{"FrameOfAnotherRate",
                      [](Octets& p) { p[frame_at(0, 1)] ^= 0x40; },
                      {std::nullopt, 0, FrameDrop::kNotConfigured, 1}},
        MalformedCase{"FrameOfAnotherMode",
                      [](Octets& p) { p[frame_at(2, 1)] ^= 0x04; },
                      {std::nullopt, 2, FrameDrop::kNotConfigured, 1}},
        MalformedCase{"BitpoolOne", set_octet(frame_at(4, 2), 1), {std::nullopt, 4, FrameDrop::kBadBitpool, 0}},
        // A stream configured without content protection that carries it
        // anyway: the protection octet is read as the payload header.
        MalformedCase{"UnexpectedCpOctet",
                      [](Octets& p) { p.insert(p.begin() + 12, 0x02); },
                      {std::nullopt, 0, FrameDrop::kBadSyncword, 1}}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(SbcMediaDecoder, SurvivesGarbage) {
  std::unique_ptr<SbcMediaDecoder> decoder = SbcMediaDecoder::create(SbcConfig{}, false, nullptr);
  ASSERT_TRUE(decoder);
  const Octets good = good_packet(false);
  // A fixed seed makes each run send the same packets, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245 + 12345, static_cast<uint8_t>(state >> 16); };
  for (int i = 0; i < 2000; ++i) {
    Octets packet = good;
    // About one packet in four gets a length of 0 to 765 in steps of 3; the line below caps it at
    // the good packet's size, so no zero octets are ever left at the end.
    packet.resize(next() % 4 == 0 ? next() * 3u : good.size());
    if (packet.size() > good.size()) packet.resize(good.size());
    // Counts down to and including zero, so one to eight octets are overwritten, possibly the same
    // one twice.
    for (int k = next() % 8; k >= 0; --k) {
      // An empty packet is skipped because the remainder by its size would divide by zero.
      if (!packet.empty()) packet[next() * 7u % packet.size()] = next();
    }
    decoder->receive(std::span<const uint8_t>(packet.data(), packet.size()));
  }
  const DecoderStats& stats = decoder->stats();
  EXPECT_EQ(2000u, stats.packets);
  // The PCM was never taken out, so it holds the samples of all 2000 packets and must agree with
  // the running total.
  EXPECT_EQ(stats.frames_decoded * kSamplesPerFrame, decoder->pcm().size());
  EXPECT_GT(stats.frames_dropped_total(), 0u);
  EXPECT_GT(stats.frames_decoded, 0u);
}

TEST(SbcMediaDecoder, CountsSequenceGapsAndDescribesDrops) {
  SbcEncoderOptions options;
  std::unique_ptr<SbcMediaEncoder> encoder = SbcMediaEncoder::create(options, nullptr);
  std::unique_ptr<SbcMediaDecoder> decoder = SbcMediaDecoder::create(options.config, false, nullptr);
  ASSERT_TRUE(encoder && decoder);
  TestSignal source({44100, 2});
  for (int i = 0; i < 6; ++i) {
    std::optional<MediaPacket> packet = encoder->next_packet(source);
    ASSERT_TRUE(packet);
    // Skips only the delivery. The encoder has already made the packet, so its sequence number is
    // used up and the decoder sees a hole.
    if (i == 2 || i == 3) continue;  // lost on the air
    if (i == 5) packet->bytes[12] |= kPayloadFragmented;
    decoder->receive(packet->bytes);
  }
  // Two packets lost in a row are one gap: the counter counts breaks in the numbering, not lost
  // packets. Four packets arrive, one is refused as fragmented, and the other three give 15
  // frames.
  EXPECT_EQ(1u, decoder->stats().sequence_gaps);
  EXPECT_EQ("packets 4 (dropped 1: fragmented 1), frames 15 (dropped 0), sequence gaps 1, frame count mismatches 0",
            decoder->stats().describe());
  EXPECT_EQ(15 * kSamplesPerFrame, decoder->take_pcm().size());
  EXPECT_TRUE(decoder->pcm().empty());
}

// Frames at another bitpool than the first are found by their own header.
TEST(SbcMediaDecoder, FollowsABitpoolChangeWithinAPacket) {
  SbcConfig config;
  SbcEncoderOptions high;
  high.max_frames_per_packet = 1;
  SbcEncoderOptions low = high;
  low.bitpool = 19;  // 51-octet frames
  std::unique_ptr<SbcMediaEncoder> a = SbcMediaEncoder::create(high, nullptr);
  std::unique_ptr<SbcMediaEncoder> b = SbcMediaEncoder::create(low, nullptr);
  ASSERT_TRUE(a && b);
  TestSignal source({44100, 2});
  Octets packet = a->next_packet(source)->bytes;
  const Octets second = b->next_packet(source)->bytes;
  // Appends only the frame, leaving out the second packet's 12 octets of RTP header and its
  // payload header.
  packet.insert(packet.end(), second.begin() + 13, second.end());
  // The payload header still says one frame; without this the packet would count as a mismatch.
  packet[12] = 2;
  std::unique_ptr<SbcMediaDecoder> decoder = SbcMediaDecoder::create(config, false, nullptr);
  decoder->receive(packet);
  EXPECT_EQ(2u, decoder->stats().frames_decoded);
  EXPECT_EQ(0u, decoder->stats().frames_dropped_total());
  // Shows the bitpool of the last frame decoded, not of the first or of the configuration.
  EXPECT_EQ(19, decoder->stats().last_bitpool);
}

}  // namespace
}  // namespace sim::audio
