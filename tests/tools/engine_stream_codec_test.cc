// What a configured and started stream leaves in the role context's codec:
// the encoder bitpool for the media channel's packet limit, and the write
// offset with and without SCMS-T. Scripts show the bytes of these sessions;
// these tests read what the bytes cannot show.
#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_media.h"
#include "driver/a2dp/a2dp_settings.h"
#include "tests/support/sbc_media.h"
#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kRemote = 0x001B66112233;
constexpr uint64_t kEdr3 = 0x6000000;  // EDR ACL 2 and 3 Mb/s

class StreamCodec : public PcSession {
 protected:
  // The PC as source configures, opens and starts the remote's SEID 1.
  void SourceStream(sim::ScriptedRemote& remote, const Bytes& capabilities) {
    Connect(remote, A2DP_ROLE_SOURCE);
    Accept(remote, NextCommand(remote, kDiscover), kDiscover, FreeSeps({1}, 1));
    Accept(remote, NextCommand(remote, kGetCapabilities), kGetCapabilities, capabilities);
    Accept(remote, NextCommand(remote, kSetConfiguration, &set_configuration_), kSetConfiguration);
    Accept(remote, NextCommand(remote, kOpen), kOpen);  // the PC opens the media channel
    Accept(remote, NextCommand(remote, kStart), kStart);
    EXPECT_EQ(A2DP_STATE_STREAMING, Role(remote, A2DP_ROLE_SOURCE)->State.load());
  }

  // The remote configures, opens and starts the PC's sink SEP (SEID 2).
  void SinkStream(sim::ScriptedRemote& remote, const Bytes& capabilities) {
    remote.open_avdtp_channel();
    platform::run_until_idle();
    Bytes set = {0x08, 0x04};  // ACP SEID 2, INT SEID 1
    set.insert(set.end(), capabilities.begin(), capabilities.end());
    Command(remote, 0, kSetConfiguration, set);
    Command(remote, 1, kOpen, {0x08});
    remote.open_avdtp_channel();  // media channel
    platform::run_until_idle();
    Command(remote, 2, kStart, {0x08});
    EXPECT_EQ(A2DP_STATE_STREAMING, Role(remote, A2DP_ROLE_SINK)->State.load());
  }

  Bytes set_configuration_;
};

struct BitpoolCase {
  const char* name;
  bool pc_sink;
  uint16_t remote_mtu;
  uint64_t features;
  bool prefer_48khz;
  USHORT packet_limit;
  UCHAR bitpool;
};

class StreamBitpool : public StreamCodec, public testing::WithParamInterface<BitpoolCase> {};

// Bitpool range 2..53 (MaxBitpool 53, the remote offers up to 53).
TEST_P(StreamBitpool, EncoderBitpoolFitsThePacketLimit) {
  const BitpoolCase& c = GetParam();
  platform::registry::set_setting(u"MaxBitpool", 53);
  platform::registry::set_setting(u"ShowCurrentBitpool", 1);
  if (c.prefer_48khz) platform::registry::set_setting(u"Prefer48kHz", 1);
  sim::ScriptedRemote& remote = AddRemote(kRemote, !c.pc_sink, c.remote_mtu, c.features);
  Start(remote);
  if (c.pc_sink) {
    SinkStream(remote, SbcCapabilities());
  } else {
    SourceStream(remote, SbcCapabilities());
  }
  const A2dpContext* role = Role(remote, c.pc_sink ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE);
  EXPECT_EQ(c.packet_limit, role->PacketLimit);
  EXPECT_EQ(2, role->MinBitpool);
  EXPECT_EQ(53, role->MaxBitpool);
  EXPECT_EQ(c.bitpool, role->Codec->Handle.bitpool);
  EXPECT_EQ(c.bitpool, platform::registry::get_setting(u"Bitpool").value_or(0));  // ShowCurrentBitpool
}

INSTANTIATE_TEST_SUITE_P(Limits, StreamBitpool,
                         testing::Values(
                             // A = 656, F = 656 / 119 + 1 = 6, H = (109 - 13) / 2 = 48, middle 27.
                             BitpoolCase{"Source672", false, 672, 0, false, 672, 48},
                             // A = 1005, F = 9, H = (111 - 13) / 2 = 49.
                             BitpoolCase{"Source1021Edr3", false, 1021, kEdr3, false, 1021, 49},
                             BitpoolCase{"Sink672", true, 672, 0, false, 672, 48},
                             // The PC offers 1021 only to a remote with EDR 3 Mb/s; else the limit stays 672.
                             BitpoolCase{"Source1021WithoutEdr", false, 1021, 0, false, 672, 48},
                             BitpoolCase{"Source1021Edr2", false, 1021, 0x2000000, false, 672, 48},
                             BitpoolCase{"Sink1021Edr3", true, 1021, kEdr3, false, 1021, 49},
                             // Prefer48kHz runs the encoder at the maximum whatever the packet limit.
                             BitpoolCase{"Source672Prefer48kHz", false, 672, 0, true, 672, 53},
                             BitpoolCase{"Source1021Prefer48kHz", false, 1021, kEdr3, true, 1021, 53}),
                         [](const testing::TestParamInfo<BitpoolCase>& info) { return std::string(info.param.name); });

