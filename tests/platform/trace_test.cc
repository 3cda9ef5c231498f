// The driver's trace provider on both registration routes: what a session's
// enable lets through, what a message carries, and the callbacks' answers.
#include "driver/core/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/etw.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/kernel/trace.h"
#include "tests/support/virtual_time.h"

namespace {

using platform::etw::Message;
using platform::etw::Session;

// Four sites: two levels of one module, a detail, another module.
void EmitSites() {
  // The rendered texts, their order and this function's name are all expected literally by the
  // tests below. Changing a site means changing kAll, the Gate cases and the nested captures test.
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "error %d", 1);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "state %s", "open");
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AVDTP, "detail");
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "other module");
}

enum class Route { kWmi, kClassic };

// The OS version picks the route: 5.1 has no classic provider.
class TraceProvider : public VirtualTimeTest {
 protected:
  // The version has to be set before TraceStart, which picks the route from it. The check on
  // TraceMode makes sure a test named after one route does not run on the other.
  void Start(Route route) {
    platform::kernel::set_os_version(route == Route::kWmi ? platform::kernel::OsVersion{5, 1, 2600}
                                                          : platform::kernel::OsVersion{6, 1, 7601});
    TraceStart(nullptr, nullptr);
    ASSERT_EQ(route == Route::kWmi ? TRACE_MODE_WMI : TRACE_MODE_CLASSIC, TraceMode());
  }
  // The provider stops while the version it was started under is still set, and then the version
  // goes back to the default. One test has already called TraceStop itself by this point, so a
  // second stop has to be harmless.
  void TearDown() override {
    TraceStop();
    platform::kernel::set_os_version({});
    VirtualTimeTest::TearDown();
  }

  // The texts a session heard, decoded.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Message& m : heard_) out.push_back(platform::etw::Decode(m));
    return out;
  }

  // Filled by the consumers the tests add, in the order of arrival. The sessions are locals of the
  // test bodies, so they are gone before this member is destroyed.
  std::vector<Message> heard_;
};

enum class SessionState { kNeverStarted, kEnabled, kEnabledThenDisabled, kEnabledBeforeLoad };

// One row of the table below. The name becomes part of the test's name, so it may hold letters and
// digits but no spaces. Level and flags go to Enable and are not used when no session is started.
struct GateCase {
  const char* name;
  SessionState state;
  UCHAR level;
  ULONG flags;
  std::vector<std::string> expected;
};

class Gate : public TraceProvider, public testing::WithParamInterface<std::tuple<Route, GateCase>> {};

TEST_P(Gate, PassesTheSitesOfEnabledModulesUpToTheLevel) {
  const auto& [route, c] = GetParam();
  // Optional, so that the never-started case has no session at all, rather than one that was not
  // enabled.
  std::optional<Session> session;
  if (c.state != SessionState::kNeverStarted) {
    session.emplace("gate");
    session->AddConsumer([this](const Message& m) { heard_.push_back(m); });
  }
  // Here the enable comes before the provider exists, so the provider has to pick up the level and
  // flags when it registers. In the other enabled cases it is already running and is told of the
  // change.
  if (c.state == SessionState::kEnabledBeforeLoad) session->Enable(CvnA2dpTraceControlGuid, c.level, c.flags);
  Start(route);
  if (c.state == SessionState::kEnabled || c.state == SessionState::kEnabledThenDisabled) {
    session->Enable(CvnA2dpTraceControlGuid, c.level, c.flags);
  }
  if (c.state == SessionState::kEnabledThenDisabled) session->Disable(CvnA2dpTraceControlGuid);
  EmitSites();
  EXPECT_EQ(c.expected, Texts());
}

const std::vector<std::string> kAll = {"error 1", "state open", "detail", "other module"};

