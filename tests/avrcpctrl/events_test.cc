// The library's event listener in an application's process: the driver's
// events become callbacks, malformed ones call nothing, registrations and
// the listener's end.
#include "tests/support/avrcp_world.h"

namespace {

using platform::win32::wmi::Properties;
using platform::win32::wmi::Value;

// Registrations need an address other than 0, since a zero address is refused.
constexpr uint64_t kPhone = 0x00000C0FFEE123ull;

// The names are looked up as strings, so their spelling has to stay exactly as it is.
const char* const kRegistrations[] = {
    "RegistAvrcpCTNotifyStringCallBack",    "RegistAvrcpCTNotifyChangedCallBack",
    "RegistAvrcpCTNotSupportV14CallBack",   "RegistAvrcpCTPlyingPlayStatusCallBack",
    "RegistAvrcpCTAppSettingCallBack",      "RegistAvrcpCTAppSettingSupportedValuesCallBack",
};

// Starts each test with a driver, an application with every callback registered and a running
// listener, so a test only has to fire events and compare the callback texts.
class EventsTest : public AvrcpWorldTest {
 protected:
  void SetUp() override {
    AvrcpWorldTest::SetUp();
    Driver({L"RarOrodeDuror0"}, false);
    app_ = &App();
    // Registrations return 1 for success, while InitWmiReportEvt and the commands return 0.
    for (const char* r : kRegistrations) ASSERT_EQ(1, app_->call(r, {kPhone})) << r;
    ASSERT_EQ(0, app_->call("InitWmiReportEvt"));
    // Eight event classes are served by six callbacks, because title, artist and album all go to
    // the string callback.
    ASSERT_EQ(8u, platform::win32::wmi::subscriptions().size());
  }
  void TearDown() override {
    // Ends the listener while the application still exists, before the base class takes the world
    // down. A test that has already called it can do so again, because the call returns even with
    // no listener running.
    app_->call("ExitWmiReportEvt");
    AvrcpWorldTest::TearDown();
  }

  // Gives the callbacks' texts in the order they were recorded.
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& c : app_->callbacks()) t.push_back(c.text);
    return t;
  }

  // Lets the delivery finish before returning, so the callbacks can be compared straight after.
  void Fire(const std::wstring& cls, Properties p) {
    driver_->fire(cls, std::move(p));
    platform::run_until_idle();
  }

  // Refers to the application that App() returned and does not own it.
  sim::apps::PlayerApp* app_ = nullptr;
};

// An event and the callbacks it must cause. An empty list means that the event must be ignored.
struct EventCase {
  const char* name;
  std::wstring cls;
  Properties properties;
  std::vector<std::string> callbacks;
};

class EventClassTest : public EventsTest, public testing::WithParamInterface<EventCase> {};

// Gives 10, 20, 30 and so on. The values fit an octet up to n = 25, which gives 250.
std::vector<uint8_t> Values(int n) {
  std::vector<uint8_t> v;
  for (int i = 1; i <= n; ++i) v.push_back(static_cast<uint8_t>(i * 10));
  return v;
}

// The announced count and the number of values really sent are separate, so they can disagree:
// Supported(4, 2) announces four values but carries 10 and 20.
Properties Supported(uint8_t count, int values) {
  return {{L"SettingAttribId", Value::U8(2)},
          {L"SupportedValueLen", Value::U8(count)},
          {L"SupportedValueId", Value::U8Array(Values(values))}};
}

