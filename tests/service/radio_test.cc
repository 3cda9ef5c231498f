// The radio check at start and the radio watch after radio events: which
// radios count, self-removal, a disabled radio, a radio's return.
#include "tests/support/service_world.h"

namespace {

using platform::ms;
using platform::seconds;

class RadioTest : public ServiceWorldTest {};

TEST_F(RadioTest, LowerFiltersDecideWhetherTheServiceStays) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::u16string>> filters;
    bool stays;
  };
  // The first filter in the list decides, and it needs to contain the name: "XCvnBtFilterX"
  // passes, while "CvnBtFilter" behind "ibtusb" does not. A radio without the value does not drive
  // the service away.
  const Case cases[] = {
      {"filter alone", std::vector<std::u16string>{u"CvnBtFilter"}, true},
      {"filter first", std::vector<std::u16string>{u"CvnBtFilter", u"ibtusb"}, true},
      {"inside a longer name", std::vector<std::u16string>{u"XCvnBtFilterX"}, true},
      {"filter second", std::vector<std::u16string>{u"ibtusb", u"CvnBtFilter"}, false},
      {"another filter", std::vector<std::u16string>{u"ibtusb"}, false},
      {"no LowerFilters: passed over", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already been set up before the first round, so the tear-down comes first;
    // the last world is left for the test framework to tear down.
    TearDown();
    SetUp();
    AddRadio(c.filters);
    EXPECT_EQ(0u, RunService({L"install"}).exit_code);
    // Either outcome ends the wait: the service stopped, or its four records registered.
    platform::run_until([&] { return State() == SERVICE_STOPPED || RecordCount() == 4; }, seconds(10));
    if (c.stays) {
      EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
      EXPECT_EQ(4u, RecordCount());
    } else {
      // RUNNING, then the stop without any record, then the entry goes with the program.
      EXPECT_TRUE(ServiceGone());
      EXPECT_EQ((std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}),
                States());
      EXPECT_FALSE(trace_->contains("record registered"));
      EXPECT_TRUE(trace_->contains("service entry deleted"));
    }
  }
}

