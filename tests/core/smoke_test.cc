/*
 * Pairs one scripted speaker with a simulated PC and checks that the driver loads, reports one
 * link in a four-byte answer, and is gone together with its device name after the unpairing.
 */
#include <gtest/gtest.h>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"

TEST(Smoke, PairLoadsTheDriverAndUnpairUnloadsIt) {
  {
    sim::world::World world;
    sim::RemoteIdentity id;
    id.address = 0x112233445566;
    id.name = "Speaker";
    id.class_of_device = 0x240404;
    id.offers_audio_sink = true;
    sim::ScriptedRemote remote(id);
    world.add_remote(&remote);
    platform::registry::set_setting(u"AutoConnect", 0);
    auto statuses = world.pair(id.address);
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(STATUS_SUCCESS, statuses[0]);
    EXPECT_TRUE(world.driver_loaded());
    auto counts = sim::user::Control(IOCTL_A2DP_GET_LINK_COUNTS, {}, 4);
    EXPECT_TRUE(counts.succeeded) << counts.error;
    EXPECT_EQ(4u, counts.information);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), counts.output);
    world.unpair(id.address);
    EXPECT_FALSE(world.driver_loaded());
    EXPECT_EQ(2u, sim::user::OpenError(A2DP_CONTROL_DEVICE_NAME));
    // The remote is declared after the world and so is destroyed first. It is taken out here while
    // both still exist, because the world was given its address.
    world.remove_remote(&remote);
  }
}