// Two routes times eight cases give sixteen tests, and both routes must give the same answers. A
// site passes when its module's flag is enabled and its level is not above the session's. For
// OneModuleAtInformation the AVDTP flag admits the first three sites, the level then drops the
// verbose "detail", and "error 1" and "state open" remain. Level zero passes nothing, even with
// all flags set.
INSTANTIATE_TEST_SUITE_P(
    Sessions, Gate,
    testing::Combine(
        testing::Values(Route::kWmi, Route::kClassic),
        testing::Values(
            GateCase{"NeverStarted", SessionState::kNeverStarted, 0, 0, {}},
            GateCase{"OneModuleAtInformation",
                     SessionState::kEnabled,
                     TRACE_LEVEL_INFORMATION,
                     TRACE_AVDTP,
                     {"error 1", "state open"}},
            GateCase{"TwoModulesAtError",
                     SessionState::kEnabled,
                     TRACE_LEVEL_ERROR,
                     TRACE_AVDTP | TRACE_BTH,
                     {"error 1", "other module"}},
            GateCase{"AllAtVerbose", SessionState::kEnabled, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF, kAll},
            GateCase{"OtherModulesOnly", SessionState::kEnabled, TRACE_LEVEL_VERBOSE, TRACE_CORE | TRACE_A2DP, {}},
            GateCase{"LevelZero", SessionState::kEnabled, 0, 0xFFFFFFFF, {}},
            GateCase{"Disabled", SessionState::kEnabledThenDisabled, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF, {}},
            GateCase{"EnabledBeforeTheDriverLoads",
                     SessionState::kEnabledBeforeLoad,
                     TRACE_LEVEL_VERBOSE,
                     TRACE_AVDTP,
                     {"error 1", "state open", "detail"}})),
    [](const testing::TestParamInfo<std::tuple<Route, GateCase>>& info) {
      // Joins route and case, for example "WmiLevelZero", which keeps the names unique across the
      // combination.
      return std::string(std::get<0>(info.param) == Route::kWmi ? "Wmi" : "Classic") + std::get<1>(info.param).name;
    });

class Carried : public TraceProvider, public testing::WithParamInterface<Route> {};

TEST_P(Carried, MessagesCarryTheSitesGuidNumberSequenceTimeAndArguments) {
  Session session("carried");
  session.AddConsumer([this](const Message& m) { heard_.push_back(m); });
  session.Enable(CvnA2dpTraceControlGuid, TRACE_LEVEL_VERBOSE, TRACE_CORE);
  Start(GetParam());
  // A null string argument must not be dereferenced by the trace call; it is expected to arrive as
  // the text "NULL".
  const char* absent = nullptr;
  int local = 0;
  const void* pointer = &local;
  // A message's number is the source line of its site, so the call must begin on the very next
  // line. Anything put between the two, even a comment, breaks the comparison with m.number.
  const ULONG line = __LINE__ + 1;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%s|%s|%d|%u|%lld|%zu|%08X|%p|%s", "text", absent, -5, 7u, -(1LL << 40),
              sizeof(GUID), static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), pointer, NtStatusName(STATUS_PENDING));
  // The clock is virtual, so the two messages are exactly 3 ms apart and the difference can be
  // compared for equality.
  platform::advance(platform::ms(3));
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CORE, "second");
  ASSERT_EQ(2u, heard_.size());
  const Message& m = heard_[0];
  EXPECT_EQ(TRACE_MESSAGE_FLAGS, m.message_flags);
  // The literal pins the value itself; the line above would still hold if the constant were
  // changed.
  EXPECT_EQ(0x2Bu, m.message_flags);
  EXPECT_EQ(platform::etw::GuidFromName("trace_test.cc"), m.guid);
  EXPECT_EQ(line, m.number);
  EXPECT_TRUE(m.kernel);
  EXPECT_NE(0u, m.thread_id);
  // Numbering starts at 1 for this session and rises by one per message, so a lost message would
  // leave a gap.
  EXPECT_EQ(1u, m.sequence);
  EXPECT_EQ(2u, heard_[1].sequence);
  EXPECT_EQ(platform::ms(3), heard_[1].time_ns - m.time_ns);
  // Binary arguments: a null string is sent as "NULL", strings with their terminator.
  ASSERT_EQ(9u, m.arguments.size());
  // "text" is four characters and its terminator.
  EXPECT_EQ(5u, m.arguments[0].size());
  EXPECT_EQ(std::vector<uint8_t>({'N', 'U', 'L', 'L', 0}), m.arguments[1]);
  // The %lld argument is -(1LL << 40), which does not fit in 32 bits, so a truncated argument
  // would show up here and in the decoded text.
  EXPECT_EQ(8u, m.arguments[4].size());
  char expected[128];
  // The expected text is formatted at run time because the pointer's value changes between runs.
  // "NULL" stands in for the null argument, and the status name is written out to check
  // NtStatusName as well.
  std::snprintf(expected, sizeof(expected), "%s|%s|%d|%u|%lld|%zu|%08X|%p|%s", "text", "NULL", -5, 7u, -(1LL << 40),
                sizeof(GUID), static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), pointer, "STATUS_PENDING");
  EXPECT_EQ(expected, platform::etw::Decode(m));
  // The format string does not travel in the message. It is looked up by the GUID and number the
  // message carries.
  const platform::etw::MessageFormat* format = platform::etw::FindFormat(m.guid, m.number);
  ASSERT_NE(nullptr, format);
  EXPECT_EQ("CvnA2dp", format->provider);
  // The test macro puts this body into a method called TestBody, and that is the function the site
  // records.
  EXPECT_EQ("TestBody", format->function);
  EXPECT_EQ(TRACE_CORE, format->flag);
  EXPECT_EQ(TRACE_LEVEL_ERROR, format->level);
}

