/*
 * Looks up the driver's role and signalling contexts for a remote's address in a simulated world,
 * and hands the render run and stop notices to the AVDTP engine on the platform. Both notices do
 * nothing when the remote has no signalling context.
 */
#include "tools/cvnsim/pc_view.h"

#include "driver/avdtp/avdtp_engine.h"
#include "driver/core/a2dp_device.h"
#include "sim/world/world_pc.h"

namespace cvnsim {

// Any value other than A2DP_ROLE_SINK counts as source; no role is refused here.
sim::world::Role WorldRole(UCHAR role) { return role == A2DP_ROLE_SINK ? sim::world::Role::kSink : sim::world::Role::kSource; }

A2dpContext* RoleContext(const sim::world::World& world, BTH_ADDR remote, UCHAR role) {
  return sim::world::NodeRoleContext(world, remote, WorldRole(role));
}

AvdtpContext* Signalling(const sim::world::World& world, BTH_ADDR remote) {
  return sim::world::NodeSignalling(world, remote);
}

ULONG RoleState(const sim::world::World& world, BTH_ADDR remote, UCHAR role) {
  A2dpContext* a = RoleContext(world, remote, role);
  return a ? a->State.load() : 0;
}

void RenderRun(const sim::world::World& world, BTH_ADDR remote) {
  AvdtpContext* context = Signalling(world, remote);
  if (context) sim::world::World::on_platform([&] { AvdtpRenderRun(context); }, "render run");
}

void RenderStop(const sim::world::World& world, BTH_ADDR remote) {
  AvdtpContext* context = Signalling(world, remote);
  if (context) sim::world::World::on_platform([&] { AvdtpRenderStop(context); }, "render stop");
}

}  // namespace cvnsim
