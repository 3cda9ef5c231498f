// PCM from the render stream: how it is cut into SBC frames, packed into
// media packets and sent on the media channel (a real one, which a headset
// opened: what it receives is what was sent).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_context.h"
#include "platform/kernel/trace.h"
#include "tests/support/channel_world.h"
#include "tests/support/sbc_media.h"

namespace {

using sbc_media::Bytes;
using sbc_media::Config;
using sbc_media::kHighQuality;
using Frames = std::vector<Bytes>;

// Mono, 4 blocks, 4 subbands at the lowest bitpool: 7-octet frames, 32 PCM octets.
constexpr Config kTiny{SBC_FREQ_16000, SBC_MODE_MONO, SBC_BLK_4, SBC_SB_4, SBC_AM_LOUDNESS, 2};
// One render packet: 10 ms of 44.1 kHz 16-bit stereo.
constexpr size_t kRenderPacket = 441 * 4;

class SourceMediaTest : public testing::Test {
 protected:
  void TearDown() override { source_.reset(); }

  // A codec configured as given, sending on the PC's media channel to a
  // headset that takes packets of up to 1021 octets.
  void Start(const Config& config, USHORT packet_limit, bool content_protection = false) {
    config_ = config;
    source_ = std::make_unique<sbc_media::ConfiguredContext>(config, content_protection);
    context()->Signalling = pc_.context();
    context()->PacketLimit = packet_limit;
  }

  A2dpContext* context() { return source_->context(); }
  A2dpCodecContext* codec() { return source_->codec(); }

  void Write(const Bytes& pcm, size_t offset, size_t length) {
    // A buffer of exactly the piece, so a read past it is caught.
    auto piece = std::make_unique<UCHAR[]>(length + 1);
    std::copy(pcm.begin() + offset, pcm.begin() + offset + length, piece.get());
    A2dpSourcePcmIntake(context(), piece.get(), static_cast<ULONG>(length));
  }

  // The whole PCM in pieces of the given sizes, repeated until it is used up.
  void WriteInPieces(const Bytes& pcm, const std::vector<size_t>& sizes) {
    size_t offset = 0;
    for (size_t i = 0; offset < pcm.size(); ++i) {
      const size_t n = std::min(sizes[i % sizes.size()], pcm.size() - offset);
      Write(pcm, offset, n);
      offset += n;
    }
  }

  // What the headset received on the media channel since the last call.
  std::vector<Bytes> Sent() { return pc_.Taken(ChannelWorld::Kind::kMedia); }

  // What the packets must be: a fresh encoder's frames of the same PCM,
  // split by the frame counts given, each behind its header.
  std::vector<Bytes> Expected(const Bytes& pcm, const std::vector<size_t>& frames_per_packet, USHORT sequence,
                              ULONG timestamp, bool content_protection) {
    sbc_media::Codec reference(config_);
    const Frames frames = reference.Encode(pcm);
    std::vector<Bytes> packets;
    size_t next = 0;
    for (size_t n : frames_per_packet) {
      timestamp += static_cast<ULONG>(n);  // counts frames, including this packet's
      const Frames in_packet(frames.begin() + next, frames.begin() + next + n);
      packets.push_back(sbc_media::MediaPacket({.sequence = sequence++,
                                                .timestamp = timestamp,
                                                .content_protection = content_protection,
                                                .payload_header = static_cast<UCHAR>(n)},
                                               in_packet));
      next += n;
    }
    return packets;
  }