struct ScmsTCase {
  const char* name;
  bool pc_sink;
  bool setting;        // CpEnabled (source) or SinkCpEnabled (sink)
  bool remote_scms_t;  // the remote lists SCMS-T, or configures it
  ULONG write_offset;
};

class StreamScmsT : public StreamCodec, public testing::WithParamInterface<ScmsTCase> {};

TEST_P(StreamScmsT, WriteOffsetMakesRoomForTheContentProtectionHeader) {
  const ScmsTCase& c = GetParam();
  if (c.setting) platform::registry::set_setting(c.pc_sink ? u"SinkCpEnabled" : u"CpEnabled", 1);
  sim::ScriptedRemote& remote = AddRemote(kRemote, !c.pc_sink);
  Start(remote);
  if (c.pc_sink) {
    SinkStream(remote, SbcCapabilities(c.remote_scms_t));
  } else {
    SourceStream(remote, SbcCapabilities(c.remote_scms_t));
    // The configuration carries SCMS-T exactly when the stream uses it.
    EXPECT_EQ(c.write_offset == 14 ? 18u : 14u, set_configuration_.size());
  }
  const A2dpContext* role = Role(remote, c.pc_sink ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE);
  EXPECT_EQ(c.write_offset == 14, role->ContentProtectionActive);
  EXPECT_EQ(c.write_offset, role->Codec->WriteOffset);
}

INSTANTIATE_TEST_SUITE_P(Roles, StreamScmsT,
                         testing::Values(ScmsTCase{"SourceBoth", false, true, true, 14},
                                         ScmsTCase{"SourceSettingOnly", false, true, false, 13},
                                         ScmsTCase{"SourceRemoteOnly", false, false, true, 13},
                                         ScmsTCase{"SinkBoth", true, true, true, 14},
                                         ScmsTCase{"SinkSettingOnly", true, true, false, 13},
                                         ScmsTCase{"SinkRemoteOnly", true, false, true, 13}),
                         [](const testing::TestParamInfo<ScmsTCase>& info) { return std::string(info.param.name); });

// Media Transport, then an SBC Media Codec element: 44.1 kHz with the given
// channel mode bits, 16 blocks, eight subbands, loudness, the bitpool range.
Bytes Capabilities44k(UCHAR mode_bits, UCHAR min_bitpool, UCHAR max_bitpool) {
  return {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, static_cast<UCHAR>(0x20 | mode_bits), 0x15, min_bitpool, max_bitpool};
}

struct RangeCase {
  const char* name;
  bool pc_sink;
  UCHAR remote_min, remote_max;
  UCHAR min, max;  // the role context's range
  UCHAR bitpool;   // of the handle once started
};

class StreamRange : public StreamCodec, public testing::WithParamInterface<RangeCase> {};

// MaxBitpool is absent: 36.
TEST_P(StreamRange, RemoteMinimumAboveTheMaximumIsTheBitpool) {
  const RangeCase& c = GetParam();
  sim::ScriptedRemote& remote = AddRemote(kRemote, !c.pc_sink);
  Start(remote);
  const Bytes capabilities = Capabilities44k(0x01, c.remote_min, c.remote_max);
  if (c.pc_sink) {
    SinkStream(remote, capabilities);
  } else {
    SourceStream(remote, capabilities);
  }
  const A2dpContext* role = Role(remote, c.pc_sink ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE);
  EXPECT_EQ(c.min, role->MinBitpool);
  EXPECT_EQ(c.max, role->MaxBitpool);
  EXPECT_EQ(c.bitpool, role->Codec->Handle.bitpool);
}

