// The library's WMI commands from an application's process: which instance
// each command reaches, what it carries, and its result.
#include "tests/support/avrcp_world.h"

namespace {

using sim::avrcp::AvrcpDriver;

// Wider than 32 bits, so a command that lost the upper half of the address would fail the
// comparison.
constexpr uint64_t kPhone = 0x0000A1B2C3D4E5F6ull;

// Both ends are included: Candidates(0, 2) gives three names and Candidates(2, 2) gives one.
std::vector<std::wstring> Candidates(int from, int to) {
  std::vector<std::wstring> names;
  for (int i = from; i <= to; ++i) names.push_back(L"RarOrodeDuror" + std::to_wstring(i));
  return names;
}

std::vector<std::wstring> Join(std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One arrangement of driver and instances, with what two successive commands must return and try.
// With driver false no driver is set up at all, which is different from a driver with an empty
// instance list.
struct InstanceCase {
  const char* name;
  bool driver;
  std::vector<std::wstring> instances;
  // Results and the instances tried, for two commands in a row.
  int first_result;
  std::vector<std::wstring> first_attempts;
  int second_result;
  std::vector<std::wstring> second_attempts;
};

class InstanceLoopTest : public AvrcpWorldTest, public testing::WithParamInterface<InstanceCase> {};

// An instance name with the characters an object path escapes.
const std::wstring kOutsideName = L"BTHENUM\\{0000110e}\\7&2A\"1_0";

// The library remembers how far it got. Each answer that an instance does not exist moves a stored
// index on by one, and a later command starts from that index, not from 0. Once the index is past
// 9 the candidates are not tried again and only the query is left, which is why the second command
// of the no_instance case has no attempts.
INSTANTIATE_TEST_SUITE_P(
    Instances, InstanceLoopTest,
    testing::Values(
        InstanceCase{"first_candidate", true, {L"RarOrodeDuror0"}, 0, Candidates(0, 0), 0, Candidates(0, 0)},
        // Two answers that the instance does not exist, then the next command starts at 2.
        InstanceCase{"third_candidate", true, {L"RarOrodeDuror2"}, 0, Candidates(0, 2), 0, Candidates(2, 2)},
        InstanceCase{"last_candidate", true, {L"RarOrodeDuror9"}, 0, Candidates(0, 9), 0, Candidates(9, 9)},
        // Ten answers, then the query finds the name; later commands go straight to it.
        InstanceCase{"outside_the_list", true, {kOutsideName}, 0, Join(Candidates(0, 9), {kOutsideName}), 0,
                     {kOutsideName}},
        // Ten answers and a query that finds nothing; the next command only asks the query.
        InstanceCase{"no_instance", true, {}, 1, Candidates(0, 9), 1, {}},
        InstanceCase{"no_driver", false, {}, 1, {}, 1, {}}),
    [](const testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

TEST_P(InstanceLoopTest, CommandsReachTheDriversInstance) {
  const InstanceCase& c = GetParam();
  if (c.driver) Driver(c.instances);
  auto& app = App();
  EXPECT_EQ(c.first_result, app.call("RarOrodeDurorPlay"));
  EXPECT_EQ(c.first_attempts, Attempts());
  // Forgets the first command's attempts so that the next check sees only the second's. The
  // library's own state stays, as the application keeps running. Without a driver there is nothing
  // to clear.
  if (driver_) driver_->clear();
  EXPECT_EQ(c.second_result, app.call("RarOrodeDurorPause"));
  EXPECT_EQ(c.second_attempts, Attempts());
}

struct CommandCase {
  const char* name;
  uint8_t type;
  uint8_t parameter;
};

TEST_F(AvrcpWorldTest, EachCommandCarriesItsCodeParameterAndAddress) {
  Driver({L"RarOrodeDuror0"}, false);
  auto& app = App();
  app.call("RarOrodeDurorSetBtAddr", {kPhone});
  // Sent ahead of the table below, so it becomes received[0] and shifts the table's commands by
  // one.
  app.call("RarOrodeDurorSetRepeatMode");  // before any value: 0
  app.call("RarOrodeDurorSetVolumeValue", {0x1234});  // the low 8 bits
  app.call("RarOrodeDurorSetValueOfRepeatMode", {3});
  app.call("RarOrodeDurorSetValueOfShuffleMode", {2});
  const CommandCase commands[] = {
      {"RarOrodeDurorConnect", 1, 0},      {"RarOrodeDurorDisconnect", 2, 0}, {"RarOrodeDurorPlay", 3, 0},
      {"RarOrodeDurorPause", 4, 0},        {"RarOrodeDurorStop", 5, 0},       {"RarOrodeDurorPrevTrack", 6, 0},
      {"RarOrodeDurorNextTrack", 7, 0},    {"RarOrodeDurorFastForward", 8, 0}, {"RarOrodeDurorRewind", 9, 0},
      {"RarOrodeDurorVolumeChange", 10, 0x34}, {"RarOrodeDurorSetRepeatMode", 11, 3},
      {"RarOrodeDurorSetShuffle", 12, 2},
  };
  for (const auto& c : commands) EXPECT_EQ(0, app.call(c.name)) << c.name;
  auto received = driver_->received();
  // Twelve commands from the table and the early repeat command make 13, which also shows that the
  // address and value setters send nothing themselves. The assertion has to stop the test on a
  // mismatch, because the indexing below relies on the count.
  ASSERT_EQ(13u, received.size());
  EXPECT_EQ(11, received[0].type);
  EXPECT_EQ(0, received[0].parameter);
  for (size_t i = 0; i < std::size(commands); ++i) {
    const auto& r = received[i + 1];
    EXPECT_EQ(commands[i].type, r.type) << commands[i].name;
    EXPECT_EQ(commands[i].parameter, r.parameter) << commands[i].name;
    EXPECT_EQ(kPhone, r.address) << commands[i].name;
    EXPECT_EQ(app.process().id(), r.process_id);
    // The security settings the call arrived with. Commands use packet-level authentication, while
    // the event listener's subscriptions use the connect level.
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT), r.blanket.authn_level);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE), r.blanket.imp_level);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_WINNT), r.blanket.authn_service);
  }
}

