// Removal of the PC's role devices while the remote is busy: the BRB device
// moving to the other role, requests still on their way, a remote that keeps
// sending or connecting, and the pool failing at any allocation on the way.
// Each removal must end promptly and leave nothing behind: no server, no
// channel, no pool block, nothing that calls back into freed memory.
#include <functional>

#include "platform/bth/host_stack.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace.h"
#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kSpeaker = 0x5C5181D4E5F6, kPhone = 0x5C5181A1B2C3;

class Removal : public PcSession {
 protected:
  // Removes on the caller's behalf and says how long it took in virtual time.
  int64_t Remove(const sim::ScriptedRemote& remote) {
    const int64_t start = platform::now_ns();
    RemoveNodes(remote);
    const int64_t took = platform::now_ns() - start;
    platform::run_until_idle();
    return took;
  }
  int64_t Remove(const sim::ScriptedRemote& remote, UCHAR role) {
    const int64_t start = platform::now_ns();
    RemoveNode(remote, role);
    const int64_t took = platform::now_ns() - start;
    platform::run_until_idle();
    return took;
  }

  // Nothing of the PC is left with the stack: no server and no channel, and
  // a remote that connects again is turned away by the stack itself.
  void ExpectStackLetGo(sim::ScriptedRemote& remote) {
    EXPECT_EQ(0u, radio().stack().server_count());
    EXPECT_EQ(0u, radio().stack().open_channel_count());
    remote.close(Kind::kMedia);
    remote.close(Kind::kSignalling);
    remote.open_avdtp_channel();
    platform::run_until_idle();
    EXPECT_FALSE(remote.is_open(Kind::kSignalling));
  }
};