  Config config_{};
  ChannelWorld pc_{1021, true};
  std::unique_ptr<sbc_media::ConfiguredContext> source_;
};

struct PackingCase {
  const char* name;
  Config config;
  USHORT packet_limit;
  bool content_protection;
  USHORT first_sequence;
  ULONG first_timestamp;
  size_t frames;                          // frames of PCM written
  std::vector<size_t> frames_per_packet;  // of the packets sent
};

class Packing : public SourceMediaTest, public testing::WithParamInterface<PackingCase> {};

TEST_P(Packing, SendsEachPacketWhenTheNextFrameWouldNotFit) {
  const PackingCase& c = GetParam();
  Start(c.config, c.packet_limit, c.content_protection);
  codec()->SequenceNumber = c.first_sequence;
  codec()->Timestamp = c.first_timestamp;
  // The render endpoint's PCM is stereo whatever the stream; mono carries the mix.
  const bool mono = c.config.mode == SBC_MODE_MONO;
  const Bytes pcm = sbc_media::Tone(codec()->Codesize * (mono ? 2 : 1) * c.frames, 2);
  WriteInPieces(pcm, {kRenderPacket});

  const Bytes stream_pcm = mono ? sbc_media::MixToMono(pcm) : pcm;
  EXPECT_EQ(Expected(stream_pcm, c.frames_per_packet, c.first_sequence, c.first_timestamp, c.content_protection),
            Sent());
  size_t sent_frames = 0;
  for (size_t n : c.frames_per_packet) sent_frames += n;
  EXPECT_EQ(c.frames - sent_frames, codec()->FramesInPacket);
}

constexpr Config kBitpool49 = {SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_BLK_16, SBC_SB_8, SBC_AM_LOUDNESS, 49};

const PackingCase kPackingCases[] = {
    // 13 + 5 x 119 = 608; a sixth frame would end at 727.
    {"FivePerPacketAtLimit672", kHighQuality, 672, false, 0, 0, 11, {5, 5}},
    // 13 + 9 x 111 = 1012.
    {"NinePerPacketAtLimit1021", kBitpool49, 1021, false, 0, 0, 19, {9, 9}},
    // The packet buffer holds 1024 octets: 13 + 8 x 119 = 965.
    {"LimitAbove1024IsHeldToTheBuffer", kHighQuality, 2000, false, 0, 0, 17, {8, 8}},
    // 7-octet frames: 94 would fit in 672, the payload header counts 15.
    {"FifteenFramesAtMost", kTiny, 672, false, 0, 0, 31, {15, 15}},
    {"ContentProtectionHeader", kHighQuality, 672, true, 0, 0, 11, {5, 5}},
    {"SequenceAndTimestampWrap", kHighQuality, 672, false, 65535, 0xFFFFFFFE, 10, {5, 5}},
};

INSTANTIATE_TEST_SUITE_P(Source, Packing, testing::ValuesIn(kPackingCases),
                         [](const testing::TestParamInfo<PackingCase>& info) { return std::string(info.param.name); });

TEST_F(SourceMediaTest, HeaderFieldsAreAsSent) {
  Start(kHighQuality, 672, true);
  codec()->SequenceNumber = 0x1234;
  codec()->Timestamp = 0x00ABCDEF;
  WriteInPieces(sbc_media::Tone(512 * 5, 2), {512});
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(14u + 5 * 119, sent[0].size());
  const Bytes header(sent[0].begin(), sent[0].begin() + 14);
  EXPECT_EQ((Bytes{0x80,                    // RTP version 2
                   0x60,                    // payload type 96
                   0x12, 0x34,              // sequence number
                   0x00, 0xAB, 0xCD, 0xF4,  // timestamp: five frames on
                   0x84, 0x4D, 0x00, 0xA0,  // synchronisation source
                   0x02,                    // content protection: SCMS-T
                   0x05}),                  // payload header: 5 frames
            header);
  EXPECT_EQ(0x9C, sent[0][14]);  // first frame's sync word
}

struct PiecesCase {
  const char* name;
  std::vector<size_t> sizes;  // repeated until the PCM is used up
};

class Pieces : public SourceMediaTest, public testing::WithParamInterface<PiecesCase> {};

// However the render stream cuts its PCM, the packets are the same.
TEST_P(Pieces, DoNotChangeThePackets) {
  Start(kHighQuality, 672);
  const Bytes pcm = sbc_media::Tone(512 * 60, 2);
  WriteInPieces(pcm, GetParam().sizes);
  EXPECT_EQ(Expected(pcm, std::vector<size_t>(12, 5), 0, 0, false), Sent());
}

// Render packets of 1764 octets in a cyclic buffer of 4800: a packet that
// crosses the buffer's end comes in two pieces.
std::vector<size_t> CyclicPieces() {
  std::vector<size_t> sizes;
  size_t position = 0;
  for (int i = 0; i < 40; ++i) {
    const size_t first = std::min(kRenderPacket, 4800 - position);
    sizes.push_back(first);
    if (first < kRenderPacket) sizes.push_back(kRenderPacket - first);
    position = (position + kRenderPacket) % 4800;
  }
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(Source, Pieces,
                         testing::Values(PiecesCase{"OneChunk", {512 * 60}}, PiecesCase{"OneFrameEach", {512}},
                                         PiecesCase{"RenderPackets", {kRenderPacket}},
                                         PiecesCase{"CutAtTheCyclicBuffersEnd", CyclicPieces()},
                                         PiecesCase{"OddSmallPieces", {1, 7, 333, 2, 1000}}),
                         [](const testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

TEST_F(SourceMediaTest, RemainderCompletesTheFirstFrameOfTheNextPiece) {
  Start(kHighQuality, 672);
  const Bytes pcm = sbc_media::Tone(600, 2);
  Write(pcm, 0, 100);
  EXPECT_EQ(100u, context()->RemainderFill);
  EXPECT_EQ(0u, codec()->FramesInPacket);
  Write(pcm, 100, 500);
  EXPECT_EQ(88u, context()->RemainderFill);
  EXPECT_EQ(Bytes(pcm.begin() + 512, pcm.end()), Bytes(context()->PcmRemainder, context()->PcmRemainder + 88));
  ASSERT_EQ(1u, codec()->FramesInPacket);
  ASSERT_EQ(13u + 119, codec()->WriteOffset);
  sbc_media::Codec reference(kHighQuality);
  EXPECT_EQ(reference.Encode(Bytes(pcm.begin(), pcm.begin() + 512))[0],
            Bytes(codec()->PacketBuffer + 13, codec()->PacketBuffer + 13 + 119));
}

struct DropCase {
  const char* name;
  ULONG state;
  USHORT codesize;
  const char* trace;
};

class Dropped : public SourceMediaTest, public testing::WithParamInterface<DropCase> {};

TEST_P(Dropped, PcmIsNotEncoded) {
  const DropCase& c = GetParam();
  Start(kHighQuality, 672);
  context()->State = c.state;
  codec()->Codesize = c.codesize;
  platform::trace::Capture capture;
  WriteInPieces(sbc_media::Tone(512 * 12, 2), {kRenderPacket});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(0u, codec()->FramesInPacket);
  EXPECT_EQ(0u, context()->RemainderFill);
  EXPECT_TRUE(capture.contains(c.trace));
}

INSTANTIATE_TEST_SUITE_P(Source, Dropped,
                         testing::Values(DropCase{"OpenButNotStreaming", A2DP_STATE_OPEN, 512, "not streaming"},
                                         DropCase{"Idle", A2DP_STATE_IDLE, 512, "not streaming"},
                                         DropCase{"NoCodecResetYet", A2DP_STATE_STREAMING, 0, "codesize 0"}),
                         [](const testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// A lost packet is not sent again; the next one carries the next sequence number.
TEST_F(SourceMediaTest, RefusedSendLosesThePacketAndCountsOn) {
  Start(kHighQuality, 672);
  pc_.stack().refuse_send_in(1);
  platform::trace::Capture capture;
  const Bytes pcm = sbc_media::Tone(512 * 10, 2);
  WriteInPieces(pcm, {kRenderPacket});
  EXPECT_TRUE(capture.contains("lost: STATUS_INSUFFICIENT_RESOURCES"));
  const auto expected = Expected(pcm, {5, 5}, 0, 0, false);
  EXPECT_EQ(std::vector<Bytes>{expected[1]}, Sent());
}

TEST_F(SourceMediaTest, WithoutAMediaChannelThePacketIsLost) {
  Start(kHighQuality, 672);
  AvdtpContext without_media{};
  context()->Signalling = &without_media;
  platform::trace::Capture capture;
  WriteInPieces(sbc_media::Tone(512 * 5, 2), {kRenderPacket});
  EXPECT_TRUE(capture.contains("no media channel"));
  EXPECT_EQ(1u, codec()->SequenceNumber);
  EXPECT_EQ(13u, codec()->WriteOffset);
}

// A limit too small for one frame: the encoder fails, the rest of the piece
// is dropped, and a remainder being completed keeps its fill.
TEST_F(SourceMediaTest, FrameThatCannotFitIsNotEncoded) {
  Start(kHighQuality, 100);
  platform::trace::Capture capture;
  const Bytes pcm = sbc_media::Tone(2048, 2);
  Write(pcm, 0, kRenderPacket);
  EXPECT_TRUE(capture.contains("SBC encode failed"));
  EXPECT_TRUE(capture.contains("packet limit 100, write offset 13"));
  EXPECT_EQ(0u, context()->RemainderFill);
  Write(pcm, 0, 100);
  Write(pcm, 100, 500);
  EXPECT_EQ(100u, context()->RemainderFill);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(0u, codec()->FramesInPacket);
}

}  // namespace
