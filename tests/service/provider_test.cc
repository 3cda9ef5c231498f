// The service's trace provider: the control callback's answers, the gating of
// its trace sites by area and level with a session enabled, disabled or never
// started, what a message carries, and the enable heard at registration.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/etw.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/win32.h"
#include "service/service.h"
#include "tests/support/service_process.h"

namespace {

using platform::trace::UserModeCapture;

class ServiceProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
  }

  void TearDown() override {
    platform::run_until_idle();
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
  }

  struct Enable {
    TRACEHANDLE logger;
    UCHAR level;
    ULONG flags;
    bool operator==(const Enable&) const = default;
  };

  // The control block as the service's threads read it.
  static Enable Read() {
    TraceControlBlock& t = TraceControl;
    return {t.logger.load(), t.level.load(), t.flags.load()};
  }
};

// One site per area and level, as the service's own are.
void Sites() {
  SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"service failure %d", 1);
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"service progress");
  SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_SERVICE, L"service detail");
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SDP, L"records progress");
  SvcTrace(TRACE_LEVEL_BUFFERS, TRACE_PLAYBACK, L"playback buffer");
  SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"threads failure");
}

TEST_F(ServiceProviderTest, TheControlCallbackTakesEnableAndDisableAndRefusesEveryOtherRequest) {
  UserModeCapture trace(TRACE_SDP | TRACE_LINKS, TRACE_LEVEL_INFORMATION);
  ServiceProcess service;
  Enable enabled{};
  ASSERT_TRUE(service.Run([&] { enabled = Read(); }));
  EXPECT_NE(0u, enabled.logger);
  EXPECT_EQ(TRACE_LEVEL_INFORMATION, enabled.level);
  EXPECT_EQ(TRACE_SDP | TRACE_LINKS, enabled.flags);

  const Enable none{0, 0, 0};
  struct Case {
    WMIDPREQUESTCODE code;
    ULONG answer;
    Enable after;
  };
  const ULONG refused = ERROR_INVALID_PARAMETER;
  const Case cases[] = {
      {WMI_DISABLE_EVENTS, ERROR_SUCCESS, none},
      {WMI_GET_ALL_DATA, refused, none},
      {WMI_ENABLE_EVENTS, ERROR_SUCCESS, enabled},
      {WMI_GET_ALL_DATA, refused, enabled},
      {WMI_GET_SINGLE_INSTANCE, refused, enabled},
      {WMI_SET_SINGLE_INSTANCE, refused, enabled},
      {WMI_SET_SINGLE_ITEM, refused, enabled},
      {WMI_ENABLE_COLLECTION, refused, enabled},
      {WMI_DISABLE_COLLECTION, refused, enabled},
      {WMI_REGINFO, refused, enabled},
      {WMI_EXECUTE_METHOD, refused, enabled},
      {WMI_DISABLE_EVENTS, ERROR_SUCCESS, none},
  };

  for (const Case& c : cases) {
    ULONG answer = 0;
    Enable after{};
    ASSERT_TRUE(service.Run([&] {
      WNODE_HEADER header{};
      header.BufferSize = sizeof(header);
      header.HistoricalContext = enabled.logger;
      ULONG size = sizeof(header);
      answer = TraceControlCallback(c.code, &TraceControl, &size, &header);
      after = Read();
    }));
    EXPECT_EQ(c.answer, answer) << "request " << c.code;
    EXPECT_EQ(c.after, after) << "request " << c.code;
  }
}

