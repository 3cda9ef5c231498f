// A held connect request cancelled by its issuer while the connection's own
// answer comes: the stream opening, the attempt failing, or the watchdog's
// teardown. The issuer's cancel is woken by the device notification the
// answering path gives just before it answers, so both run at once. Whichever
// wins, the request completes exactly once: its answer, or cancelled.
#include "tests/core/core_fixture.h"

namespace core_test {
namespace {

constexpr uint32_t kCancelled = 995;

enum class Answer { kOpened, kOpenRefused, kWatchdog };
enum class Withdraw { kCancelIo, kCloseHandle };

struct RaceCase {
  const char* name;
  Answer answer;
  Withdraw withdraw;
};

class CancelRaceTest : public CoreTest, public testing::WithParamInterface<RaceCase> {};

TEST_P(CancelRaceTest, CompletesExactlyOnceWhoeverWins) {
  sim::ScriptedRemote& headset = PairedHeadset();
  const RaceCase& c = GetParam();
  sim::user::Trigger trigger;
  // The notification just before the answer: ConnectionInterface arrival
  // when the stream opens, StatusInterface arrival of the failure's post.
  const GUID& cue = c.answer == Answer::kOpened ? GUID_A2DP_CONNECTION_INTERFACE : GUID_A2DP_STATUS_INTERFACE;
  events_->set_on_event([&](const platform::devif::InterfaceEvent& e) {
    if (e.arrived && e.interface_class == cue) trigger.fire();
  });
  if (c.answer == Answer::kOpenRefused) {
    headset.answer_next_open(4);
    // The refusal comes a millisecond later, when the cancel already waits.
    sim::LinkControls slow;
    slow.extra_delay_ns = platform::ms(1);
    world_->radio().set_controls(kHeadset, slow);
  }
  sim::user::PendingRequest& connect = Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  if (c.withdraw == Withdraw::kCancelIo) {
    connect.cancel_on(trigger);
  } else {
    connect.close_handle_on(trigger);
  }
  switch (c.answer) {
    case Answer::kOpened:
      AnswerToOpen(headset);
      break;
    case Answer::kOpenRefused:
      platform::advance(platform::ms(2));
      break;
    case Answer::kWatchdog: {
      // Each command answered just before its response timeout: not open at 18 s.
      int label = Command(headset, kDiscover);
      platform::advance(platform::ms(8000));
      Accept(headset, label, kDiscover, {0x04, 0x08});
      label = Command(headset, kGetCapabilities);
      platform::advance(platform::ms(8000));
      Accept(headset, label, kGetCapabilities, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35});
      platform::advance(platform::ms(2000));
      break;
    }
  }
  platform::run_until([&] { return connect.done(); }, platform::seconds(20));
  platform::run_until_idle();
  ASSERT_TRUE(connect.done());
  EXPECT_EQ(1, connect.completions());
  const auto result = connect.result();
  RecordProperty("outcome", result.succeeded ? "answered" : "cancelled");
  if (result.succeeded) {
    EXPECT_EQ(16u, result.information);
    EXPECT_EQ(c.answer == Answer::kOpened ? 0 : -1, ResultOf(result));
  } else {
    EXPECT_EQ(kCancelled, result.error);
    EXPECT_EQ(0u, result.information);
  }
  events_->set_on_event(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelRaceTest,
                         testing::Values(RaceCase{"OpenedCancelIo", Answer::kOpened, Withdraw::kCancelIo},
                                         RaceCase{"OpenedCloseHandle", Answer::kOpened, Withdraw::kCloseHandle},
                                         RaceCase{"RefusedCancelIo", Answer::kOpenRefused, Withdraw::kCancelIo},
                                         RaceCase{"RefusedCloseHandle", Answer::kOpenRefused, Withdraw::kCloseHandle},
                                         RaceCase{"WatchdogCancelIo", Answer::kWatchdog, Withdraw::kCancelIo},
                                         RaceCase{"WatchdogCloseHandle", Answer::kWatchdog, Withdraw::kCloseHandle}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
