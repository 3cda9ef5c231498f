// User mode's event tracing: a registration's control callback heard on a
// thread of its process (before RegisterTraceGuidsW returns when a session
// has the provider enabled, on a thread of its own for each change after),
// the logger handle a session's enable gives, and TraceMessage's answers.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/etw.h"
#include "platform/win32/win32.h"

namespace {

using platform::win32::Token;

const GUID kControl = platform::etw::GuidFromName("event_trace_test control");

// What one call of the control callback saw: the request, the session's settings read through its
// logger handle, and where the callback ran.
struct Heard {
  WMIDPREQUESTCODE code;
  TRACEHANDLE logger;
  UCHAR level;
  ULONG flags;
  DWORD process;
  DWORD thread;
};

// Guards heard, which callbacks fill from threads of the modelled process while the test's own
// thread reads and clears it.
std::mutex heard_lock;
std::vector<Heard> heard;

// Returns a copy taken under the lock, so the caller can walk it while further callbacks arrive.
std::vector<Heard> HeardSoFar() {
  std::lock_guard<std::mutex> guard(heard_lock);
  return heard;
}

// Answers every request with an error, to show what a registration does with its callback's
// result.
ULONG WINAPI Refuse(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) { return ERROR_NOT_SUPPORTED; }

// The context is the TRACEHANDLE given at registration and must not be null, as it is written on
// each call: the session's logger on an enable, 0 on a disable. That variable is how the
// registering program learns where to send its messages.
ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
  const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
  const Heard h{code,
                logger,
                GetTraceEnableLevel(logger),
                GetTraceEnableFlags(logger),
                GetCurrentProcessId(),
                GetCurrentThreadId()};
  std::lock_guard<std::mutex> guard(heard_lock);
  heard.push_back(h);
  *static_cast<TRACEHANDLE*>(context) = code == WMI_ENABLE_EVENTS ? logger : 0;
  return ERROR_SUCCESS;
}

class EventTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::reset_clock(platform::ClockMode::Virtual);
    platform::win32::reset_processes();
    std::lock_guard<std::mutex> guard(heard_lock);
    heard.clear();
  }
  void TearDown() override {
    // Callbacks may still have threads to finish; they are run out first, or the count below would
    // include them.
    platform::run_until_idle();
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
  }
};

TEST_F(EventTraceTest, TheControlCallbackHearsEachChangeOnAThreadOfTheRegisteringProcess) {
  auto session = std::make_unique<platform::etw::Session>("event trace test");
  // Enabled before the program starts, so the registration itself has an enable to report.
  session->Enable(kControl, TRACE_LEVEL_WARNING, 0x3);
  // Manual reset and initially unset: it holds the program, and with it the registration, in place
  // until the test has made all its changes.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TRACEHANDLE logger = 0;
  size_t heard_at_return = 0;
  DWORD main_thread = 0;
  auto program = platform::win32::start_process(
      L"C:\\Program Files\\Tool\\tool.exe",
      [&] {
        main_thread = GetCurrentThreadId();
        TRACE_GUID_REGISTRATION guid = {&kControl, nullptr};
        TRACEHANDLE registration = 0;
        EXPECT_EQ(ERROR_SUCCESS,
                  RegisterTraceGuidsW(Control, &logger, &kControl, 1, &guid, nullptr, nullptr, &registration));
        // Taken by the program straight after the call, so a callback delivered later could not be
        // counted. Expected is 1.
        heard_at_return = HeardSoFar().size();
        EXPECT_NE(nullptr, guid.RegHandle);
        WaitForSingleObject(go, INFINITE);
        EXPECT_EQ(ERROR_SUCCESS, UnregisterTraceGuids(registration));
        // The first call used the handle up, so the second finds no registration.
        EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), UnregisterTraceGuids(registration));
        return 0;
      },
      {});
  ASSERT_TRUE(program);
  // Runs the program up to its wait on the event; the registration is then complete and stays.
  platform::run_until_idle();
  EXPECT_EQ(1u, heard_at_return);  // before RegisterTraceGuidsW returned

  // Each change is followed by a run until idle. Every callback after the first has a thread of
  // its own, so without these pauses the order of the records would not be settled.
  session->Enable(kControl, TRACE_LEVEL_VERBOSE, 0x10);  // a change of level and flags
  platform::run_until_idle();
  auto other = std::make_unique<platform::etw::Session>("takes it over");
  other->Enable(kControl, TRACE_LEVEL_ERROR, 0x1);
  platform::run_until_idle();
  other.reset();  // its end disables the provider
  platform::run_until_idle();
  const auto h = HeardSoFar();
  ASSERT_EQ(4u, h.size());
  struct Want {
    WMIDPREQUESTCODE code;
    UCHAR level;
    ULONG flags;
    bool on_registering_thread;
  };
  // In the order of the changes above. Only the first is heard inside RegisterTraceGuidsW, on the
  // caller's thread; a disable reads back as level 0 and flags 0.
  const Want want[] = {{WMI_ENABLE_EVENTS, TRACE_LEVEL_WARNING, 0x3, true},
                       {WMI_ENABLE_EVENTS, TRACE_LEVEL_VERBOSE, 0x10, false},
                       {WMI_ENABLE_EVENTS, TRACE_LEVEL_ERROR, 0x1, false},
                       {WMI_DISABLE_EVENTS, 0, 0, false}};
  for (size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].code, h[i].code);
    EXPECT_EQ(want[i].level, h[i].level);
    EXPECT_EQ(want[i].flags, h[i].flags);
    EXPECT_EQ(program->id(), h[i].process);
    EXPECT_EQ(want[i].on_registering_thread, h[i].thread == main_thread);
  }
  EXPECT_NE(h[0].logger, h[2].logger);  // another session's logger
  // The last request heard was the disable, for which Control stores 0.
  EXPECT_EQ(0u, logger);

  SetEvent(go);
  ASSERT_TRUE(platform::run_until([&] { return program->ended(); }, platform::seconds(5)));
  // The provider is enabled once more with no registration left, so the count has to stay at 4.
  session->Enable(kControl, TRACE_LEVEL_WARNING, 0x3);
  platform::run_until_idle();
  EXPECT_EQ(4u, HeardSoFar().size());  // unregistered: nothing more
  CloseHandle(go);
}