// The BRB device (sink role) leaves while the source role streams: with the
// channels gone, the source SEP is idle, so the speaker that connects again
// at once finds it free and configures it.
TEST_F(Removal, BrbDeviceLeavingLeavesTheOtherRolesSepIdleForTheRemoteComingBack) {
  sim::ScriptedRemote& speaker = AddBothRoles(kSpeaker);
  Start(speaker);
  RemoteStreamsFromPc(speaker);
  ASSERT_EQ(A2DP_STATE_STREAMING, Role(speaker, A2DP_ROLE_SOURCE)->State.load());
  Remove(speaker, A2DP_ROLE_SINK);
  EXPECT_FALSE(speaker.is_open(Kind::kSignalling));
  EXPECT_EQ(A2DP_STATE_IDLE, Role(speaker, A2DP_ROLE_SOURCE)->State.load());
  ASSERT_EQ(Device(speaker, A2DP_ROLE_SOURCE), Signalling(speaker)->BrbDevice.load());

  speaker.open_avdtp_channel();
  platform::run_until_idle();
  ASSERT_TRUE(speaker.is_open(Kind::kSignalling));
  Exchange(speaker, {0x80, kDiscover}, {0x82, kDiscover, 0x04, 0x00, 0x08, 0x08});  // SEID 1 free
  Exchange(speaker, {0x90, kSetConfiguration, 0x04, 0x08, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
           {0x92, kSetConfiguration});
  EXPECT_EQ(A2DP_STATE_CONFIGURED, Role(speaker, A2DP_ROLE_SOURCE)->State.load());
}

// The source-role device connects: its signalling channel opens through the
// sink-role (BRB) device and takes the air's time. The devices are removed
// while that open is on its way, in either order or one alone: each removal
// waits for it, and nothing it completes into is gone.
struct OpenInFlightCase {
  const char* name;
  std::vector<UCHAR> removed;  // in this order
};

class RemovalWithOpenInFlight : public Removal, public testing::WithParamInterface<OpenInFlightCase> {};

TEST_P(RemovalWithOpenInFlight, WaitsForTheOpenAndFreesNothingUnderIt) {
  constexpr int64_t kAir = platform::ms(10);
  sim::ScriptedRemote& speaker = AddBothRoles(kSpeaker);
  Start(speaker);
  radio().set_air_delay(kAir);
  Connect(speaker, A2DP_ROLE_SOURCE);  // the open is on the air now
  const int64_t opened_by = platform::now_ns() + 2 * kAir;
  for (UCHAR role : GetParam().removed) Remove(speaker, role);
  EXPECT_GE(platform::now_ns(), opened_by) << "a removal did not wait for the open on its way";
  platform::advance(platform::ms(100));
  if (GetParam().removed.size() == 2) {
    ExpectStackLetGo(speaker);
  } else {
    EXPECT_EQ(1u, radio().stack().server_count());  // the device that stays can be reached
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RemovalWithOpenInFlight,
                         testing::Values(OpenInFlightCase{"SinkThenSource", {A2DP_ROLE_SINK, A2DP_ROLE_SOURCE}},
                                         OpenInFlightCase{"SourceThenSink", {A2DP_ROLE_SOURCE, A2DP_ROLE_SINK}},
                                         OpenInFlightCase{"SinkAlone", {A2DP_ROLE_SINK}},
                                         OpenInFlightCase{"SourceAlone", {A2DP_ROLE_SOURCE}}),
                         [](const testing::TestParamInfo<OpenInFlightCase>& info) { return info.param.name; });

// The stack takes a millisecond for each request it answers itself, so a
// removal spreads over virtual time; meanwhile the remote keeps sending
// media and commands, or connects again, at every moment of it. Each case
// starts the removal at another offset into the remote's rhythm.
constexpr int64_t kRequestDelay = platform::ms(1);
constexpr int64_t kSendPeriod = platform::ms(1) / 4;

class BusyRemoteDuringRemoval : public Removal, public testing::WithParamInterface<int> {
 protected:
  // Calls fn every period from now for the given span, on the world's side.
  void Every(int64_t period, int64_t span, std::function<void()> fn) {
    for (int64_t t = 0; t <= span; t += period) platform::schedule_after(t, fn);
  }
};

TEST_P(BusyRemoteDuringRemoval, PhoneSendingThroughoutLeavesNothingBehind) {
  sim::ScriptedRemote& phone = AddBothRoles(kPhone);
  Start(phone);
  PhoneStreamsToPc(phone);
  ASSERT_EQ(A2DP_STATE_STREAMING, Role(phone, A2DP_ROLE_SINK)->State.load());
  radio().stack().set_request_delay(kRequestDelay);
  Every(kSendPeriod, platform::ms(20), [&phone] {
    phone.send_on(Kind::kMedia, Bytes{0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x9C, 0xBD, 0x35});
    phone.send_on(Kind::kSignalling, {0x50, kGetCapabilities, 0x08});
  });
  platform::advance(GetParam() * kSendPeriod / 5);
  Remove(phone);
  platform::advance(platform::ms(30));
  ExpectStackLetGo(phone);
}

TEST_P(BusyRemoteDuringRemoval, RemoteConnectingAtEachMomentFindsNothingOfThePc) {
  sim::ScriptedRemote& phone = AddBothRoles(kPhone);
  Start(phone);
  PhoneStreamsToPc(phone);
  radio().stack().set_request_delay(kRequestDelay);
  // The offset into the removal at which the phone drops its channels and
  // connects again, in steps of half the stack's request time.
  const int64_t at = GetParam() * kRequestDelay / 2;
  platform::schedule_after(at, [&phone] {
    phone.close(Kind::kMedia);
    phone.close(Kind::kSignalling);
    phone.open_avdtp_channel();
  });
  Remove(phone);
  platform::advance(platform::ms(30));
  ExpectStackLetGo(phone);
}

INSTANTIATE_TEST_SUITE_P(Moments, BusyRemoteDuringRemoval, testing::Range(0, 12));

// Every allocation from the phone's connection to the end of the removal,
// failed one at a time (and every allocation of each tag the close and the
// unregistration use): the session may lose its stream, but the removal ends
// at once and the stack is left with nothing of the PC's.
class RemovalUnderPoolFailure : public Removal {
 protected:
  // One session from the devices' start: arm_session() before the phone
  // connects, arm_removal() just before the removal. Returns the allocations
  // from the connection to the end of the removal; removal_allocations_ gets
  // those of the removal alone.
  unsigned long long Session(const std::function<void()>& arm_session, const std::function<void()>& arm_removal,
                             bool converse = true) {
    const size_t blocks = platform::pool::live_blocks_total();
    sim::ScriptedRemote& phone = AddBothRoles(kPhone);
    Start(phone);
    const unsigned long long before = platform::pool::allocation_count();
    unsigned long long removal_start = 0;
    {
      platform::pool::FaultScope faults;
      arm_session();
      if (converse) Converse(phone);
      removal_start = platform::pool::allocation_count();
      arm_removal();
      EXPECT_EQ(0, Remove(phone)) << "the removal waited";
    }
    const unsigned long long made = platform::pool::allocation_count() - before;
    removal_allocations_ = platform::pool::allocation_count() - removal_start;
    platform::advance(platform::ms(30));
    ExpectStackLetGo(phone);
    world_->remove_remote(&phone);
    remotes_.clear();
    EXPECT_EQ(blocks, platform::pool::live_blocks_total()) << platform::pool::describe_live();
    return made;
  }

  // The phone connects both channels and streams; answers are not checked,
  // since a failed allocation may end the stream anywhere.
  void Converse(sim::ScriptedRemote& phone) {
    const std::vector<Bytes> commands = {
        {0x00, kDiscover},
        {0x10, kSetConfiguration, 0x08, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
        {0x20, kOpen, 0x08},
        {0x30, kStart, 0x08}};
    phone.open_avdtp_channel();
    platform::run_until_idle();
    for (size_t i = 0; i < commands.size(); ++i) {
      if (i == 3) {
        phone.open_avdtp_channel();  // media
        platform::run_until_idle();
      }
      phone.send_on(Kind::kSignalling, commands[i]);
      platform::run_until_idle();
    }
    phone.send_on(Kind::kMedia, Bytes{0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x9C, 0xBD, 0x35});
    platform::run_until_idle();
  }

  unsigned long long removal_allocations_ = 0;
};

void Nothing() {}

TEST_F(RemovalUnderPoolFailure, AtEachAllocationOfTheSessionAndTheRemoval) {
  const unsigned long long total = Session(Nothing, Nothing);
  ASSERT_GT(total, 20u);
  RecordProperty("session_allocations", static_cast<int>(total));
  for (unsigned long long n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Session([n] { platform::pool::fail_nth(static_cast<unsigned>(n)); }, Nothing);
    if (HasFatalFailure()) return;
  }
}

// With the phone streaming (channels to close, a server to unregister and
// move) or idle (only the server): a removal that needs no memory has
// nothing to fail; the sweep still runs once with a fault armed.
class RemovalUnderPoolFailureOf : public RemovalUnderPoolFailure, public testing::WithParamInterface<bool> {};

TEST_P(RemovalUnderPoolFailureOf, EachAllocationOfTheRemoval) {
  Session(Nothing, Nothing, GetParam());
  const unsigned long long during = removal_allocations_;
  RecordProperty("removal_allocations", static_cast<int>(during));
  for (unsigned long long n = 1; n <= during + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(during) + " of the removal");
    Session(Nothing, [n] { platform::pool::fail_nth(static_cast<unsigned>(n)); }, GetParam());
    if (HasFatalFailure()) return;
  }
}

TEST_P(RemovalUnderPoolFailureOf, EveryAllocationOfATagTheRemovalUses) {
  for (ULONG tag : {kTrackedTag, BTH_COMPLETION_TAG, PoolTag("Irp ")}) {
    SCOPED_TRACE(tag);
    Session(Nothing, [tag] { platform::pool::fail_tag(tag); }, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Phone, RemovalUnderPoolFailureOf, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Streaming" : "Idle"; });

}  // namespace
}  // namespace cvnsim_test
