// Received media packets: how they are cut into SBC frames and what reaches
// the SinkStream.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/a2dp/a2dp_media.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"
#include "tests/support/sbc_media.h"
#include "tests/support/sink_stream_world.h"

namespace {

using sbc_media::Bytes;
using sbc_media::Config;
using sbc_media::kHighQuality;
using Frames = std::vector<Bytes>;

constexpr Config kDualChannel{SBC_FREQ_48000, SBC_MODE_DUAL_CHANNEL, SBC_BLK_16, SBC_SB_8, SBC_AM_LOUDNESS, 32};
constexpr Config kStereo{SBC_FREQ_32000, SBC_MODE_STEREO, SBC_BLK_12, SBC_SB_8, SBC_AM_SNR, 35};
constexpr Config kMono{SBC_FREQ_16000, SBC_MODE_MONO, SBC_BLK_8, SBC_SB_4, SBC_AM_LOUDNESS, 20};

// Frames of a remote that streams with config.
Frames RemoteFrames(const Config& config, size_t count) {
  sbc_media::Codec remote(config);
  return remote.Encode(sbc_media::Tone(remote.codesize() * count, sbc_media::Channels(config)));
}

// The PCM a fresh decoder gives for these frames, in order.
std::vector<Bytes> ReferencePcm(const Config& config, const Frames& frames) {
  sbc_media::Codec reference(config);
  std::vector<Bytes> out;
  for (const Bytes& f : frames) out.push_back(reference.Decode(f));
  return out;
}

class SinkMediaTest : public testing::Test {
 protected:
  void SetUp() override { pc_.PostReads(32, 1024); }
  void TearDown() override { sink_.reset(); }

  std::vector<Bytes> Delivered() const { return pc_.Delivered(); }

  void Configure(const Config& config, bool content_protection = false) {
    sink_ = std::make_unique<sbc_media::ConfiguredContext>(config, content_protection);
  }

  // From a buffer of exactly the packet's length, so a read past it is caught.
  void Receive(const Bytes& packet) {
    auto copy = std::make_unique<UCHAR[]>(packet.size() + (packet.empty() ? 1 : 0));
    std::copy(packet.begin(), packet.end(), copy.get());
    A2dpSinkProcessAudio(sink_->context(), copy.get(), static_cast<ULONG>(packet.size()));
  }

