// The service's entry and control through the service manager: install and
// uninstall, the states it reports, and the controls it takes.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "sim/avrcp/avrcp_driver.h"
#include "tests/support/service_world.h"

namespace {

using platform::registry::get;

std::u16string ServiceKey() { return platform::registry::kServicesRoot + u"\\CvnBtAudioServ"; }

// An absent value and one that is not exactly four bytes both give nullopt, so a comparison with a
// number fails instead of reading past the data. The value's registry type is not looked at.
std::optional<uint32_t> Dword(const char16_t* name) {
  auto v = get(ServiceKey(), name);
  if (!v || v->data.size() != 4) return std::nullopt;
  uint32_t d;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

// An absent value comes back as a marker text, which keeps it apart from one that is present but
// empty. Trailing zeros are cut, so the expected texts need no terminator.
std::u16string Text(const char16_t* name) {
  auto v = get(ServiceKey(), name);
  if (!v) return u"<absent>";
  // Halving rounds down and the copy uses the halved size, so an odd last byte is dropped, not
  // written past the string.
  std::u16string t(v->data.size() / 2, u'\0');
  std::memcpy(t.data(), v->data.data(), t.size() * 2);
  while (!t.empty() && t.back() == 0) t.pop_back();
  return t;
}

class EntryTest : public ServiceWorldTest {};

TEST_F(EntryTest, InstallCreatesTheAutoStartServiceAndStartsIt) {
  AddRadio();
  // The first round creates and starts the service; the next two meet the existing entry and must
  // still exit with 0.
  for (const wchar_t* word : {L"install", L"INSTALL", L"Install"}) {
    SCOPED_TRACE(testing::Message() << "word " << static_cast<char>(word[0]) << static_cast<char>(word[1]));
    EXPECT_EQ(0u, RunService({word}).exit_code);
  }
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_EQ(1u, platform::win32::scm::report(L"CvnBtAudioServ")->starts);  // installed twice more: one service
  EXPECT_EQ(0x10u, Dword(u"Type"));
  EXPECT_EQ(2u, Dword(u"Start"));
  EXPECT_EQ(1u, Dword(u"ErrorControl"));
  const std::wstring path = sim::package::kServicePath;
  EXPECT_EQ(u"\"" + std::u16string(path.begin(), path.end()) + u"\"", Text(u"ImagePath"));
  EXPECT_EQ(u"LocalSystem", Text(u"ObjectName"));
  EXPECT_EQ(u"Bluetooth Audio Service", Text(u"DisplayName"));
  EXPECT_EQ(u"Bluetooth Audio Service", Text(u"Description"));
  // Reset period 0, no message, no command, three actions: restart 60 s, restart 0 s, none.
  auto actions = get(ServiceKey(), u"FailureActions");
  ASSERT_TRUE(actions);
  const std::vector<uint8_t> expected = {0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0,
                                         1, 0, 0, 0,  0x60, 0xEA, 0, 0,  1, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0,  0, 0, 0, 0};
  EXPECT_EQ(expected, actions->data);
  auto status = platform::win32::scm::status(L"CvnBtAudioServ");
  EXPECT_EQ(0x30u, status->dwServiceType);
  // 0xC5 is stop (1), shutdown (4), power events (0x40) and session changes (0x80). The pause bit
  // (2) is absent, which fits the refusal in the pause test below.
  EXPECT_EQ(0xC5u, status->dwControlsAccepted);
  EXPECT_EQ((std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}), States());
}

TEST_F(EntryTest, InstallNeedsAnAdministrator) {
  AddRadio();
  // A refused install also exits with 0, so the failure has to be read from the missing entry and
  // the trace, where 5 is ERROR_ACCESS_DENIED.
  EXPECT_EQ(0u, RunService({L"install"}, Token::User(L"alice")).exit_code);
  EXPECT_FALSE(platform::win32::scm::exists(L"CvnBtAudioServ"));
  EXPECT_TRUE(trace_->contains("OpenSCManagerW failed: 5"));
}

TEST_F(EntryTest, UninstallStopsAndDeletesInAnyCase) {
  AddRadio();
  for (const wchar_t* word : {L"uninstall", L"UNINSTALL", L"Uninstall"}) {
    SCOPED_TRACE(testing::Message() << "word " << static_cast<char>(word[0]) << static_cast<char>(word[1]));
    Install();
    EXPECT_EQ(0u, RunService({word}).exit_code);
    EXPECT_FALSE(platform::win32::scm::exists(L"CvnBtAudioServ"));
    EXPECT_FALSE(platform::registry::key_exists(ServiceKey()));
    // The uninstall may return while the service's process is still ending. The wait's own result
    // is dropped, so the check after it is what catches a timeout.
    platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(10));
    EXPECT_TRUE(platform::win32::live_processes().empty());
    EXPECT_TRUE(platform::bth::local::records().empty());
  }
}