INSTANTIATE_TEST_SUITE_P(Ranges, StreamRange,
                         testing::Values(RangeCase{"Source40To53", false, 40, 53, 40, 40, 40},
                                         RangeCase{"Sink40To53", true, 40, 53, 40, 40, 40},
                                         RangeCase{"Source53Only", false, 53, 53, 53, 53, 53},
                                         // A = 656, F = 656 / 85 + 1 = 8, H = (82 - 13) / 2 = 34, middle 19.
                                         RangeCase{"SourceWithinTheMaximum", false, 2, 53, 2, 36, 34}),
                         [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The render endpoint gives stereo PCM; a remote that takes only mono gets
// the mean of the two channels, at the endpoint's speed.
TEST_F(StreamCodec, MonoStreamCarriesTheMixOfTheEndpointsChannels) {
  sim::ScriptedRemote& remote = AddRemote(kRemote, /*offers_sink=*/true);
  Start(remote);
  SourceStream(remote, Capabilities44k(0x08, 2, 53));  // mono only
  ASSERT_EQ(14u, set_configuration_.size());
  EXPECT_EQ(0x28, set_configuration_[10]);  // 44.1 kHz, mono
  A2dpContext* source = Role(remote, A2DP_ROLE_SOURCE);
  constexpr size_t kRenderPacket = 441 * 4;  // 10 ms of 44.1 kHz 16-bit stereo
  const Bytes pcm = sbc_media::Tone(kRenderPacket * 10, 2);
  for (size_t offset = 0; offset < pcm.size(); offset += kRenderPacket) {
    A2dpSourcePcmIntake(source, pcm.data() + offset, static_cast<ULONG>(kRenderPacket));
  }
  platform::run_until_idle();

  // 4410 samples per channel make 34 frames of 128; those of full packets were sent.
  const std::vector<Bytes> sent = MediaFrames(remote);
  EXPECT_EQ(34u, sent.size() + source->Codec->FramesInPacket);
  const sbc_media::Config mono{SBC_FREQ_44100, SBC_MODE_MONO,   SBC_BLK_16,
                               SBC_SB_8,       SBC_AM_LOUDNESS, source->Codec->Handle.bitpool};
  sbc_media::Codec reference(mono);
  std::vector<Bytes> expected = reference.Encode(sbc_media::MixToMono(pcm));
  ASSERT_GE(expected.size(), sent.size());
  expected.resize(sent.size());
  EXPECT_EQ(expected, sent);
}

// A phone that streams another shape than configured: a well-formed frame is
// followed, a broken first frame after the reset is not.
struct ShapeCase {
  const char* name;
  UCHAR configured_mode;  // channel mode bits of the configuration
  sbc_media::Config sent;  // what the phone's frames really are
  int broken_octet;        // of the first frame, or -1
  UCHAR flip;
  ULONG format;  // stream-format word afterwards
};

class StreamShape : public StreamCodec, public testing::WithParamInterface<ShapeCase> {};

TEST_P(StreamShape, SinkFollowsWellFormedFramesOnly) {
  const ShapeCase& c = GetParam();
  sim::ScriptedRemote& remote = AddRemote(kRemote, /*offers_sink=*/false);
  Start(remote);
  // The audio service's reads of the sink's PCM, one block each.
  sim::user::SinkStreamFile stream;
  ASSERT_EQ(0u, stream.open());
  stream.read(16, 4096);
  SinkStream(remote, Capabilities44k(c.configured_mode, 2, 53));
  sbc_media::Codec phone(c.sent);
  std::vector<Bytes> frames = phone.Encode(sbc_media::Tone(phone.codesize() * 12, sbc_media::Channels(c.sent)));
  ASSERT_EQ(12u, frames.size());
  std::vector<Bytes> good = frames;
  if (c.broken_octet >= 0) {
    frames[0][static_cast<size_t>(c.broken_octet)] ^= c.flip;
    good.erase(good.begin());
  }
  for (size_t p = 0; p < 3; ++p) {
    const std::vector<Bytes> four(frames.begin() + static_cast<std::ptrdiff_t>(4 * p),
                                  frames.begin() + static_cast<std::ptrdiff_t>(4 * p + 4));
    ASSERT_TRUE(remote.send_on(Kind::kMedia, sbc_media::MediaPacket({.payload_header = 4}, four)));
  }
  platform::run_until_idle();

  sbc_media::Codec reference(c.sent);
  Bytes expected;
  for (const Bytes& f : good) {
    const Bytes pcm = reference.Decode(f);
    expected.insert(expected.end(), pcm.begin(), pcm.end());
  }
  platform::run_until_idle();
  Bytes read;
  for (const auto& r : stream.reads()) {
    if (r.done && r.succeeded) read.insert(read.end(), r.data.begin(), r.data.end());
  }
  EXPECT_EQ(expected, read);
  EXPECT_EQ(c.format, A2dpGetStreamFormat(Role(remote, A2DP_ROLE_SINK)));
}

constexpr sbc_media::Config kMono53{SBC_FREQ_44100, SBC_MODE_MONO, SBC_BLK_16, SBC_SB_8, SBC_AM_LOUDNESS, 53};

INSTANTIATE_TEST_SUITE_P(
    Frames, StreamShape,
    testing::Values(
        // 119-octet frames cut at the mono configuration's 114: re-cut and adopted.
        ShapeCase{"JointStereoIntoMono", 0x08, sbc_media::kHighQuality, -1, 0, 0x00030002},
        // 114-octet frames in a 119-octet cut: each frame's own length.
        ShapeCase{"MonoIntoJointStereo", 0x01, kMono53, -1, 0, 0x00000002},
        ShapeCase{"FirstFrameWithABadCrc", 0x01, sbc_media::kHighQuality, 3, 0x5A, 0x00030002},
        // Its header now claims a 224-octet dual-channel frame, which the packet holds.
        ShapeCase{"FirstFrameClaimingDualChannel", 0x01, sbc_media::kHighQuality, 1, 0x08, 0x00030002},
        ShapeCase{"FirstFrameClaimingMono", 0x01, sbc_media::kHighQuality, 1, 0x0C, 0x00030002}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvnsim_test