  SinkStreamWorld pc_;
  std::unique_ptr<sbc_media::ConfiguredContext> sink_;
};

// How a frame of the remote's goes into the packet.
enum class Edit { kWhole, kHalf, kBadCrc, kBitpool255 };

struct Part {
  size_t frame;
  Edit edit = Edit::kWhole;
};

// One packet built from a remote's frames, and which of those frames come out.
struct PacketCase {
  const char* name;
  Config config;
  bool protection_configured;  // on the stream
  bool protection_octet;       // in the packet
  UCHAR payload_header;        // fragmentation bits, frame count
  std::vector<Part> parts;
  std::vector<size_t> delivered;  // indices into the remote's frames
  const char* trace;              // a message the packet must raise, or null
};

Bytes Edited(Bytes frame, Edit edit) {
  switch (edit) {
    case Edit::kWhole:
      break;
    case Edit::kHalf:
      frame.resize(frame.size() / 2);
      break;
    case Edit::kBadCrc:
      frame[3] ^= 0x5A;  // octet 3: CRC-8 over header and scale factors
      break;
    case Edit::kBitpool255:
      frame[2] = 255;  // octet 2: bitpool
      break;
  }
  return frame;
}

Bytes Packet(const Frames& frames, UCHAR payload_header, bool protection_octet = false) {
  return sbc_media::MediaPacket({.content_protection = protection_octet, .payload_header = payload_header}, frames);
}

class PacketCutting : public SinkMediaTest, public testing::WithParamInterface<PacketCase> {};

TEST_P(PacketCutting, DeliversThePcmOfEveryFrameThatDecodes) {
  const PacketCase& c = GetParam();
  Configure(c.config, c.protection_configured);
  const Frames frames = RemoteFrames(c.config, 4);
  Frames in_packet;
  for (const Part& part : c.parts) in_packet.push_back(Edited(frames[part.frame], part.edit));
  platform::trace::Capture capture;
  Receive(Packet(in_packet, c.payload_header, c.protection_octet));

  Frames expected_frames;
  for (size_t i : c.delivered) expected_frames.push_back(frames[i]);
  EXPECT_EQ(ReferencePcm(c.config, expected_frames), Delivered());
  if (c.trace) {
    EXPECT_TRUE(capture.contains(c.trace)) << c.trace;
  }
}

const Edit kHalf = Edit::kHalf;
const Edit kBadCrc = Edit::kBadCrc;
const Edit kBitpool255 = Edit::kBitpool255;

const PacketCase kPacketCases[] = {
    {"ThreeFramesWhereHeaderSaysTwo", kHighQuality, false, false, 2, {{0}, {1}, {2}}, {0, 1, 2}, "differs"},
    {"TwoAndAHalfFramesGiveTwo", kHighQuality, false, false, 3, {{0}, {1}, {2, kHalf}}, {0, 1}, "differs"},
    {"BadCrcFrameIsSkipped", kHighQuality, false, false, 3, {{0}, {1, kBadCrc}, {2}}, {0, 2}, "failed to decode"},
    {"ContentProtectionMovesEveryOffset", kHighQuality, true, true, 3, {{0}, {1}, {2}}, {0, 1, 2}, nullptr},
    // The protection octet is taken for the payload header, the frames' first octets for the bitpool.
    {"ProtectionOctetOnAStreamWithoutItIsMisread", kHighQuality, false, true, 3, {{0}, {1}, {2}}, {}, "differs"},
    {"ProtectionConfiguredButAbsentIsMisread", kHighQuality, true, false, 3, {{0}, {1}, {2}}, {}, nullptr},
    {"DualChannelCountsBothChannelsBits", kDualChannel, false, false, 3, {{0}, {1}, {2}}, {0, 1, 2}, nullptr},
    {"StereoHasNoJoinBits", kStereo, false, false, 4, {{0}, {1}, {2}, {3}}, {0, 1, 2, 3}, nullptr},
    {"MonoFourSubbands", kMono, false, false, 3, {{0}, {1}, {2}}, {0, 1, 2}, nullptr},
    {"FragmentIsNotReassembled", kHighQuality, false, false, 0xC1, {{0, kHalf}}, {}, nullptr},
    {"Bitpool255ReadsNothingPastTheEnd", kHighQuality, false, false, 3, {{0, kBitpool255}, {1}, {2}}, {}, "differs"},
};

INSTANTIATE_TEST_SUITE_P(Sink, PacketCutting, testing::ValuesIn(kPacketCases),
                         [](const testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

// The remote streams at bitpool 35 while the handle was configured with 53.
TEST_F(SinkMediaTest, FramesOfALowerBitpoolThanConfiguredAllDecode) {
  Configure(kHighQuality);
  const Config remote = sbc_media::WithBitpool(kHighQuality, 35);
  const Frames frames = RemoteFrames(remote, 3);
  Receive(Packet(frames, 3));
  EXPECT_EQ(ReferencePcm(remote, frames), Delivered());
}

TEST_F(SinkMediaTest, PacketBeforeStreamConfigurationIsDropped) {
  Configure(kHighQuality);
  sink_->codec()->CodecReady = 0;
  platform::trace::Capture capture;
  Receive(Packet(RemoteFrames(kHighQuality, 2), 2));
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(capture.contains("before stream configuration"));
}

struct ShortCase {
  const char* name;
  bool content_protection;
  size_t length;  // octets kept of a packet of two frames
  bool too_short;
};

class ShortPacket : public SinkMediaTest, public testing::WithParamInterface<ShortCase> {};

// The payload header and the first frame's bitpool octet must be inside the packet.
TEST_P(ShortPacket, IsDroppedBeforeAnyOctetPastItsEndIsRead) {
  const ShortCase& c = GetParam();
  Configure(kHighQuality, c.content_protection);
  Bytes packet = Packet(RemoteFrames(kHighQuality, 2), 2, c.content_protection);
  packet.resize(c.length);
  platform::trace::Capture capture;
  Receive(packet);
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(c.too_short, capture.contains("too short"));
}

INSTANTIATE_TEST_SUITE_P(Sink, ShortPacket,
                         testing::Values(ShortCase{"Empty", false, 0, true},
                                         ShortCase{"RtpHeaderOnly", false, 12, true},
                                         ShortCase{"PayloadHeaderOnly", false, 13, true},
                                         ShortCase{"StopsBeforeBitpool", false, 15, true},
                                         ShortCase{"EndsAtBitpool", false, 16, false},
                                         ShortCase{"ProtectedStopsBeforeBitpool", true, 16, true},
                                         ShortCase{"ProtectedEndsAtBitpool", true, 17, false}),
                         [](const testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

TEST_F(SinkMediaTest, NoScratchBufferDropsThePacket) {
  Configure(kHighQuality);
  platform::trace::Capture capture;
  platform::pool::FaultScope faults;
  platform::pool::fail_nth(1);
  Receive(Packet(RemoteFrames(kHighQuality, 2), 2));
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(capture.contains("no PCM buffer of 512 octets"));
}

TEST_F(SinkMediaTest, ShortReadsGetTheStartOfEachFrame) {
  Configure(kHighQuality);
  pc_.Reopen();
  pc_.PostReads(3, 256);
  const Frames frames = RemoteFrames(kHighQuality, 3);
  Receive(Packet(frames, 3));
  const std::vector<Bytes> full = ReferencePcm(kHighQuality, frames);
  std::vector<Bytes> expected;
  for (const Bytes& pcm : full) expected.emplace_back(pcm.begin(), pcm.begin() + 256);
  EXPECT_EQ(expected, Delivered());
}

// PCM that finds no read is gone; playback resumes with the next frame.
TEST_F(SinkMediaTest, WithoutPendingReadsFramesAreDroppedAndNotCaughtUp) {
  Configure(kHighQuality);
  pc_.Reopen();
  pc_.PostReads(1, 1024);
  const Frames frames = RemoteFrames(kHighQuality, 6);
  Receive(Packet({frames[0], frames[1], frames[2]}, 3));
  EXPECT_EQ(2u, pc_.Dropped());
  pc_.PostReads(8, 1024);
  Receive(Packet({frames[3], frames[4], frames[5]}, 3));

  const std::vector<Bytes> all = ReferencePcm(kHighQuality, frames);
  EXPECT_EQ((std::vector<Bytes>{all[0], all[3], all[4], all[5]}), Delivered());
  EXPECT_EQ(5u, pc_.Pending());
}

// A broken first frame after a codec reset must not set up the decoder: the
// next packets are cut by the configured frame length and decode exactly as
// a fresh decoder gives them.
struct BrokenFirstFrame {
  const char* name;
  size_t octet;
  UCHAR flip;
};

class FirstFrameAfterReset : public SinkMediaTest, public testing::WithParamInterface<BrokenFirstFrame> {};

TEST_P(FirstFrameAfterReset, ThatIsBrokenLeavesTheStreamIntact) {
  Configure(kHighQuality);
  const Frames frames = RemoteFrames(kHighQuality, 4);
  Bytes broken = frames[0];
  broken[GetParam().octet] ^= GetParam().flip;
  Receive(Packet({broken, frames[1]}, 2));
  Receive(Packet({frames[2], frames[3]}, 2));
  EXPECT_EQ(ReferencePcm(kHighQuality, {frames[1], frames[2], frames[3]}), Delivered());
}

INSTANTIATE_TEST_SUITE_P(
    Sink, FirstFrameAfterReset,
    testing::Values(BrokenFirstFrame{"NoSyncWord", 0, 0xFF}, BrokenFirstFrame{"SubbandsBitFlipped", 1, 0x01},
                    BrokenFirstFrame{"ModeBitsFlipped", 1, 0x0C}, BrokenFirstFrame{"CrcWrong", 3, 0x5A}),
    [](const testing::TestParamInfo<BrokenFirstFrame>& info) { return std::string(info.param.name); });

// The frame arithmetic agrees with libsbc's for every shape and any bitpool octet.
TEST(SbcFrameArithmetic, AgreesWithTheCodecForEveryShape) {
  for (UCHAR mode = 0; mode < 4; ++mode) {
    for (UCHAR blocks = 0; blocks < 4; ++blocks) {
      for (UCHAR subbands = 0; subbands < 2; ++subbands) {
        for (unsigned bitpool : {2u, 19u, 53u, 128u, 255u}) {
          sbc_t handle{};
          sbc_init(&handle, 0);
          sbc_media::Apply(&handle,
                           {SBC_FREQ_44100, mode, blocks, subbands, SBC_AM_LOUDNESS, static_cast<UCHAR>(bitpool)});
          SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " blocks " << int(blocks) << " subbands "
                                          << int(subbands) << " bitpool " << bitpool);
          EXPECT_EQ(sbc_get_frame_length(&handle), A2dpSbcFrameLength(&handle));
          EXPECT_EQ(sbc_get_codesize(&handle), A2dpSbcCodesize(&handle));
          sbc_finish(&handle);
        }
      }
    }
  }
}

TEST(StreamFormatWord, CarriesModeHighAndFrequencyLow) {
  EXPECT_EQ(0x00030002u, A2dpMakeStreamFormat(SBC_MODE_JOINT_STEREO, SBC_FREQ_44100));
  EXPECT_EQ(SBC_MODE_DUAL_CHANNEL, A2dpStreamFormatMode(0x00010003u));
  EXPECT_EQ(SBC_FREQ_48000, A2dpStreamFormatFrequency(0x00010003u));
}

}  // namespace
