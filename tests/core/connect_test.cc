// Connect and disconnect requests held by the driver: the answers the
// connection's events give them, the connect watchdog, cancellation by their
// issuer, and a second request for a slot that is taken.
#include "tests/core/core_fixture.h"

namespace core_test {
namespace {

// Follows connect and disconnect requests from issue to completion. Hold issues one and runs the
// system until idle, so on return the request is either held or done. The tests then play the
// headset's side with Command and Accept, or move the clock, and check at which step the answer
// comes. The result is 0 when the awaited change happens, 1 when a connect finds the stream
// already configured or open, and -1 on failure or refusal. Interface events and the status record
// confirm what the reply says.
constexpr uint32_t kCancelled = 995;  // ERROR_OPERATION_ABORTED

class ConnectTest : public CoreTest {};

TEST_F(ConnectTest, HeldConnectIsAnsweredZeroWhenTheStreamOpensAndTheConnectionInterfaceArrives) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(connect.held());
  EXPECT_EQ(1u, headset.pc_opens());  // the signalling channel
  AnswerToOpen(headset);
  ASSERT_TRUE(connect.done());
  const auto reply = connect.result();
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(16u, reply.information);
  EXPECT_EQ(0, ResultOf(reply));
  // The reply is 16 octets: the result in the first four, the role at octet 4 and the address from
  // octet 8.
  EXPECT_EQ(A2DP_ROLE_SOURCE, reply.output[4]);
  EXPECT_EQ(kHeadset, AddressOf(reply));
  EXPECT_EQ(1, connect.completions());
  EXPECT_EQ("+", events_->take(false, A2DP_ROLE_SOURCE));
}

// The 18 s are spent as 8 + 8 + 2, so that no single command waits for its full 9 s. A response
// timeout therefore cannot end the attempt before the watchdog does.
TEST_F(ConnectTest, AttemptNotOpenAfter18SecondsPostsTheWatchdogStatusAndIsAnsweredMinusOne) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(connect.held());
  // Each command answered just before its own 9 s response timeout.
  int label = Command(headset, kDiscover);
  platform::advance(platform::ms(8000));
  Accept(headset, label, kDiscover, {0x04, 0x08});
  label = Command(headset, kGetCapabilities);
  platform::advance(platform::ms(8000));
  Accept(headset, label, kGetCapabilities, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35});
  // SET_CONFIGURATION is left unanswered. It has waited just 2 s when the watchdog fires, so its
  // own timeout is not the cause.
  EXPECT_EQ(kSetConfiguration, Next(headset).at(1));
  platform::advance(platform::ms(1999));  // 17.999 s after the request was held
  EXPECT_FALSE(connect.done());
  // The first argument selects the status interface. It must be silent until the last millisecond,
  // when the watchdog's post makes it arrive.
  EXPECT_EQ("", events_->take(true, A2DP_ROLE_SOURCE));
  platform::advance(platform::ms(1));
  ASSERT_TRUE(connect.done());
  EXPECT_EQ(-1, ResultOf(connect.result()));
  EXPECT_TRUE(headset.is_open(Kind::kSignalling) == false);  // torn down: nothing to abort yet, channels closed
  EXPECT_EQ("+", events_->take(true, A2DP_ROLE_SOURCE));
  const auto status = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
  EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_WATCHDOG), ResultOf(status));
  EXPECT_EQ(kHeadset, AddressOf(status));
}

TEST_F(ConnectTest, WatchdogEndsWithTheStreamOpeningEvenWhenTheRequestWasCancelled) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(connect.held());
  // Cancelling completes the request but leaves the connection attempt running, so the headset's
  // answers below still open the stream.
  EXPECT_TRUE(connect.cancel());
  ASSERT_TRUE(connect.done());
  EXPECT_FALSE(connect.result().succeeded);
  EXPECT_EQ(kCancelled, connect.result().error);
  AnswerToOpen(headset);
  Accept(headset, Command(headset, kStart), kStart);
  platform::advance(platform::seconds(1));  // nothing renders: the PC suspends
  // With the suspend accepted no command is outstanding, so a response timeout cannot close the
  // stream during the 20 s that follow.
  Accept(headset, Command(headset, 0x09), 0x09);
  platform::advance(platform::seconds(20));  // no watchdog tears the open stream down
  EXPECT_TRUE(headset.is_open(Kind::kMedia));
  EXPECT_EQ(Bytes{}, Next(headset));
  const auto status = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
  // The initial code shows that no failure was posted, by the watchdog or otherwise.
  EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_INITIAL), ResultOf(status));
}

// Closing the handle gives the same error as an explicit cancel, completes the request once and
// releases its slot.
TEST_F(ConnectTest, ClosingTheHandleOfAHeldRequestCancelsIt) {
  PairedHeadset();
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(connect.held());
  connect.close_handle();
  ASSERT_TRUE(connect.done());
  EXPECT_EQ(kCancelled, connect.result().error);
  EXPECT_EQ(1, connect.completions());
  // The slot is free again: a new request is held.
  sim::user::PendingRequest& again = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  EXPECT_TRUE(again.held());
}