TEST_F(AvrcpWorldTest, VolumeChangeWithoutAValueSendsZero) {
  Driver();
  auto& app = App();
  EXPECT_EQ(0, app.call("RarOrodeDurorVolumeChange"));
  ASSERT_EQ(1u, driver_->received().size());
  EXPECT_EQ(10, driver_->received()[0].type);
  EXPECT_EQ(0, driver_->received()[0].parameter);
  // No address was set in this process, so the command goes out with address 0 and is not refused.
  EXPECT_EQ(0u, driver_->received()[0].address);
}

TEST_F(AvrcpWorldTest, AFailingCallIsAFailedCommand) {
  // Only the answer that an instance does not exist makes the library try the next name. Any other
  // failure ends the command at RarOrodeDuror0.
  Driver().set_method_result(WBEM_E_PROVIDER_FAILURE);
  EXPECT_EQ(1, App().call("RarOrodeDurorNextTrack"));
  EXPECT_EQ(Candidates(0, 0), Attempts());  // another failure does not move on
}

// A device that went away after its instance was discovered answers that it
// does not exist; the command looks once more and then fails.
TEST_F(AvrcpWorldTest, ADiscoveredInstanceThatGoesAwayEndsTheCommand) {
  // The name is not among the ten candidates, so the first command has to find it by the query and
  // keeps the path for later ones.
  auto& driver = Driver({L"Phone_0"});
  auto& app = App();
  ASSERT_EQ(0, app.call("RarOrodeDurorPlay"));
  driver.clear();

  driver.set_listed_but_gone(true);  // still listed, gone
  EXPECT_EQ(1, app.call("RarOrodeDurorPause"));
  // The first attempt uses the kept path. It fails, the query still lists the same name, and the
  // second attempt on it ends the command, so the search cannot go round for ever.
  EXPECT_EQ((std::vector<std::wstring>{L"Phone_0", L"Phone_0"}), Attempts());
  driver.clear();

  driver.set_listed_but_gone(false);
  driver.set_instances({});  // not listed any more
  EXPECT_EQ(1, app.call("RarOrodeDurorPause"));
  // The failed command above also dropped its path. Had it been kept, Phone_0 would be tried here
  // before the query.
  EXPECT_TRUE(Attempts().empty());

  driver.set_instances({L"Phone_1"});  // back under another name
  EXPECT_EQ(0, app.call("RarOrodeDurorPause"));
  EXPECT_EQ((std::vector<std::wstring>{L"Phone_1"}), Attempts());
  driver.clear();
  EXPECT_EQ(0, app.call("RarOrodeDurorPlay"));
  EXPECT_EQ((std::vector<std::wstring>{L"Phone_1"}), Attempts());
}

TEST_F(AvrcpWorldTest, AStaleDiscoveredPathIsReplacedWithinTheCommand) {
  auto& driver = Driver({L"Phone_0"});
  auto& app = App();
  ASSERT_EQ(0, app.call("RarOrodeDurorPlay"));
  driver.clear();
  // Unlike the test above, the query now returns a different name, so the same command can
  // recover: Phone_0 fails, Phone_1 is found and the result is 0.
  driver.set_instances({L"Phone_1"});
  EXPECT_EQ(0, app.call("RarOrodeDurorPause"));
  EXPECT_EQ((std::vector<std::wstring>{L"Phone_0", L"Phone_1"}), Attempts());
}