INSTANTIATE_TEST_SUITE_P(Routes, Carried, testing::Values(Route::kWmi, Route::kClassic),
                         [](const testing::TestParamInfo<Route>& info) {
                           return std::string(info.param == Route::kWmi ? "Wmi" : "Classic");
                         });

TEST_F(TraceProvider, NothingIsEvaluatedWhileDisabledAndNothingSentAfterTheStop) {
  Session session("stop");
  session.AddConsumer([this](const Message& m) { heard_.push_back(m); });
  session.Enable(CvnA2dpTraceControlGuid, TRACE_LEVEL_VERBOSE, TRACE_CORE);
  int evaluated = 0;
  // Each evaluation raises the counter and also becomes the message's text, so the number and the
  // text together show which sites evaluated their argument.
  auto argument = [&] { return ++evaluated; };
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%d", argument());  // not started
  Start(Route::kClassic);
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "%d", argument());  // module not enabled
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%d", argument());
  TraceStop();
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "%d", argument());
  // Of the four sites just the third passes: the first runs before the start, the second belongs
  // to a module that is not enabled, and the last runs after the stop. An evaluation at one of the
  // first two would also have changed the text from "1".
  EXPECT_EQ(1, evaluated);
  EXPECT_EQ(std::vector<std::string>{"1"}, Texts());
}

// Captures alive at once share the session; each keeps what it asked for.
TEST_F(TraceProvider, NestedCapturesKeepTheirOwnModulesAndLevels) {
  Start(Route::kClassic);
  // Without arguments a capture takes all modules and levels, as the count of eight below shows.
  platform::trace::Capture outer;
  {
    // Of the four sites this one keeps "error 1" alone: "state open" and "detail" are above the
    // error level, and "other module" has another flag.
    platform::trace::Capture inner(TRACE_AVDTP, TRACE_LEVEL_ERROR);
    EmitSites();
    const auto records = inner.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("error 1", records[0].text);
    EXPECT_EQ(TRACE_AVDTP, records[0].flag);
    EXPECT_EQ(TRACE_LEVEL_ERROR, records[0].level);
    EXPECT_EQ("EmitSites", records[0].function);
  }
  EmitSites();  // the outer one still hears everything
  // Four sites emitted twice. The outer capture must hear the first round despite the narrower
  // inner one, and the second round although the inner one has ended.
  EXPECT_EQ(8u, outer.records().size());
  EXPECT_EQ(2u, outer.count("error 1"));
}