TEST_F(ServiceProviderTest, ASiteReachesTheSystemOnlyWhenItsAreaIsEnabledAtItsLevel) {
  ServiceProcess service;  // registered with no session
  struct Case {
    const char* name;
    bool session;  // a capture is there when the sites run
    bool ended;    // ... or was, and ended before
    uint32_t areas;
    uint8_t level;
    std::set<std::string> sent;
  };
  const std::set<std::string> all = {"service failure 1", "service progress", "service detail",
                                     "records progress",  "playback buffer",  "threads failure"};
  const Case cases[] = {
      {"never started", false, false, 0, 0, {}},
      {"failures of the entry", true, false, TRACE_SERVICE, TRACE_LEVEL_ERROR, {"service failure 1"}},
      {"details of the entry",
       true,
       false,
       TRACE_SERVICE,
       TRACE_LEVEL_VERBOSE,
       {"service failure 1", "service progress", "service detail"}},
      {"two areas at progress",
       true,
       false,
       TRACE_SDP | TRACE_THREADS,
       TRACE_LEVEL_INFORMATION,
       {"records progress", "threads failure"}},
      {"an area no site has", true, false, 0x40, TRACE_LEVEL_BUFFERS, {}},
      {"every area, verbose",
       true,
       false,
       0xFFFFFFFF,
       TRACE_LEVEL_VERBOSE,
       {"service failure 1", "service progress", "service detail", "records progress", "threads failure"}},
      {"every area, per buffer", true, false, 0xFFFFFFFF, TRACE_LEVEL_BUFFERS, all},
      {"disabled", false, true, 0xFFFFFFFF, TRACE_LEVEL_BUFFERS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<UserModeCapture> trace;
    if (c.session || c.ended) {
      trace = std::make_unique<UserModeCapture>(c.areas, c.level);
      platform::run_until_idle();  // the provider hears the enable
    }
    if (c.ended) {
      trace.reset();
      platform::run_until_idle();
    }
    const uint64_t before = platform::win32::event_trace::message_calls();
    ASSERT_TRUE(service.Run(Sites));
    EXPECT_EQ(c.sent.size(), platform::win32::event_trace::message_calls() - before);
    if (trace) {
      std::set<std::string> got;
      for (const auto& m : trace->messages()) got.insert(m.text);
      EXPECT_EQ(c.sent, got);
    }
    trace.reset();
    platform::run_until_idle();
  }
}

TEST_F(ServiceProviderTest, AMessageCarriesItsFilesGuidItsLineAndItsArgumentsInBinary) {
  platform::etw::Session session("provider test");
  std::mutex lock;
  std::vector<platform::etw::Message> got;
  session.AddConsumer([&](const platform::etw::Message& m) {
    std::lock_guard<std::mutex> guard(lock);
    got.push_back(m);
  });
  session.Enable(kTraceControlGuid, TRACE_LEVEL_ERROR, TRACE_LINKS);
  ServiceProcess service;
  int line = 0;
  DWORD thread = 0;
  ASSERT_TRUE(service.Run([&] {
    const wchar_t* none = nullptr;
    wchar_t path[] = L"\\\\?\\BTHENUM#1";
    const BYTE role = 1;
    // clang-format off
    line = __LINE__; SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"%d %lu %lld %012llX %u [%ls] [%ls]", -5, 7ul, -9ll, 0x5C5181A1B2C3ull, role, path, none);
    // clang-format on
    thread = GetCurrentThreadId();
  }));
  ASSERT_EQ(1u, got.size());
  const platform::etw::Message& m = got[0];
  EXPECT_EQ(0x2Bu, m.message_flags);
  EXPECT_EQ(platform::etw::GuidFromName("provider_test.cc"), m.guid);
  EXPECT_EQ(line, m.number);
  EXPECT_EQ(service.process().id(), m.process_id);
  EXPECT_EQ(thread, m.thread_id);
  EXPECT_FALSE(m.kernel);
  // 32-bit, 64-bit (the host's unsigned long is 64 bits), 64-bit, 64-bit, a
  // byte widened to 32 bits, then wide strings with their terminators.
  std::vector<size_t> sizes;
  for (const auto& a : m.arguments) sizes.push_back(a.size());
  EXPECT_EQ((std::vector<size_t>{4, sizeof(unsigned long), 8, 8, 4, 14 * sizeof(wchar_t), 5 * sizeof(wchar_t)}), sizes);
  EXPECT_EQ("-5 7 -9 5C5181A1B2C3 1 [\\\\?\\BTHENUM#1] [NULL]", platform::etw::Decode(m));
  const platform::etw::MessageFormat* f = platform::etw::FindFormat(m.guid, m.number);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("CvnBtAudioServ", f->provider);
  EXPECT_EQ(TRACE_LINKS, f->flag);
  EXPECT_EQ(TRACE_LEVEL_ERROR, f->level);
}

TEST_F(ServiceProviderTest, RegisteringWhileASessionHasTheProviderEnabledHearsTheEnableBeforeItReturns) {
  UserModeCapture trace(TRACE_PLAYBACK, TRACE_LEVEL_VERBOSE);
  ServiceProcess service(false);
  Enable before{}, registered{};
  ASSERT_TRUE(service.Run([&] {
    before = Read();
    RegisterTraceProvider();
    registered = Read();
    SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_PLAYBACK, L"right after the registration");
    UnregisterTraceProvider();
  }));
  EXPECT_EQ((Enable{0, 0, 0}), before);
  EXPECT_NE(0u, registered.logger);
  EXPECT_EQ(TRACE_LEVEL_VERBOSE, registered.level);
  EXPECT_EQ(TRACE_PLAYBACK, registered.flags);
  EXPECT_TRUE(trace.contains("right after the registration"));
}

}  // namespace
