// The service's side of the AVRCP library: the library it cannot start
// without, the control codes applications send through the library, and
// the library's state in the service's process beside an application's.
#include "include/cvn_avrcp_bridge.h"
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"
#include "tests/support/service_world.h"

namespace {

using platform::seconds;
using Bytes = std::vector<uint8_t>;

// A program that does the library's half of a sink command by hand: serves
// the command pipe, wakes the service and writes the octets in the pieces
// given; *level: how far it could act as the service.
void ServeCommand(const Bytes& octets, const std::vector<size_t>& pieces, int* level = nullptr) {
  platform::win32::run_as(platform::win32::Token::User(L"alice"), [&] {
    HANDLE pipe = CreateNamedPipeW(SINK_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 1024, 1024,
                                   0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, pipe);
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConnectNamedPipe(pipe, &o);
    HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, SINK_COMMAND_EVENT_NAME);
    SetEvent(wake);
    CloseHandle(wake);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(o.hEvent, 10000));
    if (level) *level = platform::win32::pipes::client_impersonation_level(pipe);
    size_t at = 0;
    for (size_t n : pieces) {
      DWORD written = 0;
      WriteFile(pipe, octets.data() + at, static_cast<DWORD>(n), &written, &o);
      at += n;
      Sleep(1);
    }
    CloseHandle(o.hEvent);
    CloseHandle(pipe);
    return 0;
  });
}

constexpr GUID kConnectionInterface = {0x3881B965, 0x6D2D, 0x488B, {0xBC, 0xF2, 0x56, 0x26, 0xDF, 0x71, 0x78, 0x28}};

class BridgeTest : public ServiceWorldTest {
 protected:
  void TearDown() override {
    apps_.clear();
    ServiceWorldTest::TearDown();
    avrcp_.reset();
    platform::win32::wmi::reset();
  }

  sim::avrcp::AvrcpDriver& Avrcp() {
    avrcp_ = std::make_unique<sim::avrcp::AvrcpDriver>();
    return *avrcp_;
  }

  sim::apps::PlayerApp& App(Token token = Token::User()) {
    apps_.push_back(std::make_unique<sim::apps::PlayerApp>(std::move(token)));
    return *apps_.back();
  }

  // A phone's sink link comes up (or goes), as the driver's device interface announces it.
  void PhoneConnects(const std::u16string& address, bool up = true) {
    const std::u16string link = u"\\\\?\\BTHENUM#{0000110a-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a#8&2a0d5f9e&0&" +
                                address + u"_C00000000#{3881b965-6d2d-488b-bcf2-5626df717828}";
    platform::devif::add(kConnectionInterface, u"BTHENUM\\NODE", link);
    platform::devif::set_state(link, up);
    platform::run_until_idle();
  }

  std::unique_ptr<sim::avrcp::AvrcpDriver> avrcp_;
  std::vector<std::unique_ptr<sim::apps::PlayerApp>> apps_;
};

TEST_F(BridgeTest, WithoutTheLibraryTheServiceNeverRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;  // exports left out; a library of none is no library
    DWORD code;
  };
  const Case cases[] = {
      {"library missing", {}, STATUS_DLL_NOT_FOUND},
      {"an export missing", {"RarOrodeDurorAvrcpServiceStop"}, STATUS_ENTRYPOINT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AddRadio();
    Install();
    StopService();
    ASSERT_TRUE(platform::run_until([] { return platform::win32::live_processes().empty(); }, seconds(10)));
    if (c.missing.empty()) {
      sim::rarorodeduror::uninstall();
    } else {
      sim::rarorodeduror::install(c.missing);
    }
    const auto before = *platform::win32::scm::report(sim::package::kServiceName);
    platform::win32::scm::boot();
    platform::advance(seconds(200));  // the start and the failure actions' two restarts
    const auto report = *platform::win32::scm::report(sim::package::kServiceName);
    EXPECT_EQ(std::vector<DWORD>(3, c.code),
              std::vector<DWORD>(report.exit_codes.end() - 3, report.exit_codes.end()));
    EXPECT_EQ(before.states, report.states);  // it never ran
  }
}

