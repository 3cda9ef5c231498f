// Two headsets on one PC (the PC is the source of both): each remote's
// capability walk and the driver-wide transaction labels.
#include <map>

#include "tests/tools/pc_session.h"

namespace cvnsim_test {
namespace {

constexpr BTH_ADDR kFirst = 0x001B66112233, kSecond = 0x001B66445566;

class TwoRemotes : public PcSession {
 protected:
  void SetUp() override {
    PcSession::SetUp();
    first_ = &AddRemote(kFirst, true);
    second_ = &AddRemote(kSecond, true);
    Start(*first_);
    Start(*second_);
  }
  sim::ScriptedRemote* first_ = nullptr;
  sim::ScriptedRemote* second_ = nullptr;
};

// Both remotes answer every request at the same time; each must still be
// asked for the capabilities of each of its free SEPs, in DISCOVER order,
// before the PC configures it.
TEST_F(TwoRemotes, EachRemoteIsAskedForAllItsFreeSepsWhileBothAnswerAtOnce) {
  const std::map<sim::ScriptedRemote*, std::vector<uint8_t>> seps = {{first_, {1, 2, 3}}, {second_, {5, 6}}};
  std::map<sim::ScriptedRemote*, std::vector<uint8_t>> asked;
  std::map<sim::ScriptedRemote*, int> label;
  Connect(*first_, A2DP_ROLE_SOURCE);
  Connect(*second_, A2DP_ROLE_SOURCE);
  for (auto& [remote, list] : seps) label[remote] = NextCommand(*remote, kDiscover);
  for (auto& [remote, list] : seps) SendAccept(*remote, label[remote], kDiscover, FreeSeps(list, 1));
  platform::run_until_idle();

  // Rounds: every remote with a GET_CAPABILITIES outstanding answers it, then the world runs.
  std::map<sim::ScriptedRemote*, Bytes> configuration;
  for (int round = 0; round < 4 && configuration.size() < seps.size(); ++round) {
    std::map<sim::ScriptedRemote*, Bytes> commands;
    for (auto& [remote, list] : seps) {
      if (configuration.count(remote)) continue;
      Bytes command = Next(*remote);
      ASSERT_GE(command.size(), 3u) << "round " << round;
      if (command[1] == kSetConfiguration) {
        configuration[remote] = command;
        continue;
      }
      ASSERT_EQ(kGetCapabilities, command[1]);
      asked[remote].push_back(command[2] >> 2);
      commands[remote] = command;
    }
    for (auto& [remote, command] : commands) SendAccept(*remote, command[0] >> 4, kGetCapabilities, SbcCapabilities());
    platform::run_until_idle();
  }
  for (auto& [remote, list] : seps) {
    EXPECT_EQ(list, asked[remote]) << "remote " << std::hex << remote->identity().address;
    const Bytes& set = configuration[remote];
    ASSERT_GE(set.size(), 4u) << "no SET_CONFIGURATION to " << std::hex << remote->identity().address;
    EXPECT_EQ(list.front() << 2, set[2]);                     // ACP SEID: the first SBC sink
    EXPECT_EQ(0x04, set[3]);                                  // INT SEID 1, the PC's source
    EXPECT_EQ(1, Signalling(*remote)->GetCapabilitiesIndex);  // ready for the next walk
  }
}

// Commands to either remote take their labels from one counter: consecutive
// commands, whichever remote they go to, carry consecutive labels modulo 16.
TEST_F(TwoRemotes, LabelsCountAcrossBothRemotesAndWrapAfter15) {
  const std::vector<uint8_t> seps = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<int> labels;
  Connect(*first_, A2DP_ROLE_SOURCE);
  labels.push_back(NextCommand(*first_, kDiscover));
  Connect(*second_, A2DP_ROLE_SOURCE);
  labels.push_back(NextCommand(*second_, kDiscover));
  Accept(*first_, labels[0], kDiscover, FreeSeps(seps, 1));
  std::map<sim::ScriptedRemote*, Bytes> outstanding;
  outstanding[first_] = Next(*first_);
  Accept(*second_, labels[1], kDiscover, FreeSeps(seps, 1));
  outstanding[second_] = Next(*second_);
  labels.push_back(outstanding[first_].empty() ? -1 : outstanding[first_][0] >> 4);
  labels.push_back(outstanding[second_].empty() ? -1 : outstanding[second_][0] >> 4);
  // One remote answers at a time, so the order of the commands is fixed.
  for (size_t step = 0; step < 2 * seps.size(); ++step) {
    sim::ScriptedRemote* remote = step % 2 == 0 ? first_ : second_;
    Bytes& command = outstanding[remote];
    ASSERT_GE(command.size(), 2u) << "step " << step;
    if (command[1] == kSetConfiguration) continue;
    ASSERT_EQ(kGetCapabilities, command[1]);
    Accept(*remote, command[0] >> 4, kGetCapabilities, SbcCapabilities());
    command = Next(*remote);
    ASSERT_GE(command.size(), 2u) << "step " << step;
    labels.push_back(command[0] >> 4);
  }
  // 2 DISCOVER, 16 GET_CAPABILITIES, 2 SET_CONFIGURATION.
  ASSERT_EQ(20u, labels.size());
  EXPECT_EQ(kSetConfiguration, outstanding[first_][1]);
  EXPECT_EQ(kSetConfiguration, outstanding[second_][1]);
  for (size_t i = 1; i < labels.size(); ++i) {
    EXPECT_EQ((labels[0] + static_cast<int>(i)) % 16, labels[i]) << "command " << i;
  }
}

}  // namespace
}  // namespace cvnsim_test