TEST_F(AvrcpWorldTest, InitWmiReportEvtMakesTheNextCommandSearchFromTheStoredIndex) {
  auto& driver = Driver({L"Phone_0"});
  auto& app = App();
  ASSERT_EQ(0, app.call("RarOrodeDurorPlay"));
  ASSERT_EQ(0, app.call("InitWmiReportEvt"));
  // RarOrodeDuror3 is a candidate that now exists. Had the index been reset to 0, the attempts
  // would be candidates 0 to 3. Only Phone_0 is tried, so the index outlived the call while the
  // discovered path did not.
  driver.set_instances({L"Phone_0", L"RarOrodeDuror3"});
  driver.clear();
  // The index is past the candidates, so the query runs at once.
  EXPECT_EQ(0, app.call("RarOrodeDurorPause"));
  EXPECT_EQ((std::vector<std::wstring>{L"Phone_0"}), Attempts());
  EXPECT_EQ(0, app.call("ExitWmiReportEvt"));
}

// A thread of COM's other apartment model cannot join the multithreaded one.
TEST_F(AvrcpWorldTest, ACommandFromASingleThreadedApartmentFails) {
  Driver();
  auto& app = App();
  // 0x80010106 is RPC_E_CHANGED_MODE, COM's answer to a thread that already chose the other model.
  // The command gives up there, before it reaches an instance, and the ordinary call that follows
  // still works.
  EXPECT_EQ(1, app.wait(app.start_in_sta("RarOrodeDurorPlay")));
  EXPECT_TRUE(Attempts().empty());
  EXPECT_TRUE(trace_->contains("CoInitializeEx failed: 0x80010106"));
  EXPECT_EQ(0, app.call("RarOrodeDurorPlay"));
}

TEST_F(AvrcpWorldTest, NoCommandAfterTheObjectPathsAreReleased) {
  Driver();
  auto& app = App();
  EXPECT_EQ(0, app.call("RarOrodeDurorAvrcpServiceStop"));
  EXPECT_EQ(1, app.call("RarOrodeDurorPlay"));
  // The command fails inside the library, so the driver sees no attempt.
  EXPECT_TRUE(Attempts().empty());
  EXPECT_TRUE(trace_->contains("after the object paths were released"));
}

TEST_F(AvrcpWorldTest, EachProcessHasItsOwnLibraryState) {
  // Instance 2 makes each process search through 0 and 1 first, so a shared index or address would
  // show in the record.
  Driver({L"RarOrodeDuror2"});
  auto& first = App();
  auto& second = App(Token::User(L"bob"));
  first.call("RarOrodeDurorSetBtAddr", {0x111111111111});
  second.call("RarOrodeDurorSetBtAddr", {0x222222222222});
  EXPECT_EQ(0, first.call("RarOrodeDurorPlay"));
  EXPECT_EQ(0, second.call("RarOrodeDurorPlay"));
  EXPECT_EQ(0, first.call("RarOrodeDurorPause"));
  auto r = driver_->received();
  ASSERT_EQ(7u, r.size());  // 0,1,2 for each process, then 2 for the first
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Candidate(i), r[i].instance);
    EXPECT_EQ(0x111111111111u, r[i].address);
    EXPECT_EQ(Candidate(i), r[3 + i].instance);
    EXPECT_EQ(0x222222222222u, r[3 + i].address);
    EXPECT_EQ(second.process().id(), r[3 + i].process_id);
  }
  // The first process goes straight to instance 2, using the index from its own earlier search.
  EXPECT_EQ(Candidate(2), r[6].instance);
}

TEST_F(AvrcpWorldTest, CommandsWaitForTheDriversAnswer) {
  // The driver takes 700 ms to answer. At 699 the call is still open, and the last millisecond
  // completes it with the driver's result.
  Driver({L"RarOrodeDuror0"}, true, platform::ms(700));
  auto& app = App();
  const int call = app.start("RarOrodeDurorPlay");
  platform::advance(platform::ms(699));
  EXPECT_FALSE(app.finished(call));
  platform::advance(platform::ms(1));
  EXPECT_EQ(0, app.wait(call));
}

TEST_F(AvrcpWorldTest, TheServiceControlsFailWithoutTheService) {
  auto& app = App();
  for (const char* name :
       {"AvrcpCmdConnect", "AvrcpCmdDisconnect", "AvrcpCmdPlay", "AvrcpCmdPause", "AvrcpCmdNext", "AvrcpCmdPrev"}) {
    // 0 is what these return when the service cannot be opened, so the trace is what shows the
    // failure. 1060 is ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_EQ(0, app.call(name)) << name;
  }
  EXPECT_TRUE(trace_->contains("OpenServiceW failed: 1060"));
}

TEST_F(AvrcpWorldTest, AProgramThatImportsAMissingLibraryDoesNotStart) {
  // The library is present but exports a single function, and the player imports more than that.
  // Windows resolves such imports before the program's own code runs, so the exit code comes from
  // the loader.
  sim::rarorodeduror::install({"RarOrodeDurorPlay"});
  sim::apps::PlayerApp without_export;
  EXPECT_EQ(STATUS_ENTRYPOINT_NOT_FOUND, without_export.exit_code());
  // Has to come before the second player starts, or that one would stop at the missing entry point
  // again and not at the missing library.
  sim::rarorodeduror::uninstall();
  sim::apps::PlayerApp without_library;
  EXPECT_EQ(STATUS_DLL_NOT_FOUND, without_library.exit_code());
}

}  // namespace