struct ControlCase {
  DWORD control;
  int command;  // cmdType the service sends, 0 for none
};

TEST_F(BridgeTest, UserControlsBecomeTheLibrarysCommandsInTheServicesProcess) {
  AddRadio();
  Install();
  auto& avrcp = Avrcp();
  const ControlCase cases[] = {{130, 1}, {131, 2}, {132, 3}, {133, 4}, {134, 0},
                               {135, 7}, {136, 6}, {137, 0}, {200, 0}};
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.control);
    avrcp.clear();
    EXPECT_EQ(0u, Control(c.control, Token::User(L"alice")));
    const auto r = avrcp.received();
    if (c.command == 0) {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(c.command, r[0].type);
    EXPECT_EQ(L"SYSTEM", r[0].account);
  }
}

// The library in the service and in an application keeps two states: the
// service commands the phone that connected, the application the device it named.
TEST_F(BridgeTest, TheServicesLibraryAndAnApplicationsAreSeparate) {
  AddRadio();
  Install();
  auto& avrcp = Avrcp();
  PhoneConnects(u"5C5181A1B2C3");
  auto& app = App();
  app.call("RarOrodeDurorSetBtAddr", {0x00AABBCCDDEE});
  EXPECT_EQ(1, app.call("AvrcpCmdPlay"));
  EXPECT_EQ(0, app.call("RarOrodeDurorPause"));
  const auto r = avrcp.received();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(L"SYSTEM", r[0].account);
  EXPECT_EQ(0x5C5181A1B2C3u, r[0].address);
  EXPECT_EQ(3, r[0].type);
  EXPECT_EQ(app.process().id(), r[1].process_id);
  EXPECT_EQ(0x00AABBCCDDEEu, r[1].address);
  EXPECT_EQ(4, r[1].type);
}

TEST_F(BridgeTest, TheAvrcpControlsFailWhileTheServiceIsStopped) {
  AddRadio();
  Install();
  StopService();
  Avrcp();
  auto& app = App();
  for (const char* name :
       {"AvrcpCmdConnect", "AvrcpCmdDisconnect", "AvrcpCmdPlay", "AvrcpCmdPause", "AvrcpCmdNext", "AvrcpCmdPrev"}) {
    EXPECT_EQ(0, app.call(name)) << name;
  }
  EXPECT_TRUE(avrcp_->received().empty());
  EXPECT_TRUE(library_->contains("refused: 1062"));  // ERROR_SERVICE_NOT_ACTIVE
}

TEST_F(BridgeTest, ASinkCommandBringsItsAddressToTheServicesConnectAndDisconnect) {
  AddRadio();
  Install();
  auto& app = App();
  EXPECT_EQ(1, app.call("A2dpCmdSinkConnect", {0x5C5181A1B2C3}));
  EXPECT_TRUE(trace_->contains("command address 5C5181A1B2C3"));
  EXPECT_TRUE(trace_->contains("sink connect 5C5181A1B2C3"));
  EXPECT_EQ(1, app.call("A2dpCmdSinkDisconnect", {0x001A7DDA7113}));
  EXPECT_TRUE(trace_->contains("sink disconnect 001A7DDA7113"));
  EXPECT_EQ(0u, platform::win32::pipes::instance_count());
}