TEST_F(RadioTest, AStopDuringTheRadioCheckRunsWhenTheStartReachesItsWait) {
  AddRadio();
  // Slows the device listing so that the stop arrives while the radio check is still busy. The
  // checks against 100 ms below count on a simulated clock that starts near 0.
  platform::win32::cm::set_list_delay_ms(100);
  EXPECT_EQ(0u, RunService({L"install"}).exit_code);
  SERVICE_STATUS status{};
  EXPECT_EQ(0u, Control(SERVICE_CONTROL_STOP, Admin(), &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState);
  EXPECT_LT(platform::now_ns(), ms(100));  // still in the radio check
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_GE(platform::now_ns(), ms(100));
  EXPECT_TRUE(trace_->contains("Audio Sink record registered"));  // the start finished first
  EXPECT_EQ(0u, RecordCount());
}

TEST_F(RadioTest, UnpluggingTheOnlyRadioRemovesTheServiceAfterASecondLook) {
  auto& radio = AddRadio();
  Install();
  const int64_t t0 = platform::now_ns();
  radio.unplug();
  EXPECT_TRUE(ServiceGone());
  // 50 ms to the first look, then 2 s to the second, make 2050 ms after the unplugging.
  EXPECT_EQ(t0 + ms(2050), trace_->time_of("no USB radio: the service removes itself"));
  EXPECT_EQ(1u, trace_->count("radio removal"));
  EXPECT_EQ(SERVICE_STOPPED, States().back());
}

TEST_F(RadioTest, ARadioBackWithinTwoSecondsKeepsTheServiceAndActivatesAgain) {
  auto& radio = AddRadio();
  Install();
  radio.unplug();
  EXPECT_EQ(0u, RecordCount());  // the records went with the radio's stack
  platform::advance(ms(1000));
  radio.plug();
  const int64_t back = platform::now_ns();
  // Long enough for the second look, 2050 ms after the unplugging, which finds the radio back, and
  // for the activation 5 s after the arrival.
  platform::advance(seconds(6));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
  EXPECT_EQ(back + seconds(5), trace_->time_of("activation after a radio arrival"));
  EXPECT_EQ(4u, RecordCount());
  EXPECT_FALSE(trace_->contains("removes itself"));
}

TEST_F(RadioTest, ADisabledRadioIsCheckedEveryFifteenSecondsUntilEnabled) {
  auto& radio = AddRadio();
  Install();
  const int64_t t0 = platform::now_ns();
  radio.disable();
  platform::advance(seconds(20));
  EXPECT_EQ(t0 + ms(50), trace_->time_of("the radio is disabled"));
  // The search starts at 51 ms to skip the first message at 50 ms; the next check comes 15 s after
  // that one.
  EXPECT_EQ(t0 + ms(15050), trace_->time_of("the radio is disabled", t0 + ms(51)));
  radio.enable();  // its arrival starts a second watch, which ends at once
  // Time runs from 20 s to 40 s after the disabling, past the check due at 30050 ms. That check
  // finds the radio enabled, so the message count stays at 2.
  platform::advance(seconds(20));
  EXPECT_EQ(2u, trace_->count("the radio is disabled"));
  EXPECT_EQ(1u, trace_->count("a radio watch is already running"));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
  EXPECT_EQ(4u, RecordCount());
}

TEST_F(RadioTest, TwoRadioEventsAtOnceRunOneWatch) {
  auto& first = AddRadio();
  auto& second = AddRadio(std::vector<std::u16string>{u"CvnBtFilter"}, u"5&11AA22BB&0&3");
  Install();
  first.unplug();
  second.unplug();
  EXPECT_TRUE(ServiceGone());
  EXPECT_EQ(2u, trace_->count("radio removal"));
  // One removal starts the watch and the other finds it running, so a single self-removal covers
  // both.
  EXPECT_EQ(1u, trace_->count("a radio watch is already running"));
  EXPECT_TRUE(ServiceGone());
}

TEST_F(RadioTest, WithoutARadioNoRecordUntilOneArrives) {
  Install();
  EXPECT_TRUE(trace_->contains("no USB Bluetooth radio"));
  // 10047 is WSAEAFNOSUPPORT: the Bluetooth address family is not available without a radio.
  // Unlike an unplugging, a start without a radio leaves the service in place.
  EXPECT_TRUE(trace_->contains("socket failed: 10047"));
  EXPECT_EQ(0u, RecordCount());
  AddRadio();
  platform::advance(seconds(6));
  EXPECT_EQ(4u, RecordCount());
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
}

TEST_F(RadioTest, RepeatedActivationsNeitherLeakNorCloseTheirEvents) {
  auto& radio = AddRadio();
  Install();
  auto service = platform::win32::live_processes();
  ASSERT_EQ(1u, service.size());
  const size_t handles = service[0]->handle_count();
  for (int i = 0; i < 3; ++i) {
    radio.unplug();
    // Shorter than the 2 s between the two looks, so the service does not remove itself before the
    // radio returns.
    platform::advance(ms(500));
    radio.plug();
    platform::advance(seconds(6));
  }
  EXPECT_EQ(3u, trace_->count("activation after a radio arrival"));
  // A leaked event would raise the count, and closing a handle too many would lower it.
  EXPECT_EQ(handles, service[0]->handle_count());
}

TEST_F(RadioTest, WithoutTheOutsideLibraryTheServiceNeverRunsAndIsRestartedTwice) {
  for (bool missing_ordinal : {false, true}) {
    SCOPED_TRACE(missing_ordinal ? "ordinal 7 missing" : "library missing");
    TearDown();
    SetUp();
    AddRadio();
    Install();
    StopService();
    // The old process must be gone before the library changes, so that the next start has to load
    // it afresh.
    ASSERT_TRUE(platform::run_until([] { return platform::win32::live_processes().empty(); }, seconds(10)));
    if (missing_ordinal) {
      sim::vavorurevo::install(false, true);
    } else {
      sim::vavorurevo::uninstall();
    }
    const auto before = *platform::win32::scm::report(L"CvnBtAudioServ");
    platform::win32::scm::boot();
    // One millisecond short of the 60 s restart delay: just the start at boot has happened.
    platform::advance(ms(59999));
    auto report = *platform::win32::scm::report(L"CvnBtAudioServ");
    EXPECT_EQ(before.starts + 1, report.starts);
    platform::advance(seconds(200));
    report = *platform::win32::scm::report(L"CvnBtAudioServ");
    EXPECT_EQ(before.starts + 3, report.starts);  // after 60 s, then at once, then no more
    const DWORD code = missing_ordinal ? STATUS_ORDINAL_NOT_FOUND : STATUS_DLL_NOT_FOUND;
    // The three failed starts are the last three exit codes; the earlier, normal run comes before
    // them.
    EXPECT_EQ(std::vector<DWORD>(report.exit_codes.end() - 3, report.exit_codes.end()),
              std::vector<DWORD>(3, code));
    EXPECT_EQ(before.states, report.states);  // it never ran
    EXPECT_EQ(0u, RecordCount());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), State());
  }
}

}  // namespace
