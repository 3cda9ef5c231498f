// The service's side of the AVRCP library: the library it cannot start
// without, the control codes applications send through the library, and
// the library's state in the service's process beside an application's.
#include "sim/apps/player_app.h"
#include "sim/apps/rarorodeduror_module.h"
#include "sim/avrcp/avrcp_driver.h"
#include "tests/support/service_world.h"

namespace {

using platform::seconds;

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

  // A phone's sink link comes up, as the driver's device interface announces it.
  void PhoneConnects(const std::u16string& address) {
    const std::u16string link = u"\\\\?\\BTHENUM#{0000110a-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a#8&2a0d5f9e&0&" +
                                address + u"_C00000000#{3881b965-6d2d-488b-bcf2-5626df717828}";
    platform::devif::add(kConnectionInterface, u"BTHENUM\\NODE", link);
    platform::devif::set_state(link, true);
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
  EXPECT_TRUE(trace_->contains("refused: 1062"));  // ERROR_SERVICE_NOT_ACTIVE
}

}  // namespace