// What the service keeps of a command message: the address only from a whole
// message whose flags say it is valid; a code 144 after it acts on what it kept.
TEST_F(BridgeTest, OnlyAWholeMessageWithItsFlagSetChangesTheCommandAddress) {
  AddRadio();
  Install();
  auto& app = App();
  struct Case {
    const char* name;
    Bytes octets;
    std::vector<size_t> pieces;
    const char* connects;  // the address code 144 then connects
  };
  const Bytes valid{0x01, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
  Bytes flags_clear = valid;
  flags_clear[0] = 0x02;
  const Case cases[] = {
      {"whole", valid, {12}, "sink connect 112233445566"},
      {"in three pieces", valid, {1, 7, 4}, "sink connect 112233445566"},
      {"bit 0 clear", flags_clear, {12}, "sink connect 0000000000A1"},
      {"five octets, then the end", valid, {5}, "sink connect 0000000000A1"},
      {"eleven octets", valid, {11}, "sink connect 0000000000A1"},
      {"nothing", valid, {}, "sink connect 0000000000A1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, app.call("A2dpCmdSinkDisconnect", {0xA1}));  // the address before
    ServeCommand(c.octets, c.pieces);
    platform::run_until_idle();
    const size_t before = trace_->count(c.connects);
    EXPECT_EQ(0u, Control(SINK_CONTROL_CONNECT));
    EXPECT_EQ(before + 1, trace_->count(c.connects));
  }
  EXPECT_TRUE(trace_->contains("command read failed after 5 octets: 109"));
  EXPECT_TRUE(trace_->contains("command without an address: flags 0x02"));
}

TEST_F(BridgeTest, WithoutALibraryPipeTheReaderGoesBackToWaiting) {
  AddRadio();
  Install();
  EXPECT_EQ(0u, Control(SINK_CONTROL_READ_COMMAND, Token::User(L"alice")));
  platform::run_until_idle();
  EXPECT_TRUE(trace_->contains("no command pipe: 2"));
  EXPECT_EQ(0u, Control(SINK_CONTROL_CONNECT));
  EXPECT_TRUE(trace_->contains("sink connect 000000000000"));  // no address ever came
  // It still reads the next command.
  EXPECT_EQ(1, App().call("A2dpCmdSinkConnect", {0x5C5181A1B2C3}));
  EXPECT_TRUE(trace_->contains("sink connect 5C5181A1B2C3"));
}

TEST_F(BridgeTest, ASinkCommandWithTheServiceStoppedSendsNothing) {
  AddRadio();
  Install();
  StopService();
  auto& app = App();
  const int64_t start = platform::now_ns();
  EXPECT_EQ(0, app.call("A2dpCmdSinkConnect", {0x5C5181A1B2C3}));
  EXPECT_EQ(start, platform::now_ns());  // no wait for a reader
  EXPECT_TRUE(library_->contains("the service's command event is not there: 2"));
  EXPECT_TRUE(library_->contains("refused: 1062"));
  EXPECT_FALSE(library_->contains("sink command 5C5181A1B2C3 sent"));
  EXPECT_EQ(0u, platform::win32::pipes::instance_count());
}

// Two commands at once: while the first one's pipe exists (here a program
// holds it), the second finds the one instance taken and sends only its control.
TEST_F(BridgeTest, ASinkCommandWhileAnothersPipeExistsSendsOnlyItsControl) {
  AddRadio();
  Install();
  platform::win32::StartOptions options;
  options.token = Token::User(L"bob");
  auto holder = platform::win32::start_process(
      L"C:\\Windows\\System32\\program.exe",
      [] {
        HANDLE pipe = CreateNamedPipeW(SINK_COMMAND_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 1024,
                                       1024, 0, nullptr);
        Sleep(100);
        CloseHandle(pipe);
        return 0;
      },
      options);
  platform::run_until_idle();
  EXPECT_EQ(1, App().call("A2dpCmdSinkConnect", {0x222222222222}));
  EXPECT_TRUE(library_->contains("command pipe not created: 231"));
  EXPECT_FALSE(trace_->contains("command address "));
  EXPECT_TRUE(trace_->contains("sink connect 000000000000"));  // the address it had
  ASSERT_TRUE(platform::run_until([&] { return holder->ended(); }, seconds(1)));
}

TEST_F(BridgeTest, ACodeForAnAddressAlreadyConnectedDoesNothing) {
  AddRadio();
  Install();
  PhoneConnects(u"5C5181A1B2C3");
  EXPECT_EQ(1, App().call("A2dpCmdSinkConnect", {0x5C5181A1B2C3}));
  EXPECT_TRUE(trace_->contains("5C5181A1B2C3 is already a sink link"));
}

// The status callback hears the phone's sink link come and go, and after
// UnRegisterA2dpSinkStatus the message is still read, and dropped.
TEST_F(BridgeTest, TheStatusCallbackHearsSinkLinksComeAndGo) {
  AddRadio();
  Install();
  PhoneConnects(u"0A0B0C0D0E0F");  // nobody listens yet
  EXPECT_TRUE(trace_->contains("status 0A0B0C0D0E0F 0 dropped: no library listens (2)"));
  PhoneConnects(u"0A0B0C0D0E0F", false);
  auto& app = App();
  EXPECT_EQ(1, app.call("RegisterA2dpSinkStatus"));
  PhoneConnects(u"001122334455");
  PhoneConnects(u"001122334455", false);
  const auto c = app.callbacks();
  ASSERT_EQ(2u, c.size());
  EXPECT_EQ("sink-status 00:11:22:33:44:55 connected", c[0].text);
  EXPECT_EQ("sink-status 00:11:22:33:44:55 disconnected", c[1].text);
  EXPECT_EQ(1, app.call("UnRegisterA2dpSinkStatus"));
  PhoneConnects(u"001122334455");
  EXPECT_EQ(2u, app.callback_count());
  EXPECT_TRUE(library_->contains("status 001122334455 0 dropped: no callback"));
  EXPECT_TRUE(trace_->contains("status 001122334455 0 sent"));
  EXPECT_EQ(0, app.call("RegisterA2dpSinkStatus", {0}));  // a null callback
}

// The status message on the wire, as a program that reads the pipe itself sees it.
TEST_F(BridgeTest, AStatusMessageIsTheAddressThenTheStatusInNineOctets) {
  AddRadio();
  Install();
  std::vector<Bytes> messages;
  platform::win32::StartOptions options;
  options.token = Token::User(L"alice");
  auto reader = platform::win32::start_process(
      L"C:\\Windows\\System32\\program.exe",
      [&] {
        HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, SINK_STATUS_EVENT_NAME);
        for (int i = 0; i < 2; ++i) {
          WaitForSingleObject(wake, INFINITE);
          EXPECT_TRUE(WaitNamedPipeW(SINK_STATUS_PIPE_NAME, NMPWAIT_WAIT_FOREVER));
          HANDLE pipe = CreateFileW(SINK_STATUS_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
          Bytes m;
          uint8_t buffer[32];
          DWORD got = 0;
          while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr)) m.insert(m.end(), buffer, buffer + got);
          messages.push_back(m);
          CloseHandle(pipe);
        }
        CloseHandle(wake);
        return 0;
      },
      options);
  platform::run_until_idle();
  PhoneConnects(u"001122334455");
  PhoneConnects(u"001122334455", false);
  ASSERT_TRUE(platform::run_until([&] { return reader->ended(); }, seconds(10)));
  EXPECT_EQ((std::vector<Bytes>{{0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}, {0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 1}}),
            messages);
}