TEST_F(EntryTest, UninstallDeletesAServiceThatIsNotRunning) {
  AddRadio();
  Install();
  StopService();
  EXPECT_EQ(0u, RunService({L"uninstall"}).exit_code);
  EXPECT_FALSE(platform::win32::scm::exists(L"CvnBtAudioServ"));
  // 1062 is ERROR_SERVICE_NOT_ACTIVE: the refused stop is traced and the deletion goes on
  // regardless.
  EXPECT_TRUE(trace_->contains("stop refused: 1062"));
}

TEST_F(EntryTest, AnotherWordOutsideTheServiceManagerEndsWithZero) {
  AddRadio();
  for (auto args : {std::vector<std::wstring>{L"help"}, std::vector<std::wstring>{}}) {
    EXPECT_EQ(0u, RunService(args).exit_code);
  }
  // 1063 means that the process was not started by the service manager. Both rounds write to the
  // same trace, hence 2.
  EXPECT_EQ(2u, trace_->count("StartServiceCtrlDispatcherW failed: 1063"));
  EXPECT_FALSE(platform::win32::scm::exists(L"CvnBtAudioServ"));
}

TEST_F(EntryTest, PauseIsRefusedAndTheServiceStaysRunning) {
  AddRadio();
  Install();
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL), Control(SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
  SERVICE_STATUS status{};
  EXPECT_EQ(0u, Control(SERVICE_CONTROL_INTERROGATE, Admin(), &status));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
}

TEST_F(EntryTest, StopStopsTheAvrcpSideFirstAndRemovesTheRecords) {
  AddRadio();
  Install();
  EXPECT_EQ(4u, platform::bth::local::records().size());
  // The state the service had reported when the library ended its commands.
  std::atomic<DWORD> state_at_release{0};
  library_->set_observer([&](const platform::win32::debug_output::Line& m) {
    if (m.text.find("commands ended") != std::string::npos) state_at_release = State();
  });
  SERVICE_STATUS status{};
  EXPECT_EQ(0u, Control(SERVICE_CONTROL_STOP, Admin(), &status));
  // The handler's second report may already see the stop finished.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  const auto st = platform::win32::scm::status(L"CvnBtAudioServ");
  EXPECT_EQ(0xC0u, st->dwControlsAccepted);
  EXPECT_EQ(0u, st->dwWin32ExitCode);
  EXPECT_TRUE(platform::bth::local::records().empty());
  library_->set_observer(nullptr);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state_at_release.load());
  // START_PENDING, RUNNING, the handler's STOP_PENDING, then the stop sequence's
  // STOP_PENDING and STOPPED, with the handler's second report in between or after.
  auto states = States();
  ASSERT_EQ(6u, states.size());
  EXPECT_EQ((std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING}),
            std::vector<DWORD>(states.begin(), states.begin() + 3));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), states.back());
  EXPECT_EQ(1 + (states[4] == SERVICE_STOPPED ? 1 : 0),
            std::count(states.begin(), states.end(), static_cast<DWORD>(SERVICE_STOPPED)));
  platform::run_until([] { return platform::win32::live_processes().empty(); }, platform::seconds(10));
  EXPECT_TRUE(platform::win32::scm::exists(L"CvnBtAudioServ"));  // a plain stop keeps the entry
}

TEST_F(EntryTest, UsersMaySendUserControlsButNotStop) {
  AddRadio();
  Install();
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Control(SERVICE_CONTROL_STOP, Token::User(L"alice")));
  sim::avrcp::AvrcpDriver avrcp;
  // Codes from 128 to 255 are user-defined controls, a right separate from stopping. The driver's
  // list is read with no wait in between, so the command has to arrive before Control returns.
  EXPECT_EQ(0u, Control(132, Token::User(L"alice")));
  ASSERT_EQ(1u, avrcp.received().size());
  EXPECT_EQ(3, avrcp.received()[0].type);  // RarOrodeDurorPlay, in the service's process
  EXPECT_EQ(L"SYSTEM", avrcp.received()[0].account);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), State());
}

TEST_F(EntryTest, TheCommandEventOpensForUsersOnlyToWaitAndSet) {
  AddRadio();
  Install();
  DWORD full = 0, narrow = 0, created = 0;
  platform::win32::run_as(Token::User(L"alice"), [&] {
    HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\{67BDE5D7-ffff-49f5-9096-C255AB791B75}");
    full = h ? 0 : GetLastError();
    if (h) CloseHandle(h);
    h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\{67BDE5D7-ffff-49f5-9096-C255AB791B75}");
    narrow = h ? 0 : GetLastError();
    if (h) {
      // This signal wakes the service and leads to the trace message checked at the end.
      SetEvent(h);
      CloseHandle(h);
    }
    h = CreateEventW(nullptr, FALSE, FALSE, L"Global\\AnotherName");
    created = h ? 0 : GetLastError();
    if (h) CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), full);
  EXPECT_EQ(0u, narrow);
  EXPECT_EQ(0u, created);  // a user's program may make global events (the library's status event)
  platform::run_until_idle();
  EXPECT_TRUE(trace_->contains("no command pipe: 2"));  // woken, and no library serves a command
}

}  // namespace
