// The source stream follows the render endpoint and the pause and resume
// requests: START on run, SUSPEND one second after stop unless the endpoint
// runs again, never with Prefer48kHz; pause and resume on demand.
#include <gtest/gtest.h>

#include "driver/avdtp/avdtp_engine.h"
#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kHeadset = 0x0025DB445566;
constexpr uint8_t kSuspend = 0x09;

class RenderControl : public PcSession {
 protected:
  // The headset configures and opens the PC's source SEP at the render
  // endpoint's rate (0x21: 44.1 kHz, 0x11: 48 kHz); the stream is open.
  sim::ScriptedRemote& OpenSourceStream(UCHAR frequency_mode = 0x21) {
    sim::ScriptedRemote& headset = AddRemote(kHeadset, /*offers_sink=*/true);
    Start(headset);
    headset.open_avdtp_channel();
    platform::run_until_idle();
    Command(headset, 0, kSetConfiguration,
            {0x04, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, frequency_mode, 0x15, 0x02, 0x35});
    Command(headset, 1, kOpen, {0x04});
    headset.open_avdtp_channel();  // media
    platform::run_until_idle();
    EXPECT_EQ(A2DP_STATE_OPEN, Role(headset, A2DP_ROLE_SOURCE)->State.load());
    return headset;
  }

  // Render run: START goes out and is accepted.
  void RunAndStream(sim::ScriptedRemote& headset) {
    AvdtpRenderRun(Signalling(headset));
    platform::run_until_idle();
    const int label = NextCommand(headset, kStart);
    ASSERT_GE(label, 0);
    Accept(headset, label, kStart);
    ASSERT_EQ(A2DP_STATE_STREAMING, Role(headset, A2DP_ROLE_SOURCE)->State.load());
  }
};

TEST_F(RenderControl, StopSuspendsAfterOneSecond) {
  sim::ScriptedRemote& headset = OpenSourceStream();
  RunAndStream(headset);
  AvdtpRenderStop(Signalling(headset));
  platform::advance(platform::ms(999));
  EXPECT_TRUE(Next(headset).empty());
  platform::advance(platform::ms(1));
  const int label = NextCommand(headset, kSuspend);
  Accept(headset, label, kSuspend);
  EXPECT_EQ(A2DP_STATE_OPEN, Role(headset, A2DP_ROLE_SOURCE)->State.load());
}

TEST_F(RenderControl, RunningAgainWithinTheSecondKeepsStreaming) {
  sim::ScriptedRemote& headset = OpenSourceStream();
  RunAndStream(headset);
  AvdtpRenderStop(Signalling(headset));
  platform::advance(platform::ms(500));
  AvdtpRenderRun(Signalling(headset));
  platform::advance(platform::seconds(5));
  EXPECT_TRUE(Next(headset).empty());
  EXPECT_EQ(A2DP_STATE_STREAMING, Role(headset, A2DP_ROLE_SOURCE)->State.load());
}

TEST_F(RenderControl, Prefer48kHzNeverSuspendsForIdleness) {
  platform::registry::set_setting(u"Prefer48kHz", 1);
  sim::ScriptedRemote& headset = OpenSourceStream(0x11);
  RunAndStream(headset);
  AvdtpRenderStop(Signalling(headset));
  platform::advance(platform::seconds(5));
  EXPECT_TRUE(Next(headset).empty());
}

TEST_F(RenderControl, PauseSuspendsAndResumeStartsAgain) {
  sim::ScriptedRemote& headset = OpenSourceStream();
  RunAndStream(headset);
  AvdtpPauseRequest(Signalling(headset));
  platform::run_until_idle();
  Accept(headset, NextCommand(headset, kSuspend), kSuspend);
  EXPECT_EQ(A2DP_STATE_OPEN, Role(headset, A2DP_ROLE_SOURCE)->State.load());

  // A render run while paused does not start the stream.
  AvdtpRenderRun(Signalling(headset));
  platform::run_until_idle();
  EXPECT_TRUE(Next(headset).empty());
  AvdtpPauseRequest(Signalling(headset));  // already paused: nothing
  platform::run_until_idle();
  EXPECT_TRUE(Next(headset).empty());

  AvdtpResumeRequest(Signalling(headset));
  platform::run_until_idle();
  Accept(headset, NextCommand(headset, kStart), kStart);
  EXPECT_EQ(A2DP_STATE_STREAMING, Role(headset, A2DP_ROLE_SOURCE)->State.load());
}

TEST_F(RenderControl, ResumeWithoutRenderingArmsTheIdleSuspend) {
  sim::ScriptedRemote& headset = OpenSourceStream();
  RunAndStream(headset);
  AvdtpRenderStop(Signalling(headset));
  AvdtpPauseRequest(Signalling(headset));
  platform::run_until_idle();
  Accept(headset, NextCommand(headset, kSuspend), kSuspend);
  AvdtpResumeRequest(Signalling(headset));
  platform::run_until_idle();
  Accept(headset, NextCommand(headset, kStart), kStart);
  platform::advance(platform::seconds(1));
  EXPECT_GE(NextCommand(headset, kSuspend), 0);
}

}  // namespace
}  // namespace cvnsim_test
