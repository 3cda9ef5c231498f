// The PC's stack asks a remote's SDP server which A2DP services it offers.
#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "tests/support/virtual_time.h"

namespace {

class RemoteSdpTest : public VirtualTimeTest {};

TEST_F(RemoteSdpTest, TheStackLearnsTheA2dpServicesARemoteOffers) {
  struct Case {
    const char* name;
    bool source, sink;
    // The expected service class UUIDs: 0x110A is an audio source, 0x110B an audio sink.
    std::vector<uint16_t> classes;
  };
  const Case cases[] = {
      {"phone", true, false, {0x110A}},
      {"headset", false, true, {0x110B}},
      {"both", true, true, {0x110A, 0x110B}},
      {"neither", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new radio for each case, so no link or earlier answer carries over.
    sim::VirtualRadio radio;
    radio.set_air_delay(platform::ms(1));
    sim::RemoteIdentity id;
    id.address = 0x112233445566;
    id.name = "A remote with a rather long name to need continuation perhaps";
    id.offers_audio_source = c.source;
    id.offers_audio_sink = c.sink;
    sim::ScriptedRemote remote(id);
    radio.add(&remote);
    // Empty means no answer yet, which differs from an answer with no services; the "neither" case
    // needs that distinction.
    std::optional<std::vector<uint16_t>> learned;
    radio.stack().discover_services(id.address, [&](std::vector<uint16_t> classes) { learned = classes; });
    ASSERT_TRUE(platform::run_until([&] { return learned.has_value(); }, platform::seconds(2)));
    EXPECT_EQ(c.classes, *learned);
    // The answer may arrive before the channel's close has gone through, so the remaining events
    // run before channels are counted.
    platform::run_until_idle();
    EXPECT_EQ(0u, radio.channel_count(id.address));  // the SDP channel is closed again
    radio.remove(&remote);
  }
}

// No device has the address asked for. The callback must still run, with an empty list, so that a
// caller waiting for it is not left hanging.
TEST_F(RemoteSdpTest, NoRemoteNoServices) {
  sim::VirtualRadio radio;
  std::optional<std::vector<uint16_t>> learned;
  radio.stack().discover_services(0x665544332211, [&](std::vector<uint16_t> classes) { learned = classes; });
  ASSERT_TRUE(platform::run_until([&] { return learned.has_value(); }, platform::seconds(2)));
  EXPECT_TRUE(learned->empty());
}

}  // namespace
