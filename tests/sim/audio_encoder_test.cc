/*
 * Checks the packets the SBC media encoder builds: their RTP and payload headers, how many frames
 * go into each, and which options are refused. Most tests draw packets from a test signal of
 * limited length until it runs dry; the last two push PCM by hand and collect with pop() and
 * flush(). Sequence number and timestamp carry over from packet to packet inside the encoder, so
 * expected values depend on everything encoded before.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/audio/media_encoder.h"

namespace sim::audio {
namespace {

using Octets = std::vector<uint8_t>;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The result may
// therefore be null, and callers assert on it before use.
std::unique_ptr<SbcMediaEncoder> make_encoder(const SbcEncoderOptions& options) {
  std::string error;
  std::unique_ptr<SbcMediaEncoder> encoder = SbcMediaEncoder::create(options, &error);
  EXPECT_TRUE(encoder) << error;
  return encoder;
}

// Every packet the encoder makes of `frames` of the default signal.
std::vector<MediaPacket> encode_signal(SbcMediaEncoder& encoder, uint64_t frames) {
  // `frames` counts PCM frames, one sample per channel, and not SBC frames: 640 of them fill one
  // default packet of 5 x 128. The source takes its rate and channels from the encoder's
  // configuration, and the loop ends when it has no more to give.
  const SbcConfig& config = encoder.options().config;
  TestSignal source({config.sample_rate_hz(), config.channels()}, frames);
  std::vector<MediaPacket> packets;
  while (std::optional<MediaPacket> packet = encoder.next_packet(source)) packets.push_back(std::move(*packet));
  return packets;
}

// `n` must not exceed the packet's size, as the iterator range is not checked.
Octets head(const MediaPacket& packet, size_t n) {
  return Octets(packet.bytes.begin(), packet.bytes.begin() + static_cast<ptrdiff_t>(n));
}

TEST(SbcMediaEncoder, HeadersCountPacketsAndSamples) {
  SbcEncoderOptions options;  // 44.1 kHz joint stereo 16/8 loudness, bitpool 53: 119-octet frames
  // Both counters start just below their limit so that the second packet shows them wrapping. The
  // timestamp is 512 short of 2^32, so adding 640 gives 128, or 0x80.
  options.first_sequence = 0xFFFF;
  options.first_timestamp = 0xFFFFFE00;
  std::unique_ptr<SbcMediaEncoder> encoder = make_encoder(options);
  ASSERT_TRUE(encoder);
  const std::vector<MediaPacket> packets = encode_signal(*encoder, 3 * 640);
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ((Octets{0x80,                    // version 2, no padding, no extension, no CSRC
                    0x60,                    // marker clear, payload type 96
                    0xFF, 0xFF,              // sequence number
                    0xFF, 0xFF, 0xFE, 0x00,  // timestamp
                    0x53, 0x49, 0x4D, 0x31,  // SSRC
                    0x05,                    // not fragmented, 5 frames
                    0x9C,                    // SBC syncword
                    0xBD,                    // 44.1 kHz, 16 blocks, joint stereo, loudness, 8 subbands
                    0x35}),                  // bitpool 53
            head(packets[0], 16));
  EXPECT_EQ((Octets{0x80, 0x60, 0x00, 0x00,  // sequence number wrapped
                    0x00, 0x00, 0x00, 0x80,  // timestamp + 5 x 128 samples, wrapped
                    0x53, 0x49, 0x4D, 0x31, 0x05}),
            head(packets[1], 13));
  EXPECT_EQ((Octets{0x80, 0x60, 0x00, 0x01,  // sequence number
                    0x00, 0x00, 0x03, 0x00,  // timestamp
                    0x53, 0x49, 0x4D, 0x31, 0x05}),
            head(packets[2], 13));
  for (const MediaPacket& packet : packets) {
    EXPECT_EQ(608u, packet.bytes.size());  // 13 + 5 x 119
    EXPECT_EQ(640u, packet.samples);
  }
  // The values for a fourth packet: sequence 0xFFFF, 0, 1 and then 2; timestamp 0x300 + 640 =
  // 0x580.
  EXPECT_EQ(2, encoder->next_sequence());
  EXPECT_EQ(0x00000580u, encoder->next_timestamp());
}

TEST(SbcMediaEncoder, ContentProtectionHeaderPrecedesThePayloadHeader) {
  SbcEncoderOptions options;
  options.content_protection = true;
  options.cp_header = 0x02;
  options.ssrc = 0x01020304;
  std::unique_ptr<SbcMediaEncoder> encoder = make_encoder(options);
  ASSERT_TRUE(encoder);
  const std::vector<MediaPacket> packets = encode_signal(*encoder, 640);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ((Octets{0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,  // SSRC
                    0x02,    // content protection: Cp-bit
                    0x05,    // 5 frames
                    0x9C}),  // first frame
            head(packets[0], 15));
  // One octet more than the unprotected packet, 14 + 5 x 119.
  EXPECT_EQ(609u, packets[0].bytes.size());
}

// The fields up to `max_frames` are input for the encoder; `frame_length` and `frames_per_packet`
// are what it must work out from them.
struct PacketSizeCase {
  const char* name;
  SbcConfig config;
  int bitpool;
  size_t mtu;
  bool content_protection;
  int max_frames;
  size_t frame_length;
  int frames_per_packet;
};

class PacketSize : public testing::TestWithParam<PacketSizeCase> {};

TEST_P(PacketSize, FillsTheMtuUpToFifteenFrames) {
  const PacketSizeCase& c = GetParam();
  SbcEncoderOptions options;
  options.config = c.config;
  options.bitpool = c.bitpool;
  options.mtu = c.mtu;
  options.content_protection = c.content_protection;
  options.max_frames_per_packet = c.max_frames;
  std::unique_ptr<SbcMediaEncoder> encoder = make_encoder(options);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(c.frame_length, encoder->frame_length());
  EXPECT_EQ(c.frames_per_packet, encoder->frames_per_packet());
  const size_t header = c.content_protection ? 14 : 13;
  // A second and a bit, so the last packet is a short one.
  const std::vector<MediaPacket> packets =
      encode_signal(*encoder, static_cast<uint64_t>(c.config.sample_rate_hz()) + 100);
  // Guarantees at least one packet before the last, otherwise the check for full packets below
  // would never run.
  ASSERT_GT(packets.size(), 1u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const MediaPacket& p = packets[i];
    SCOPED_TRACE(i);
    ASSERT_LE(p.bytes.size(), c.mtu);
    ASSERT_LE(p.frames, kMaxFramesPerPacket);
    // The last packet is exempt, since the signal may end before it is full.
    if (i + 1 < packets.size()) {
      EXPECT_EQ(c.frames_per_packet, p.frames);
    }
    EXPECT_EQ(header + static_cast<size_t>(p.frames) * c.frame_length, p.bytes.size());
    // Compares the whole octet, so the fragmentation flags above the frame count must be clear
    // too.
    EXPECT_EQ(p.frames, p.bytes[header - 1]);
    // Samples are counted per channel and include the silence that completes a last frame.
    EXPECT_EQ(static_cast<uint32_t>(p.frames * c.config.samples_per_frame()), p.samples);
    // One bitpool for the whole stream gives frames of equal length, so a syncword must stand at
    // each multiple of it.
    for (int f = 0; f < p.frames; ++f) EXPECT_EQ(0x9C, p.bytes[header + static_cast<size_t>(f) * c.frame_length]);
  }
}

// The bitpool maxima of the mono and dual channel shapes are the limits of the frame itself, 16 x
// subbands: 64 for four subbands and 128 for eight.
constexpr SbcConfig kJoint{SbcFrequency::k44100, SbcChannelMode::kJointStereo, 16, 8, SbcAllocation::kLoudness, 2, 53};
constexpr SbcConfig kSmallMono{SbcFrequency::k16000, SbcChannelMode::kMono, 4, 4, SbcAllocation::kLoudness, 2, 64};
constexpr SbcConfig kDual{SbcFrequency::k48000, SbcChannelMode::kDualChannel, 16, 8, SbcAllocation::kSnr, 2, 128};

// The expected count is the room after the header divided by the frame length, rounded down, then
// capped. Joint672 has (672 - 13) / 119 = 5; DualChannel has (1021 - 13) / 268 = 3. Frames of 7
// octets would fit 94 times into 672, so the cap of 15 decides there, and the option's cap of 4
// does for CappedByOption.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PacketSize,
    testing::Values(PacketSizeCase{"Joint672", kJoint, 53, 672, false, 15, 119, 5},
                    PacketSizeCase{"Joint895", kJoint, 53, 895, false, 15, 119, 7},
                    PacketSizeCase{"JointExactFit", kJoint, 53, 13 + 3 * 119, false, 15, 119, 3},
                    PacketSizeCase{"JointOneFrameProtected", kJoint, 53, 14 + 119, true, 15, 119, 1},
                    PacketSizeCase{"SmallFramesCappedAtFifteen", kSmallMono, 2, 672, false, 15, 7, 15},
                    PacketSizeCase{"CappedByOption", kJoint, 19, 1021, false, 4, 51, 4},
                    PacketSizeCase{"DualChannel", kDual, 64, 1021, false, 15, 268, 3}),
    [](const testing::TestParamInfo<PacketSizeCase>& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  SbcEncoderOptions options;
};

// Starts from the default options so that a table entry names only what it spoils. The plain
// function pointer accepts lambdas without captures only.
SbcEncoderOptions with(void (*change)(SbcEncoderOptions&)) {
  SbcEncoderOptions options;
  change(options);
  return options;
}

class RefusedOptions : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, AreReportedNotEncoded) {
  std::string error;
  EXPECT_FALSE(SbcMediaEncoder::create(GetParam().options, &error));
  EXPECT_FALSE(error.empty());
}

// The values sit just past each limit: bitpool 54 against a maximum of 53, an MTU of 131 where one
// frame needs 132, and 0 and 16 frames around the allowed 1 to 15.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOptions,
    testing::Values(RefusedCase{"BitpoolAboveConfigured", with([](SbcEncoderOptions& o) { o.bitpool = 54; })},
                    RefusedCase{"BitpoolBelowConfigured", with([](SbcEncoderOptions& o) {
                                  o.config.min_bitpool = 10;
                                  o.bitpool = 9;
                                })},
                    RefusedCase{"BitpoolAboveFrameLimit", with([](SbcEncoderOptions& o) {
                                  o.config = kSmallMono;  // mono, 4 subbands: 64 at most
                                  // Widens the configured range so that 65 lies inside it; only
                                  // the limit of the frame shape is left to refuse it.
                                  o.config.max_bitpool = 80;
                                  o.bitpool = 65;
                                })},
                    RefusedCase{"MtuBelowOneFrame", with([](SbcEncoderOptions& o) { o.mtu = 13 + 118; })},
                    RefusedCase{"MtuBelowOneProtectedFrame", with([](SbcEncoderOptions& o) {
                                  // Enough for one frame without protection, but one octet short
                                  // with it.
                                  o.mtu = 13 + 119;
                                  o.content_protection = true;
                                })},
                    RefusedCase{"NoFramesPerPacket", with([](SbcEncoderOptions& o) { o.max_frames_per_packet = 0; })},
                    RefusedCase{"SixteenFramesPerPacket",
                                with([](SbcEncoderOptions& o) { o.max_frames_per_packet = 16; })},
                    RefusedCase{"InvalidConfig", with([](SbcEncoderOptions& o) { o.config.blocks = 5; })}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(SbcMediaEncoder, FlushPadsTheLastFrameWithSilence) {
  std::unique_ptr<SbcMediaEncoder> encoder = make_encoder({});
  ASSERT_TRUE(encoder);
  std::vector<int16_t> pcm(2 * 192, 1000);  // one and a half frames
  encoder->push(pcm);
  // 192 PCM frames hold one complete SBC frame, and pop() gives out only full packets, here of
  // five.
  EXPECT_FALSE(encoder->pop());
  const std::optional<MediaPacket> packet = encoder->flush();
  ASSERT_TRUE(packet);
  EXPECT_EQ(2, packet->frames);
  EXPECT_EQ(256u, packet->samples);
  EXPECT_EQ(13u + 2 * 119, packet->bytes.size());
  // The first flush took everything, so there is nothing left to pad and no empty packet is made.
  EXPECT_FALSE(encoder->flush());
  // The timestamp moves by the 256 samples sent, padding included, and not by the 192 pushed.
  EXPECT_EQ(256u, encoder->next_timestamp());
}

TEST(SbcMediaEncoder, PushedPcmComesOutInWholePackets) {
  std::unique_ptr<SbcMediaEncoder> encoder = make_encoder({});
  ASSERT_TRUE(encoder);
  std::vector<int16_t> pcm(2 * 1000);
  int packets = 0;
  for (int i = 0; i < 32; ++i) {  // 32000 frames in odd-sized pieces
    // 1000 is no multiple of 640, so the encoder must keep the rest between pushes: the first push
    // gives one packet and leaves 360, the second gives two and leaves 80.
    encoder->push(pcm);
    while (encoder->pop()) ++packets;
  }
  // 32000 is exactly 50 x 640, so no flush is needed and nothing is left over.
  EXPECT_EQ(32000 / 640, packets);
  EXPECT_EQ(static_cast<uint32_t>(packets * 640), encoder->next_timestamp());
}

}  // namespace
}  // namespace sim::audio