// A property that is missing, null or of the wrong type makes the whole event call nothing, with
// no default filled in. Numbers must fit their field, so an EventID of 300 is ignored. The class
// is taken from __CLASS where a case sets it: Media_Title_v2 still counts as a title,
// Battery_Status does not. For supported values the count passed on is the smallest of the
// announced count, the values present and five, so nine become five and four with two present
// become two. A count of zero causes no callback.
INSTANTIATE_TEST_SUITE_P(
    Classes, EventClassTest,
    testing::Values(
        EventCase{"title", L"Media_Title", {{L"MediaTitle", Value::String(L"Song")}}, {"title \"Song\""}},
        EventCase{"artist", L"Artist_Name", {{L"ArtistName", Value::String(L"Ünïcode ♪")}},
                  {"artist \"Ünïcode ♪\""}},
        EventCase{"album", L"Album_Name", {{L"AlbumName", Value::String(L"")}}, {"album \"\""}},
        EventCase{"title_of_a_longer_class", L"Media_Title",
                  {{L"__CLASS", Value::String(L"Media_Title_v2")}, {L"MediaTitle", Value::String(L"X")}},
                  {"title \"X\""}},
        EventCase{"title_not_a_string", L"Media_Title", {{L"MediaTitle", Value::U32(7)}}, {}},
        EventCase{"title_null", L"Media_Title", {{L"MediaTitle", Value::Null(CIM_STRING)}}, {}},
        EventCase{"title_missing", L"Media_Title", {}, {}},
        EventCase{"notify_changed", L"Notify_changed", {{L"EventID", Value::U8(2)}, {L"EventPara", Value::U32(7)}},
                  {"notify-changed event 0x02 parameter 7"}},
        // WMI hands a uint32 over as VT_I4: the top half comes back unchanged.
        EventCase{"notify_changed_high_parameter", L"Notify_changed",
                  {{L"EventID", Value::U8(1)}, {L"EventPara", Value::U32(0xFFFFFFF0u)}},
                  {"notify-changed event 0x01 parameter 4294967280"}},
        EventCase{"notify_changed_id_too_wide", L"Notify_changed",
                  {{L"EventID", Value::U32(300)}, {L"EventPara", Value::U32(7)}}, {}},
        EventCase{"notify_changed_without_parameter", L"Notify_changed", {{L"EventID", Value::U8(2)}}, {}},
        EventCase{"not_supported", L"notsupported_14", {{L"EventId", Value::U8(14)}}, {"not-supported event 0x0E"}},
        EventCase{"not_supported_as_string", L"notsupported_14", {{L"EventId", Value::String(L"14")}}, {}},
        EventCase{"play_status", L"playing_playstatus",
                  {{L"songLen", Value::U32(214000)}, {L"songPos", Value::U32(1200)}, {L"songStatus", Value::U8(1)}},
                  {"play-status length 214000 position 1200 status 1"}},
        EventCase{"play_status_without_position", L"playing_playstatus",
                  {{L"songLen", Value::U32(214000)}, {L"songStatus", Value::U8(1)}}, {}},
        EventCase{"app_setting", L"AppSetting_Status", {{L"SettingAttribId", Value::U8(3)}, {L"ValueId", Value::U8(2)}},
                  {"app-setting attribute 3 value 2"}},
        EventCase{"supported_values_none", L"AppSetting_SupportedValue", Supported(0, 0), {}},
        EventCase{"supported_values_three", L"AppSetting_SupportedValue", Supported(3, 3),
                  {"supported-values attribute 2 count 3 values 10 20 30"}},
        EventCase{"supported_values_five", L"AppSetting_SupportedValue", Supported(5, 5),
                  {"supported-values attribute 2 count 5 values 10 20 30 40 50"}},
        // More than the five the buffer holds: the first five, and the count says so.
        EventCase{"supported_values_nine", L"AppSetting_SupportedValue", Supported(9, 9),
                  {"supported-values attribute 2 count 5 values 10 20 30 40 50"}},
        // A count above the values sent: only those there are.
        EventCase{"supported_values_fewer_than_counted", L"AppSetting_SupportedValue", Supported(4, 2),
                  {"supported-values attribute 2 count 2 values 10 20"}},
        EventCase{"supported_values_not_an_array", L"AppSetting_SupportedValue",
                  {{L"SettingAttribId", Value::U8(2)}, {L"SupportedValueLen", Value::U8(1)},
                   {L"SupportedValueId", Value::U8(1)}},
                  {}},
        EventCase{"supported_values_of_another_width", L"AppSetting_SupportedValue",
                  {{L"SettingAttribId", Value::U8(2)}, {L"SupportedValueLen", Value::U8(2)},
                   {L"SupportedValueId", Value::Array(CIM_UINT32, {1, 2})}},
                  {}},
        EventCase{"class_of_another_driver", L"Media_Title",
                  {{L"__CLASS", Value::String(L"Battery_Status")}, {L"MediaTitle", Value::String(L"X")}}, {}},
        EventCase{"class_not_a_string", L"Media_Title",
                  {{L"__CLASS", Value::U32(5)}, {L"MediaTitle", Value::String(L"X")}}, {}},
        EventCase{"class_null", L"Media_Title",
                  {{L"__CLASS", Value::Null(CIM_STRING)}, {L"MediaTitle", Value::String(L"X")}}, {}}),
    [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_P(EventClassTest, EventsBecomeCallbacks) {
  const EventCase& c = GetParam();
  Fire(c.cls, c.properties);
  EXPECT_EQ(c.callbacks, Texts());
}

TEST_F(EventsTest, OnlyTheFirstObjectOfADeliveryIsLookedAt) {
  // Both objects go out in a single delivery, so if the listener walked the whole array, a second
  // title would follow the first.
  platform::win32::wmi::fire_events(sim::avrcp::kNamespace, L"Media_Title",
                                    {{{L"MediaTitle", Value::String(L"First")}},
                                     {{L"MediaTitle", Value::String(L"Second")}}});
  platform::run_until_idle();
  EXPECT_EQ((std::vector<std::string>{"title \"First\""}), Texts());
}

TEST_F(EventsTest, ARegistrationWithoutAddressOrCallbackKeepsThePreviousCallback) {
  // The first call has no address and the second no callback. Both return 0 and leave the slot as
  // SetUp filled it, so title A still reaches the original callback.
  EXPECT_EQ(0, app_->call("RegistAvrcpCTNotifyStringCallBack", {0, 2}));
  EXPECT_EQ(0, app_->call("RegistAvrcpCTNotifyStringCallBack", {kPhone, 0}));
  driver_->title(L"A");
  platform::run_until_idle();
  // A complete registration replaces the callback. The prefix 2: in the text marks the second one.
  EXPECT_EQ(1, app_->call("RegistAvrcpCTNotifyStringCallBack", {kPhone, 2}));
  driver_->title(L"B");
  platform::run_until_idle();
  EXPECT_EQ((std::vector<std::string>{"title \"A\"", "2:title \"B\""}), Texts());
}

TEST_F(EventsTest, ARegistrationMakesItsAddressTheCommandsDevice) {
  // SetUp registered kPhone six times. The address is shared by all registrations and commands, so
  // the latest one wins, whichever callback it came with.
  ASSERT_EQ(1, app_->call("RegistAvrcpCTAppSettingCallBack", {0x998877665544}));
  ASSERT_EQ(0, app_->call("RarOrodeDurorPlay"));
  ASSERT_EQ(1u, driver_->received().size());
  EXPECT_EQ(0x998877665544u, driver_->received()[0].address);
}

TEST_F(EventsTest, ClearedSlotsCallNothing) {
  EXPECT_EQ(1, app_->call("unRegistAvrcpCTNotifyStringCallBack"));
  EXPECT_EQ(1, app_->call("unRegistAvrcpCTNotifyChangedCallBack"));
  EXPECT_EQ(1, app_->call("unRegistAvrcpCTPlyingPlayStatusCallBack"));
  driver_->title(L"T");
  driver_->notify_changed(1, 1);
  driver_->play_status(1, 2, 1);
  // The slot for this event was not cleared. Its callback shows that events are still delivered
  // and that the other three are missing because of their empty slots.
  driver_->app_setting(2, 1);
  platform::run_until_idle();
  EXPECT_EQ((std::vector<std::string>{"app-setting attribute 2 value 1"}), Texts());
}

// WMI delivers on several threads at once; every event reaches its callback.
TEST_F(EventsTest, EventsFiredTogetherAreAllDelivered) {
  constexpr int kRounds = 25;
  // Nothing runs the deliveries to the end inside the loop, so they can overlap. The check is on
  // the total, 4 times 25 or 100, because the order between threads is not fixed.
  for (int i = 0; i < kRounds; ++i) {
    driver_->title(L"T" + std::to_wstring(i));
    driver_->play_status(1000, static_cast<uint32_t>(i), 1);
    // Nine values are cut to five, but they still make one callback.
    driver_->supported_values(2, Values(9));
    driver_->notify_changed(2, static_cast<uint32_t>(i));
  }
  platform::run_until_idle();
  EXPECT_EQ(static_cast<size_t>(4 * kRounds), app_->callback_count());
}

TEST_F(EventsTest, ExitCancelsTheSubscriptions) {
  EXPECT_EQ(0, app_->call("ExitWmiReportEvt"));
  EXPECT_TRUE(platform::win32::wmi::subscriptions().empty());
  platform::run_until_idle();
  size_t reports = 0;
  const std::string out = app_->standard_output();
  // Counts the reports by searching again from one character past the previous match. 0x80041032
  // is WBEM_E_CALL_CANCELLED, and each of the eight subscriptions must report it once.
  for (size_t at = 0; (at = out.find("Call complete. hResult = 0x80041032\r\n", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(8u, reports);
  // Fired after the listener has ended, so it finds no subscription and must reach no callback.
  driver_->title(L"late");
  platform::run_until_idle();
  EXPECT_TRUE(Texts().empty());
}

TEST_F(EventsTest, TheSubscriptionsAskForStatusWithTheListenersBlanket) {
  for (const auto& s : platform::win32::wmi::subscriptions()) {
    EXPECT_EQ(app_->process().id(), s.process_id);
    // With this flag WMI also sends status reports to the sink, which is where the text about a
    // completed call in the exit test comes from.
    EXPECT_EQ(static_cast<long>(WBEM_FLAG_SEND_STATUS), s.flags);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CONNECT), s.blanket.authn_level);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE), s.blanket.imp_level);
  }
}

// Another process's listener hears the same events through its own callbacks.
TEST_F(EventsTest, EveryListeningProcessHearsTheEvents) {
  auto& other = App(Token::User(L"bob"));
  // Registers callback 2 so that its text differs from the one in the first application.
  ASSERT_EQ(1, other.call("RegistAvrcpCTNotifyStringCallBack", {kPhone, 2}));
  ASSERT_EQ(0, other.call("InitWmiReportEvt"));
  driver_->album(L"Shared");
  platform::run_until_idle();
  EXPECT_EQ((std::vector<std::string>{"album \"Shared\""}), Texts());
  ASSERT_EQ(1u, other.callbacks().size());
  EXPECT_EQ("2:album \"Shared\"", other.callbacks()[0].text);
  // TearDown ends only the listener of app_, so this one has to be ended here.
  EXPECT_EQ(0, other.call("ExitWmiReportEvt"));
}

TEST_F(AvrcpWorldTest, AListenerWithoutTheDriverEndsAndExitStillReturns) {
  auto& app = App();
  // Returns 0 although no subscription can succeed. The failure appears only in the trace, where
  // 0x80041010 is WBEM_E_INVALID_CLASS.
  EXPECT_EQ(0, app.call("InitWmiReportEvt"));
  platform::run_until_idle();
  EXPECT_TRUE(platform::win32::wmi::subscriptions().empty());
  EXPECT_TRUE(trace_->contains("subscription to Media_Title failed: 0x80041010"));
  // The listener has already ended by itself, and the exit call must not wait for it for ever.
  EXPECT_EQ(0, app.call("ExitWmiReportEvt"));
}

TEST_F(AvrcpWorldTest, ExitWithoutInitReturns) {
  auto& app = App();
  // No listener was ever started, so there is nothing to wait for, but the object paths are
  // released all the same.
  EXPECT_EQ(0, app.call("ExitWmiReportEvt"));
  EXPECT_EQ(1, app.call("RarOrodeDurorPlay"));  // the object paths went with it
}

}  // namespace