// What the WMI callback answers each request with.
TEST(TraceWmiCallback, AnswersRegistrationEnableAndOtherRequests) {
  // The callback is called directly, without a registration, so the block needs the control GUID
  // that requests are matched against.
  TRACE_CONTROL_BLOCK block{};
  block.Callback = TraceWmiCallback;
  block.ControlGuid = CvnA2dpTraceControlGuid;
  ULONG size = 0;
  // Registration information: one GUID entry, or the size it needs.
  const ULONG needed = offsetof(WMIREGINFOW, WmiRegGuid) + sizeof(WMIREGGUIDW);
  std::vector<uint8_t> buffer(needed);
  // Two bytes cannot even hold the ULONG that reports the needed size, so this is a bad parameter
  // and not a buffer that is too small.
  EXPECT_EQ(STATUS_INVALID_PARAMETER, TraceWmiCallback(IRP_MN_REGINFO, nullptr, 2, buffer.data(), &block, &size));
  // One byte short of the full answer, there is still room for the needed size. It is written to
  // the start of the buffer, and the returned size covers that ULONG alone.
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
            TraceWmiCallback(IRP_MN_REGINFO, nullptr, needed - 1, buffer.data(), &block, &size));
  ULONG said = 0;
  std::memcpy(&said, buffer.data(), sizeof(said));
  EXPECT_EQ(needed, said);
  EXPECT_EQ(sizeof(ULONG), size);
  // An ASSERT, because the lines after it read the buffer as a filled-in structure.
  ASSERT_EQ(STATUS_SUCCESS, TraceWmiCallback(IRP_MN_REGINFO, nullptr, needed, buffer.data(), &block, &size));
  EXPECT_EQ(needed, size);
  const auto* info = reinterpret_cast<const WMIREGINFOW*>(buffer.data());
  ASSERT_EQ(1u, info->GuidCount);
  EXPECT_EQ(CvnA2dpTraceControlGuid, info->WmiRegGuid[0].Guid);
  EXPECT_EQ(WMIREG_FLAG_TRACE_CONTROL_GUID | WMIREG_FLAG_TRACED_GUID, info->WmiRegGuid[0].Flags);

  // Enable and disable requests name the control GUID in their WNODE header.
  WNODE_HEADER wnode{};
  wnode.BufferSize = sizeof(wnode);
  wnode.Guid = platform::etw::GuidFromName("another provider");
  EXPECT_EQ(STATUS_WMI_GUID_NOT_FOUND,
            TraceWmiCallback(IRP_MN_ENABLE_EVENTS, nullptr, sizeof(wnode), &wnode, &block, &size));
  // Without a control block the answer is the same as for a GUID that does not match.
  EXPECT_EQ(STATUS_WMI_GUID_NOT_FOUND,
            TraceWmiCallback(IRP_MN_ENABLE_EVENTS, nullptr, sizeof(wnode), &wnode, nullptr, &size));
  wnode.Guid = CvnA2dpTraceControlGuid;
  // The GUID now matches, so the missing last byte of the header is what gets the request refused.
  EXPECT_EQ(STATUS_INVALID_PARAMETER,
            TraceWmiCallback(IRP_MN_ENABLE_EVENTS, nullptr, sizeof(wnode) - 1, &wnode, &block, &size));
  // Values other than zero are planted first, so that the zeros after the disable request prove it
  // cleared all three fields.
  block.Logger = 0x1234;
  block.Flags = 8;
  block.Level = 4;
  EXPECT_EQ(STATUS_SUCCESS, TraceWmiCallback(IRP_MN_DISABLE_EVENTS, nullptr, sizeof(wnode), &wnode, &block, &size));
  EXPECT_EQ(0u, block.Logger.load());
  EXPECT_EQ(0u, block.Flags.load());
  EXPECT_EQ(0u, block.Level.load());

  for (UCHAR other : {IRP_MN_QUERY_ALL_DATA, IRP_MN_QUERY_SINGLE_INSTANCE, IRP_MN_CHANGE_SINGLE_INSTANCE,
                      IRP_MN_ENABLE_COLLECTION, IRP_MN_EXECUTE_METHOD}) {
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, TraceWmiCallback(other, nullptr, sizeof(wnode), &wnode, &block, &size))
        << int(other);
  }
}