// A listener whose event exists but who never opens the pipe: the status
// is dropped when the service's second of waiting ends.
TEST_F(BridgeTest, AStatusNobodyCollectsIsDroppedAfterASecond) {
  AddRadio();
  Install();
  platform::win32::StartOptions options;
  options.token = Token::User(L"alice");
  auto deaf = platform::win32::start_process(
      L"C:\\Windows\\System32\\program.exe",
      [] {
        HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, SINK_STATUS_EVENT_NAME);
        Sleep(3000);
        CloseHandle(wake);
        return 0;
      },
      options);
  platform::run_until_idle();
  const int64_t start = platform::now_ns();
  PhoneConnects(u"001122334455");
  platform::advance(seconds(2));
  EXPECT_EQ(start + seconds(1),
            trace_->time_of("status 001122334455 0 dropped: the library did not open the pipe", start));
  EXPECT_EQ(0u, platform::win32::pipes::instance_count());
  ASSERT_TRUE(platform::run_until([&] { return deaf->ended(); }, seconds(2)));
}

TEST_F(BridgeTest, StopEndsTheLibrarysCommandsBeforeStopPending) {
  AddRadio();
  Install();
  DWORD state_then = 0;
  library_->set_observer([&](const platform::win32::debug_output::Line& m) {
    if (m.text.find("commands ended") != std::string::npos && state_then == 0) {
      state_then = platform::win32::scm::status(sim::package::kServiceName)->dwCurrentState;
    }
  });
  StopService();
  library_->set_observer(nullptr);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), state_then);
}

