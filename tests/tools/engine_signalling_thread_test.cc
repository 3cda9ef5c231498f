// Where the signalling work of a remote runs: every received command and
// answer, timer expiry and indication of one context on one thread (the BRB
// device's), and timer work that checks, in that order, that the answer it
// would act against has not come meanwhile.
#include <map>
#include <mutex>
#include <set>

#include "platform/kernel/trace.h"
#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kHeadset = 0x001B66112233, kPhone = 0x5C5181A1B2C3, kSpeaker = 0x5C5181D4E5F6;
constexpr uint8_t kSuspend = 0x09, kAbort = 0x0A;

// The headset's answer to DISCOVER arrives just before the 9 s response
// timeout and waits on the held thread; the timer's DPC then queues its work
// behind the answer. Handled in that order, the answer moves the connection
// on, and the expiry finds its request answered.
TEST_F(PcSession, ResponseTimeoutQueuedBehindItsAnswerLeavesTheConnection) {
  // The driver connects at start: no held request, so no 18 s watchdog ends
  // the attempt at the moment the second response timer does.
  platform::registry::set_setting(u"AutoConnect", 1);
  sim::ScriptedRemote& headset = AddRemote(kHeadset, true);
  Start(headset);
  const int discover = NextCommand(headset, kDiscover);
  platform::advance(platform::ms(8999));
  {
    ThreadHold hold(Device(headset, A2DP_ROLE_SOURCE));
    SendAccept(headset, discover, kDiscover, FreeSeps({1}, 1));
    platform::run_until_idle();          // the answer waits behind the hold
    platform::advance(platform::ms(1));  // 9 s: the DPC queues the expiry behind it
  }
  EXPECT_GE(NextCommand(headset, kGetCapabilities), 0);
  EXPECT_EQ(Describe({}), Describe(Next(headset)));
  EXPECT_TRUE(headset.is_open(Kind::kSignalling)) << "an answered DISCOVER timed out";
  EXPECT_EQ(A2DP_STATUS_INITIAL, Status());
  // The new request has a timer of its own, 9 s from when it was sent: then
  // the connection ends (nothing configured yet, so without ABORT).
  platform::advance(platform::ms(8999));
  EXPECT_TRUE(headset.is_open(Kind::kSignalling));
  platform::advance(platform::ms(1));
  EXPECT_FALSE(headset.is_open(Kind::kSignalling));
  EXPECT_EQ(A2DP_STATUS_NO_RESPONSE, Status());
}

// The phone's DISCOVER arrives just before the 6 s discover timer expires and
// waits; the expiry is queued behind it. The PC answers the DISCOVER and
// sends none of its own.
TEST_F(PcSession, DiscoverTimeoutQueuedBehindTheRemotesDiscoverSendsNothing) {
  sim::ScriptedRemote& phone = AddRemote(kPhone, false);
  Start(phone);
  phone.open_avdtp_channel();
  platform::run_until_idle();
  platform::advance(platform::ms(5999));
  {
    ThreadHold hold(Device(phone, A2DP_ROLE_SINK));
    ASSERT_TRUE(phone.send_on(Kind::kSignalling, {0x00, kDiscover}));
    platform::run_until_idle();
    platform::advance(platform::ms(1));
  }
  EXPECT_EQ(Describe({0x02, kDiscover, 0x04, 0x00, 0x08, 0x08}), Describe(Next(phone)));
  EXPECT_EQ(Describe({}), Describe(Next(phone))) << "the PC's own DISCOVER after the phone's";
  platform::advance(platform::seconds(6));
  EXPECT_EQ(Describe({}), Describe(Next(phone)));
}

// Records on which work-item thread every driver trace of the session is
// emitted (a trace carries its emitter's thread, as on the real system).
class ThreadLog {
 public:
  ThreadLog() {
    capture_.set_observer([this](const TraceRecord& r) {
      PKTHREAD thread = KeGetCurrentThread();
      std::lock_guard<std::mutex> guard(lock_);
      by_thread_[thread].insert(r.function);
    });
  }
  // Functions traced on the thread.
  std::set<std::string> on(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(lock_);
    return by_thread_[thread];
  }

 private:
  std::mutex lock_;
  std::map<PKTHREAD, std::set<std::string>> by_thread_;
  platform::trace::Capture capture_;  // last: gone before the map it fills
};

