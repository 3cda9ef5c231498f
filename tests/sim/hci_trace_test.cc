#include "sim/capture/hci_trace.h"

#include <gtest/gtest.h>
#include <sbc/sbc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/analyser.h"

namespace sim::capture {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHandle = 0x000B;
constexpr uint64_t kHeadset = 0x0000001A7DDA7113ull;
constexpr ChannelIds kSignalling{kHandle, 0x0040, 0x0051};
constexpr ChannelIds kMedia{kHandle, 0x0041, 0x0052};

// One SBC frame of silence: 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bitpool 53.
Bytes SbcFrame() {
  sbc_t sbc;
  sbc_init(&sbc, 0);
  sbc.frequency = SBC_FREQ_44100;
  sbc.mode = SBC_MODE_JOINT_STEREO;
  sbc.blocks = SBC_BLK_16;
  sbc.subbands = SBC_SB_8;
  sbc.allocation = SBC_AM_LOUDNESS;
  sbc.bitpool = 53;
  sbc.endian = SBC_LE;
  const Bytes pcm(sbc_get_codesize(&sbc), 0);
  Bytes frame(512);
  ssize_t written = 0;
  const ssize_t used = sbc_encode(&sbc, pcm.data(), pcm.size(), frame.data(), frame.size(), &written);
  sbc_finish(&sbc);
  EXPECT_EQ(used, static_cast<ssize_t>(pcm.size()));
  frame.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return frame;
}

// A source-role session: the PC connects, opens the signalling channel,
// discovers, configures SBC, opens and starts the stream, sends one media
// packet; then the headset closes both channels and the link goes.
void WriteSession(HciTrace& trace) {
  uint64_t t = 1'000'000;
  trace.LinkUp(t, kHandle, kHeadset);
  trace.ChannelOpened(t += 1000, {kSignalling, kPsmAvdtp, Side::kPc, {672, std::nullopt}, {672, std::nullopt}});
  trace.Data(t += 1000, kSignalling, Side::kPc, Bytes{0x00, 0x01});  // DISCOVER command, label 0
  trace.Data(t += 1000, kSignalling, Side::kRemote,
             Bytes{0x02, 0x01,    // DISCOVER accept, label 0
                   0x04, 0x08});  // SEID 1 free; audio sink
  trace.Data(t += 1000, kSignalling, Side::kPc,
             Bytes{0x10, 0x03,                // SET_CONFIGURATION command, label 1
                   0x04, 0x04,                // remote SEID 1, local SEID 1
                   0x01, 0x00,                // media transport
                   0x07, 0x06, 0x00, 0x00,    // media codec: audio, SBC
                   0x21, 0x15, 0x02, 0x35});  // 44.1 kHz joint stereo, 16/8/loudness, bitpool 2..53
  trace.Data(t += 1000, kSignalling, Side::kRemote, Bytes{0x12, 0x03});    // SET_CONFIGURATION accept
  trace.Data(t += 1000, kSignalling, Side::kPc, Bytes{0x20, 0x06, 0x04});  // OPEN SEID 1, label 2
  trace.Data(t += 1000, kSignalling, Side::kRemote, Bytes{0x22, 0x06});    // OPEN accept
  trace.ChannelOpened(t += 1000, {kMedia, kPsmAvdtp, Side::kPc, {672, 200}, {895, std::nullopt}});
  trace.Data(t += 1000, kSignalling, Side::kPc, Bytes{0x30, 0x07, 0x04});  // START SEID 1, label 3
  trace.Data(t += 1000, kSignalling, Side::kRemote, Bytes{0x32, 0x07});    // START accept
  Bytes media{0x80, 0x60, 0x00, 0x01,                                      // RTP v2, payload type 96, sequence 1
              0x00, 0x00, 0x00, 0x00,                                      // timestamp
              0x00, 0x00, 0x00, 0x01,                                      // SSRC
              0x01};                                                       // one SBC frame
  const Bytes frame = SbcFrame();
  media.insert(media.end(), frame.begin(), frame.end());
  trace.Data(t += 1000, kMedia, Side::kPc, media);
  trace.ChannelClosed(t += 1000, kMedia, Side::kRemote);
  trace.ChannelClosed(t += 1000, kSignalling, Side::kRemote);
  trace.LinkDown(t += 1000, kHandle, kReasonRemoteUserTerminated);
}

// A trace written to memory, read back.
class HciTraceTest : public testing::Test {
 protected:
  std::vector<CapturedPacket> Packets() const {
    auto packets = ReadBtsnoop(sink_.bytes());
    EXPECT_TRUE(packets.has_value());
    return packets.value_or(std::vector<CapturedPacket>{});
  }

