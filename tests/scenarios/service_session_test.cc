// A whole session with the audio service in charge, as cvnsim play runs it:
// the phone finds the PC by SDP, connects and streams, and leaves; the
// service follows the link; a protocol analyser decodes the capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/device_control_log.h"
#include "sim/helper_library/vavorurevo.h"
#include "tests/support/analyser.h"
#include "tools/cvnsim/play.h"

namespace {

namespace fs = std::filesystem;

TEST(ServiceSession, APhoneFindsThePcBySdpStreamsAndLeavesWithTheServiceInCharge) {
  const fs::path folder = fs::path(testing::TempDir()) / ("service_session_" + std::to_string(getpid()));
  cvnsim::PlayOptions options;
  options.to_pc = true;
  options.seconds = 1;
  options.output = (folder / "pc.wav").string();
  options.common.capture = (folder / "session.btsnoop").string();
  options.print_summary = false;
  fs::create_directories(folder);
  platform::trace::UserModeCapture trace;
  platform::win32::DeviceControlLog log;
  cvnsim::PlayResult result;
  ASSERT_EQ(0, cvnsim::Play(options, &result));
  EXPECT_EQ(result.frames_sent, result.frames_received);
  EXPECT_GE(result.snr.snr_db, 60);

  // The service saw the stream open and close, and asked the driver for its format.
  EXPECT_TRUE(trace.contains("arrival link role 1 address 5C5181A1B2C3"));
  EXPECT_TRUE(trace.contains("sink session 5C5181A1B2C3: 44100 Hz, 2 channels"));
  EXPECT_TRUE(trace.contains("removal link role 1 address 5C5181A1B2C3"));
  EXPECT_TRUE(trace.contains("sink session ends"));
  const auto requests = log.of_service(L"CvnBtAudioServ");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(IOCTL_A2DP_GET_SINK_FORMAT, requests[0].code);
  // The world's teardown stopped the service: its records are gone.
  EXPECT_TRUE(trace.contains("Audio Sink record removed"));

  const auto tshark = FindOnPath("tshark");
  ASSERT_TRUE(tshark) << "tshark is not on PATH (scripts/setup.sh installs it)";
  const std::string read = tshark->string() + " -r " + options.common.capture;
  // The PC's stack asks the phone's SDP server which services it offers; the
  // phone asks for the PC's Audio Sink record; then AVDTP.
  const std::string sdp = RunCommand(read + " -Y btsdp -V 2>/dev/null");
  EXPECT_NE(std::string::npos, sdp.find("Audio Sink")) << sdp;
  EXPECT_NE(std::string::npos, sdp.find("Audio Source")) << sdp;
  EXPECT_NE(std::string::npos, RunCommand(read + " -Y btavdtp 2>/dev/null").find("Start"));
  EXPECT_EQ("", RunCommand(read + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null"));
  fs::remove_all(folder);
}

}  // namespace