PKTHREAD WorkThreadOf(PDEVICE_OBJECT device) {
  CvnWorkItemThread* thread = A2dpGetDeviceContext(device)->WorkThread.Thread.load();
  return thread ? thread->Thread : nullptr;
}

// A speaker that is also a phone streams from the PC's source SEP while the
// sink-role device carries the BRBs: its commands, the idle-suspend and
// response timers, the channel indications and the teardown all run on the
// sink-role device's thread; the source-role device's thread runs none of it.
TEST_F(PcSession, OneRemotesSignallingRunsOnTheBrbDevicesThreadOnly) {
  sim::ScriptedRemote& speaker = AddBothRoles(kSpeaker);
  Start(speaker);
  PDEVICE_OBJECT sink = Device(speaker, A2DP_ROLE_SINK), source = Device(speaker, A2DP_ROLE_SOURCE);
  ASSERT_EQ(sink, Signalling(speaker)->BrbDevice.load());
  ThreadLog log;
  RemoteStreamsFromPc(speaker);
  ASSERT_EQ(A2DP_STATE_STREAMING, Role(speaker, A2DP_ROLE_SOURCE)->State.load());
  Exchange(speaker, {0x40, kGetCapabilities, 0x04},  // a command while streaming
           {0x42, kGetCapabilities, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xF5, 0x02, 0x35});
  platform::advance(platform::seconds(1));           // nothing renders: the idle-suspend timer
  ASSERT_GE(NextCommand(speaker, kSuspend), 0);
  platform::advance(platform::seconds(9));           // unanswered: the response timer, ABORT
  const int abort = NextCommand(speaker, kAbort);
  Accept(speaker, abort, kAbort);
  EXPECT_FALSE(speaker.is_open(Kind::kSignalling));

  const std::set<std::string> on_sink = log.on(WorkThreadOf(sink));
  for (const char* work : {"AvdtpSetStreamState", "AvdtpIdleSuspendWork", "AvdtpResponseTimeoutWork", "AcceptWork",
                           "AvdtpProcessSignal"}) {
    EXPECT_EQ(1u, on_sink.count(work)) << work << " not on the BRB device's thread";
  }
  const std::set<std::string> on_source = log.on(WorkThreadOf(source));
  EXPECT_TRUE(on_source.empty()) << "signalling on the source-role device's thread, e.g. " << *on_source.begin();
}

// The same remote with the source-role device carrying the BRBs (the sink
// role's node came back after it left): the phone streams to the PC's sink
// SEP, its signalling runs on the source-role device's thread and its media
// on the sink-role device's own thread.
TEST_F(PcSession, SinkMediaRunsOnTheSinkDevicesThreadAndSignallingOnTheBrbDevices) {
  sim::ScriptedRemote& phone = AddBothRoles(kSpeaker);
  Start(phone);
  RemoveNode(phone, A2DP_ROLE_SINK);
  Start(phone);
  PDEVICE_OBJECT sink = Device(phone, A2DP_ROLE_SINK), source = Device(phone, A2DP_ROLE_SOURCE);
  ASSERT_EQ(source, Signalling(phone)->BrbDevice.load());
  ThreadLog log;
  PhoneStreamsToPc(phone);
  ASSERT_EQ(A2DP_STATE_STREAMING, Role(phone, A2DP_ROLE_SINK)->State.load());
  for (int i = 0; i < 3; ++i) {  // an RTP header, one frame announced, a cut frame
    ASSERT_TRUE(phone.send_on(Kind::kMedia, {0x80, 0x60, 0x00, uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x9C, 0xBD}));
  }
  platform::run_until_idle();
  const std::set<std::string> on_sink = log.on(WorkThreadOf(sink)), on_source = log.on(WorkThreadOf(source));
  EXPECT_EQ(1u, on_sink.count("A2dpSinkProcessAudio"));
  EXPECT_EQ(0u, on_sink.count("AvdtpProcessSignal"));
  EXPECT_EQ(1u, on_source.count("AvdtpProcessSignal"));
  EXPECT_EQ(0u, on_source.count("A2dpSinkProcessAudio"));
}

}  // namespace
}  // namespace cvnsim_test