// The first request owns the slot until it completes. The second gets -1 at once, and neither the
// running attempt nor the first request's later 0 is affected.
TEST_F(ConnectTest, SecondConnectWhileOneIsHeldIsAnsweredMinusOneAndTheFirstKept) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& first = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(first.held());
  sim::user::PendingRequest& second = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(-1, ResultOf(second.result()));
  EXPECT_EQ(kHeadset, AddressOf(second.result()));
  EXPECT_EQ(1u, headset.pc_opens());  // no second attempt
  AnswerToOpen(headset);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(0, ResultOf(first.result()));
}

// How far the first attempt has come decides the second reply. Before the headset has answered
// anything it is -1, as in the test above; with the configuration accepted it is 1. The first
// request stays held either way.
TEST_F(ConnectTest, ConnectWhileConfiguredIsHeldAndASecondOneAnsweredOne) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& first = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  int label = Command(headset, kDiscover);
  Accept(headset, label, kDiscover, {0x04, 0x08});
  label = Command(headset, kGetCapabilities);
  Accept(headset, label, kGetCapabilities, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35});
  label = Command(headset, kSetConfiguration);
  Accept(headset, label, kSetConfiguration);  // configured now; OPEN outstanding
  sim::user::PendingRequest& second = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(1, ResultOf(second.result()));
  EXPECT_FALSE(first.done());
}

TEST_F(ConnectTest, ConnectOfAnOpenStreamIsAnsweredOneAtOnce) {
  sim::ScriptedRemote& headset = PairedHeadset();
  Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  AnswerToOpen(headset);
  // Control is used in place of Hold because the reply is expected at once, with no event from the
  // headset.
  const auto reply = sim::user::Control(IOCTL_A2DP_CONNECT, Link(A2DP_ROLE_SOURCE, kHeadset), 16);
  EXPECT_EQ(1, ResultOf(reply));
}

TEST_F(ConnectTest, HeldDisconnectIsAnsweredZeroWhenTheStreamGoesIdle) {
  sim::ScriptedRemote& headset = PairedHeadset();
  Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  AnswerToOpen(headset);
  Next(headset);  // START, not answered: the stream stays open
  sim::user::PendingRequest& disconnect = Hold(IOCTL_A2DP_DISCONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(disconnect.held());
  const int label = Command(headset, kClose);
  // Command returns -1 if the PC sent something other than CLOSE, and then there is no label to
  // answer with.
  ASSERT_GE(label, 0);
  // Sending CLOSE does not complete the request; the headset's acceptance does.
  EXPECT_FALSE(disconnect.done());
  Accept(headset, label, kClose);
  ASSERT_TRUE(disconnect.done());
  EXPECT_EQ(0, ResultOf(disconnect.result()));
  // Both events come from one take: the arrival when the stream opened and the removal when it
  // closed.
  EXPECT_EQ("+-", events_->take(false, A2DP_ROLE_SOURCE));
  // A second disconnect while one is held is refused at once.
  sim::user::PendingRequest& idle = Hold(IOCTL_A2DP_DISCONNECT, A2DP_ROLE_SOURCE, kHeadset);
  // The stream is idle by now, yet a disconnect is still held, which gives the next one a taken
  // slot to run into.
  ASSERT_TRUE(idle.held());
  sim::user::PendingRequest& refused = Hold(IOCTL_A2DP_DISCONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(-1, ResultOf(refused.result()));
  EXPECT_FALSE(idle.done());
}

TEST_F(ConnectTest, SurpriseRemovalAnswersHeldRequestsAndRemovesTheInterface) {
  sim::ScriptedRemote& headset = PairedHeadset();
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  ASSERT_TRUE(connect.held());
  // Takes DISCOVER without answering it, so the device disappears in the middle of the attempt.
  Command(headset, kDiscover);
  world_->surprise_remove(kHeadset, Role::kSource);
  ASSERT_TRUE(connect.done());
  EXPECT_EQ(-1, ResultOf(connect.result()));
  EXPECT_FALSE(world_->driver_loaded());
}

// A role and address pair that matches no device.
struct BadConnect {
  const char* name;
  uint8_t role;
  uint64_t address;
};

class UnknownLinkTest : public ConnectTest, public testing::WithParamInterface<BadConnect> {};

TEST_P(UnknownLinkTest, IsAnsweredMinusOneWithRoleAndAddressEchoed) {
  PairedHeadset();
  const auto reply = sim::user::Control(IOCTL_A2DP_CONNECT, Link(GetParam().role, GetParam().address), 16);
  // The request itself succeeds with a full reply; the failure is told by the result field alone.
  ASSERT_TRUE(reply.succeeded);
  EXPECT_EQ(16u, reply.information);
  EXPECT_EQ(-1, ResultOf(reply));
  EXPECT_EQ(GetParam().role, reply.output[4]);
  EXPECT_EQ(GetParam().address, AddressOf(reply));
}

// OtherRole uses the paired headset's own address, so the lookup has to match the role as well as
// the address.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownLinkTest,
                         testing::Values(BadConnect{"NoSuchAddress", A2DP_ROLE_SOURCE, 0x112233445566ull},
                                         BadConnect{"OtherRole", A2DP_ROLE_SINK, kHeadset}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