TEST(TraceEnableCallback, TakesTheEnableContextAsLoggerHandleAndIgnoresOtherCodes) {
  TRACE_CONTROL_BLOCK block{};
  // The four fields take 2, 1, 1 and 4 bytes, exactly the eight of a ULONG64. That lets the whole
  // context be copied bit for bit into the expected logger handle.
  const TRACE_ENABLE_CONTEXT context{0x0007, TRACE_LEVEL_INFORMATION, 0, TRACE_CORE | TRACE_BTH};
  ULONG64 handle = 0;
  std::memcpy(&handle, &context, sizeof(handle));
  // The callback gets a copy that may be written to, while the original stays const.
  TRACE_ENABLE_CONTEXT copy = context;
  TraceEnableCallback(&CvnA2dpTraceControlGuid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, &copy, &block);
  EXPECT_EQ(handle, block.Logger.load());
  EXPECT_EQ(TRACE_LEVEL_INFORMATION, block.Level.load());
  EXPECT_EQ(TRACE_CORE | TRACE_BTH, block.Flags.load());
  // A capture-state request is neither enable nor disable, so the handle set above must survive
  // it.
  TraceEnableCallback(&CvnA2dpTraceControlGuid, EVENT_CONTROL_CODE_CAPTURE_STATE, &copy, &block);
  EXPECT_EQ(handle, block.Logger.load());
  // Disabling passes the same context, level and flags included, yet the fields must end up zero
  // and not be loaded from it again.
  TraceEnableCallback(&CvnA2dpTraceControlGuid, EVENT_CONTROL_CODE_DISABLE_PROVIDER, &copy, &block);
  EXPECT_EQ(0u, block.Logger.load());
  EXPECT_EQ(0u, block.Flags.load());
  EXPECT_EQ(0u, block.Level.load());
}

// The routines a driver finds by name follow the OS version.
TEST(SystemRoutines, TheClassicProviderComesWithVersionSix) {
  struct Row {
    platform::kernel::OsVersion version;
    bool classic;
  };
  for (const Row& row : {Row{{5, 1, 2600}, false}, Row{{6, 1, 7601}, true}, Row{{10, 0, 19045}, true}}) {
    platform::kernel::set_os_version(row.version);
    // These three must be found on each version in the table, since the older route has no classic
    // provider to fall back on.
    for (const char16_t* name : {u"PsGetVersion", u"WmiTraceMessage", u"WmiQueryTraceInformation"}) {
      UNICODE_STRING u;
      RtlInitUnicodeString(&u, name);
      EXPECT_NE(nullptr, MmGetSystemRoutineAddress(&u));
    }
    for (const char16_t* name : {u"EtwRegisterClassicProvider", u"EtwUnregister"}) {
      UNICODE_STRING u;
      RtlInitUnicodeString(&u, name);
      // Both routines appear or are missing together. On 5.1 the lookup gives null, which is how a
      // driver can tell that the route is not there.
      EXPECT_EQ(row.classic, MmGetSystemRoutineAddress(&u) != nullptr) << row.version.major;
    }
    ULONG major = 0, minor = 0, build = 0;
    // PsGetVersion returns whether the system is a checked build, not whether the call worked, so
    // false is expected here. The last argument is optional and may be null.
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
    EXPECT_EQ(row.version.major, major);
    EXPECT_EQ(row.version.minor, minor);
    EXPECT_EQ(row.version.build, build);
  }
  // This is a plain TEST without a fixture to tidy up, so it restores the default version itself;
  // otherwise later tests would run under the last row's.
  platform::kernel::set_os_version({});
}

}  // namespace