  MemorySink sink_;
  BtsnoopWriter writer_{sink_};
  HciTrace trace_{writer_};
};

// What one signalling step should have put on the wire.
struct Step {
  Direction direction;
  Bytes command;  // the signalling command on CID 1
};

void ExpectSteps(const std::vector<CapturedPacket>& packets, const std::vector<Step>& steps, uint16_t handle) {
  ASSERT_EQ(packets.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(packets[i].direction, steps[i].direction) << "packet " << i;
    EXPECT_EQ(packets[i].h4_packet, AclPacket(handle, kSignallingCid, steps[i].command)) << "packet " << i;
  }
}

constexpr Direction kSent = Direction::kSent;
constexpr Direction kReceived = Direction::kReceived;

struct OpenCase {
  const char* name;
  ChannelOpen channel;
  std::vector<Step> steps;
};

class HciTraceOpen : public HciTraceTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(HciTraceOpen, WritesConnectionThenBothConfigurations) {
  EXPECT_TRUE(trace_.ChannelOpened(42, GetParam().channel));
  const auto packets = Packets();
  ExpectSteps(packets, GetParam().steps, GetParam().channel.ids.handle);
  for (const CapturedPacket& packet : packets) EXPECT_EQ(packet.time_us, 42u);
}

const OpenCase kOpenCases[] = {
    {"PcOpensSignalling",
     {kSignalling, kPsmAvdtp, Side::kPc, {672, std::nullopt}, {672, std::nullopt}},
     {{kSent,
       {0x02, 0x01, 0x04, 0x00,    // connection request, id 1
        0x19, 0x00, 0x40, 0x00}},  // PSM AVDTP, source CID 0x0040
      {kReceived,
       {0x03, 0x01, 0x08, 0x00,    // connection response, id 1
        0x51, 0x00, 0x40, 0x00,    // destination 0x0051, source 0x0040
        0x00, 0x00, 0x00, 0x00}},  // success, no further information
      {kSent,
       {0x04, 0x02, 0x08, 0x00,    // configuration request, id 2
        0x51, 0x00, 0x00, 0x00,    // to 0x0051, flags 0
        0x01, 0x02, 0xA0, 0x02}},  // MTU 672
      {kReceived,
       {0x05, 0x02, 0x0A, 0x00,              // configuration response, id 2
        0x40, 0x00, 0x00, 0x00, 0x00, 0x00,  // to 0x0040, flags 0, success
        0x01, 0x02, 0xA0, 0x02}},            // MTU 672
      {kReceived,
       {0x04, 0x01, 0x08, 0x00,    // the remote's request, its id 1
        0x40, 0x00, 0x00, 0x00,    // to 0x0040, flags 0
        0x01, 0x02, 0xA0, 0x02}},  // MTU 672
      {kSent,
       {0x05, 0x01, 0x0A, 0x00,              // configuration response, id 1
        0x51, 0x00, 0x00, 0x00, 0x00, 0x00,  // to 0x0051, flags 0, success
        0x01, 0x02, 0xA0, 0x02}}}},          // MTU 672
    {"RemoteOpensMediaWithFlushTimeout",
     {kMedia, kPsmAvdtp, Side::kRemote, {1024, std::nullopt}, {672, 200}},
     {{kReceived,
       {0x02, 0x01, 0x04, 0x00,    // connection request, id 1
        0x19, 0x00, 0x52, 0x00}},  // PSM AVDTP, source CID 0x0052
      {kSent,
       {0x03, 0x01, 0x08, 0x00,    // connection response, id 1
        0x41, 0x00, 0x52, 0x00,    // destination 0x0041, source 0x0052
        0x00, 0x00, 0x00, 0x00}},  // success
      {kReceived,
       {0x04, 0x02, 0x0C, 0x00,    // configuration request, id 2
        0x41, 0x00, 0x00, 0x00,    // to 0x0041, flags 0
        0x01, 0x02, 0xA0, 0x02,    // MTU 672
        0x02, 0x02, 0xC8, 0x00}},  // flush timeout 200 ms
      {kSent,
       {0x05, 0x02, 0x0E, 0x00,              // configuration response, id 2
        0x52, 0x00, 0x00, 0x00, 0x00, 0x00,  // to 0x0052, flags 0, success
        0x01, 0x02, 0xA0, 0x02, 0x02, 0x02, 0xC8, 0x00}},
      {kSent,
       {0x04, 0x01, 0x08, 0x00,    // the PC's request, its id 1
        0x52, 0x00, 0x00, 0x00,    // to 0x0052
        0x01, 0x02, 0x00, 0x04}},  // MTU 1024
      {kReceived,
       {0x05, 0x01, 0x0A, 0x00,              // configuration response, id 1
        0x41, 0x00, 0x00, 0x00, 0x00, 0x00,  // to 0x0041, success
        0x01, 0x02, 0x00, 0x04}}}},          // MTU 1024
};

INSTANTIATE_TEST_SUITE_P(HciTrace, HciTraceOpen, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST_F(HciTraceTest, CloseNamesTheReceiverOfTheRequestAsDestination) {
  trace_.ChannelClosed(1, kMedia, Side::kRemote);
  trace_.ChannelClosed(2, kSignalling, Side::kPc);
  ExpectSteps(Packets(),
              {{kReceived,
                {0x06, 0x01, 0x04, 0x00,    // disconnection request, remote id 1
                 0x41, 0x00, 0x52, 0x00}},  // destination 0x0041 (PC), source 0x0052
               {kSent,
                {0x07, 0x01, 0x04, 0x00,    // disconnection response, id 1
                 0x41, 0x00, 0x52, 0x00}},  // same ends
               {kSent,
                {0x06, 0x01, 0x04, 0x00,    // disconnection request, PC id 1
                 0x51, 0x00, 0x40, 0x00}},  // destination 0x0051 (remote), source 0x0040
               {kReceived, {0x07, 0x01, 0x04, 0x00, 0x51, 0x00, 0x40, 0x00}}},
              kHandle);
}

TEST_F(HciTraceTest, RefusalAnswersWithTheResultAndNoChannel) {
  trace_.ChannelRefused(1, kHandle, kPsmAvdtp, Side::kRemote, 0x0053, kConnectionRefusedNoResources);
  ExpectSteps(Packets(),
              {{kReceived, {0x02, 0x01, 0x04, 0x00, 0x19, 0x00, 0x53, 0x00}},  // request from CID 0x0053
               {kSent,
                {0x03, 0x01, 0x08, 0x00,     // response, id 1
                 0x00, 0x00, 0x53, 0x00,     // no destination, source 0x0053
                 0x04, 0x00, 0x00, 0x00}}},  // no resources
              kHandle);
}

TEST_F(HciTraceTest, LinkEventsComeFromTheController) {
  trace_.LinkUp(10, kHandle, kHeadset);
  trace_.LinkDown(20, kHandle, kReasonConnectionTimeout);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].h4_packet, ConnectionCompleteEvent(kHciSuccess, kHandle, kHeadset));
  EXPECT_EQ(packets[0].flags, kFlagReceived | kFlagCommandOrEvent);
  EXPECT_EQ(packets[1].h4_packet, DisconnectionCompleteEvent(kHandle, kReasonConnectionTimeout));
  EXPECT_EQ(packets[1].time_us, 20u);
}