// Whoever serves the command pipe can only identify the service, never act as it.
TEST_F(BridgeTest, TheServiceOpensTheCommandPipeForIdentificationOnly) {
  AddRadio();
  Install();
  int level = -1;
  ServeCommand({0x01, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0}, {12}, &level);
  platform::run_until_idle();
  EXPECT_EQ(SecurityIdentification, level);
  EXPECT_TRUE(trace_->contains("command address 112233445566"));
}

// A program that creates the status pipe before the service and writes a
// status of its own: the library reads nothing from a pipe the service's
// account does not own, and the service's next status still arrives.
TEST_F(BridgeTest, AStatusFromAPipeTheServiceDoesNotOwnIsDropped) {
  struct Case {
    const char* name;
    Token token;
    DWORD instances;  // room for the service's own instance beside it
    bool wakes;       // it wakes the library itself (the application's user may)
  };
  // The squatter of another user lives off the phone's connected status, lost
  // to it; the disconnected status after it then arrives.
  const Case cases[] = {
      {"another program of the application's user", Token::User(), 1, true},
      {"another user, waiting for the service's status", Token::User(L"bob"), PIPE_UNLIMITED_INSTANCES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AddRadio();
    Install();
    auto& app = App();
    ASSERT_EQ(1, app.call("RegisterA2dpSinkStatus"));
    bool connected = false;
    platform::win32::StartOptions options;
    options.token = c.token;
    auto squatter = platform::win32::start_process(
        L"C:\\Users\\Public\\squat.exe",
        [&] {
          PSECURITY_DESCRIPTOR sd = nullptr;
          ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr);
          SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
          HANDLE pipe = CreateNamedPipeW(SINK_STATUS_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                                         c.instances, 1024, 1024, 0, &sa);
          LocalFree(sd);
          EXPECT_NE(INVALID_HANDLE_VALUE, pipe);
          OVERLAPPED o{};
          o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          ConnectNamedPipe(pipe, &o);
          if (c.wakes) {
            HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, SINK_STATUS_EVENT_NAME);
            EXPECT_NE(nullptr, wake);
            SetEvent(wake);
            CloseHandle(wake);
          }
          connected = WaitForSingleObject(o.hEvent, 10000) == WAIT_OBJECT_0;
          const BYTE fake[SINK_STATUS_MESSAGE_SIZE] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0, 0};
          DWORD written = 0;
          WriteFile(pipe, fake, sizeof(fake), &written, &o);
          Sleep(10);
          CloseHandle(o.hEvent);
          CloseHandle(pipe);
          return 0;
        },
        options);
    platform::run_until_idle();
    if (!c.wakes) PhoneConnects(u"0A0B0C0D0E0F");  // the service's instance waits beside the squatter's
    ASSERT_TRUE(platform::run_until([&] { return squatter->ended(); }, seconds(20)));
    platform::advance(seconds(2));
    EXPECT_TRUE(connected);  // the library did open it
    EXPECT_TRUE(library_->contains("is not the service's"));
    EXPECT_EQ(0u, app.callback_count());
    PhoneConnects(u"0A0B0C0D0E0F", c.wakes);
    const auto callbacks = app.callbacks();
    ASSERT_EQ(1u, callbacks.size());
    EXPECT_EQ(c.wakes ? "sink-status 0A:0B:0C:0D:0E:0F connected" : "sink-status 0A:0B:0C:0D:0E:0F disconnected",
              callbacks[0].text);
  }
}

}  // namespace
