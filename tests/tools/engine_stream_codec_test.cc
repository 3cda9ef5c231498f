// What a configured and started stream leaves in the role context's codec:
// the encoder bitpool for the media channel's packet limit, and the write
// offset with and without SCMS-T. Scripts show the bytes of these sessions;
// these tests read what the bytes cannot show.
#include "driver/a2dp/a2dp_settings.h"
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

}  // namespace
}  // namespace cvnsim_test