TEST_F(HciTraceTest, DataGoesToTheEndOfTheReceiver) {
  const Bytes payload{0x00, 0x01};
  EXPECT_TRUE(trace_.Data(1, kSignalling, Side::kPc, payload));
  EXPECT_TRUE(trace_.Data(2, kSignalling, Side::kRemote, payload));
  EXPECT_FALSE(trace_.Data(3, kMedia, Side::kPc, Bytes(kMaxL2capPayload + 1))) << "too long for one PDU";
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 2u) << "nothing written for the oversized packet";
  EXPECT_EQ(packets[0].h4_packet, AclPacket(kHandle, 0x0051, payload));
  EXPECT_EQ(packets[0].direction, kSent);
  EXPECT_EQ(packets[1].h4_packet, AclPacket(kHandle, 0x0040, payload));
  EXPECT_EQ(packets[1].direction, kReceived);
}

// The identifier octet of a signalling command read back.
uint8_t IdentifierOf(const CapturedPacket& packet) { return packet.h4_packet.at(10); }

TEST_F(HciTraceTest, IdentifiersCountPerSideAndLinkAndSkipZero) {
  constexpr uint16_t kOtherHandle = 0x000C;
  for (int i = 0; i < 255; ++i) trace_.ChannelRefused(0, kHandle, kPsmAvdtp, Side::kPc, 0x0040, 4);
  trace_.ChannelRefused(0, kHandle, kPsmAvdtp, Side::kPc, 0x0040, 4);       // after 255: 1
  trace_.ChannelRefused(0, kHandle, kPsmAvdtp, Side::kRemote, 0x0050, 4);   // the remote's own count
  trace_.ChannelRefused(0, kOtherHandle, kPsmAvdtp, Side::kPc, 0x0040, 4);  // another link
  trace_.LinkDown(0, kHandle, kReasonRemoteUserTerminated);
  trace_.ChannelRefused(0, kHandle, kPsmAvdtp, Side::kPc, 0x0040, 4);  // a new link on the handle
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 2u * 259 + 1);
  EXPECT_EQ(IdentifierOf(packets[0]), 1);
  EXPECT_EQ(IdentifierOf(packets[2 * 254]), 255);
  EXPECT_EQ(IdentifierOf(packets[2 * 255]), 1);
  EXPECT_EQ(IdentifierOf(packets[2 * 256]), 1);
  EXPECT_EQ(IdentifierOf(packets[2 * 257]), 1);
  EXPECT_EQ(IdentifierOf(packets[2 * 258 + 1]), 1);
}