TEST_F(EventTraceTest, TraceMessageWritesToTheSessionOfItsLoggerHandleAndRefusesOthers) {
  auto session = std::make_unique<platform::etw::Session>("event trace test");
  std::vector<platform::etw::Message> got;
  session->AddConsumer([&](const platform::etw::Message& m) { got.push_back(m); });
  session->Enable(kControl, TRACE_LEVEL_INFORMATION, 0x8);
  const GUID file = platform::etw::GuidFromName("event_trace_test.cc");
  platform::win32::run_as(Token::LocalSystem(), [&] {
    TRACE_GUID_REGISTRATION guid = {&kControl, nullptr};
    TRACEHANDLE registration = 0, logger = 0;
    // Neither a missing callback nor a missing GUID list with a count of 1 is accepted, even
    // though a session has the provider enabled.
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
              RegisterTraceGuidsW(nullptr, &logger, &kControl, 1, &guid, nullptr, nullptr, &registration));
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
              RegisterTraceGuidsW(Control, &logger, &kControl, 1, nullptr, nullptr, nullptr, &registration));
    EXPECT_EQ(ERROR_SUCCESS,
              RegisterTraceGuidsW(Control, &logger, &kControl, 1, &guid, nullptr, nullptr, &registration));
    // An enable heard at registration answers for it; the registration stands.
    TRACEHANDLE refused = 0;
    EXPECT_EQ(static_cast<ULONG>(ERROR_NOT_SUPPORTED),
              RegisterTraceGuidsW(Refuse, nullptr, &kControl, 1, &guid, nullptr, nullptr, &refused));
    // The handle was filled in despite the error returned, and still has to be unregistered.
    EXPECT_EQ(ERROR_SUCCESS, UnregisterTraceGuids(refused));
    // The second registration passed no context, so logger still holds what Control stored for the
    // first.
    EXPECT_EQ(TRACE_LEVEL_INFORMATION, GetTraceEnableLevel(logger));
    EXPECT_EQ(0x8u, GetTraceEnableFlags(logger));

    const ULONG value = 0x12345678;
    const wchar_t text[] = L"ab";
    // Arguments follow as pairs of address and size, ended by a null address. Leaving out the null
    // would make the call read on past its arguments.
    EXPECT_EQ(ERROR_SUCCESS, TraceMessage(logger, 0x2B, &file, 12, &value, sizeof(value), text, sizeof(text), nullptr));
    EXPECT_EQ(ERROR_SUCCESS, TraceMessage(logger, TRACE_MESSAGE_GUID, &file, 13, nullptr));

    const TRACEHANDLE invalid = reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE);
    EXPECT_EQ(invalid, GetTraceLoggerHandle(nullptr));
    // A header that is all zeros names no logger, so it is refused like a null buffer and also
    // sets the last error.
    WNODE_HEADER empty{};
    SetLastError(0);
    EXPECT_EQ(invalid, GetTraceLoggerHandle(&empty));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // Read before the two refused calls, so that the difference is theirs alone.
    const uint64_t calls = platform::win32::event_trace::message_calls();
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), TraceMessage(0, 0x2B, &file, 14, nullptr));
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), TraceMessage(invalid, 0x2B, &file, 14, nullptr));
    EXPECT_EQ(calls + 2, platform::win32::event_trace::message_calls());  // counted all the same

    // Unregistered before the session ends. Otherwise its end would be heard by Control, which
    // would set logger to 0, and the checks below would no longer be using the handle of a session
    // that is gone.
    UnregisterTraceGuids(registration);
    session.reset();  // the logger handle now names no session
    SetLastError(0);
    EXPECT_EQ(0, GetTraceEnableLevel(logger));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0u, GetTraceEnableFlags(logger));
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), TraceMessage(logger, 0x2B, &file, 15, nullptr));
    return 0;
  });
  // Only messages 12 and 13 arrived; the refused 14s and 15 reached no consumer.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0x2Bu, got[0].message_flags);
  EXPECT_EQ(file, got[0].guid);
  EXPECT_EQ(12, got[0].number);
  EXPECT_NE(0u, got[0].process_id);
  EXPECT_NE(0u, got[0].thread_id);
  EXPECT_FALSE(got[0].kernel);
  ASSERT_EQ(2u, got[0].arguments.size());
  // The value's octets as they lie in memory, low octet first: 0x12345678 becomes 78 56 34 12.
  EXPECT_EQ(std::vector<uint8_t>({0x78, 0x56, 0x34, 0x12}), got[0].arguments[0]);
  // Two letters and the terminator, since sizeof(text) counts it.
  EXPECT_EQ(3 * sizeof(wchar_t), got[0].arguments[1].size());
  EXPECT_EQ(1u, got[1].sequence - got[0].sequence);
  EXPECT_EQ(0u, got[1].process_id);  // no system information asked for
  EXPECT_TRUE(got[1].arguments.empty());
}

}  // namespace