TEST_F(HciTraceTest, StepsFromManyThreadsStayWhole) {
  constexpr int kLinks = 4;
  constexpr int kPackets = 50;
  std::vector<std::thread> threads;
  for (uint16_t link = 1; link <= kLinks; ++link) {
    threads.emplace_back([this, link] {
      const ChannelIds ids{link, 0x0040, 0x0050};
      trace_.ChannelOpened(0, {ids, kPsmAvdtp, Side::kPc, {672, std::nullopt}, {672, std::nullopt}});
      for (int i = 0; i < kPackets; ++i) trace_.Data(0, ids, Side::kRemote, Bytes{0x00, 0x01});
      trace_.ChannelClosed(0, ids, Side::kPc);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto packets = Packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kLinks * (6 + kPackets + 2)));
  // Each open is six adjacent packets on one link, each close two.
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& h4 = packets[i].h4_packet;
    const bool signal = h4[7] == kSignallingCid;
    if (!signal || (h4[9] != kConnectionRequest && h4[9] != kDisconnectionRequest)) continue;
    const size_t length = h4[9] == kConnectionRequest ? 6 : 2;
    ASSERT_LE(i + length, packets.size());
    for (size_t j = 1; j < length; ++j) {
      EXPECT_EQ(Bytes(packets[i + j].h4_packet.begin() + 1, packets[i + j].h4_packet.begin() + 3),
                Bytes(h4.begin() + 1, h4.begin() + 3))
          << "step at packet " << i << " interleaved";
      EXPECT_EQ(packets[i + j].h4_packet[7], kSignallingCid);
    }
  }
}

TEST_F(HciTraceTest, SameSessionGivesTheSameFile) {
  WriteSession(trace_);
  MemorySink again;
  BtsnoopWriter writer(again);
  HciTrace trace(writer);
  WriteSession(trace);
  EXPECT_EQ(sink_.bytes(), again.bytes());
  EXPECT_EQ(Packets().size(), 27u);
}

// --- A protocol analyser follows the session from the capture alone.

TEST(HciTraceAnalyser, TsharkFollowsAvdtpAndSbcWithoutMalformedPackets) {
  const auto tshark = FindOnPath("tshark");
  ASSERT_TRUE(tshark) << "tshark is not on PATH (scripts/setup.sh installs it)";
  // A name of this process's own: other suites may run beside it on the machine.
  const auto path = std::filesystem::path(testing::TempDir()) / ("session_" + std::to_string(getpid()) + ".btsnoop");
  {
    std::string error;
    auto sink = FileSink::Open(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    BtsnoopWriter writer(*sink);
    HciTrace trace(writer);
    WriteSession(trace);
    ASSERT_TRUE(writer.ok()) << writer.error();
  }
  // tshark maps both dynamic channels to AVDTP from the connection requests on
  // PSM 0x0019, and the second one to the media stream after OPEN.
  const std::string read = tshark->string() + " -r " + path.string();
  const auto frames = Lines(RunCommand(read + " -T fields -E separator=, -e frame.protocols -e btavdtp.message_type"
                                              " -e btavdtp.signal_id 2>/dev/null"));
  ASSERT_EQ(frames.size(), 27u);
  EXPECT_EQ(frames[0], "bluetooth:hci_h4:bthci_evt,,");
  EXPECT_EQ(frames[7], "bluetooth:hci_h4:bthci_acl:btl2cap:btavdtp,0x00,0x01") << "DISCOVER command";
  EXPECT_EQ(frames[8], "bluetooth:hci_h4:bthci_acl:btl2cap:btavdtp,0x02,0x01") << "DISCOVER accept";
  EXPECT_EQ(frames[21], "bluetooth:hci_h4:bthci_acl:btl2cap:btavdtp:bta2dp:rtp:sbc,,") << "media packet";
  EXPECT_EQ(frames[26], "bluetooth:hci_h4:bthci_evt,,");

  const auto media_options =
      Lines(RunCommand(read + " -Y btl2cap.option_flushto -T fields -E separator=, -e btl2cap.option_flushto"
                              " -e btl2cap.option_mtu 2>/dev/null"));
  EXPECT_EQ(media_options, (std::vector<std::string>{"200,672", "200,672"}));

  EXPECT_EQ(RunCommand(read + " -Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null"), "");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace sim::capture
