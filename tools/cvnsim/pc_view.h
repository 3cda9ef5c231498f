// What cvnsim looks at on the PC side from kernel code, and the render
// stream's run and stop notices, which `cvnsim connect` gives directly: it
// reaches streaming without playing anything (`cvnsim play --to headset`
// plays through the audio engine instead).
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "platform/bth/bthddi.h"
#include "sim/world/world.h"

namespace cvnsim {

// The role context of the node, or null.
A2dpContext* RoleContext(const sim::world::World& world, BTH_ADDR remote, UCHAR role);
AvdtpContext* Signalling(const sim::world::World& world, BTH_ADDR remote);
// A2dpState of the node's role context; 0 without one.
ULONG RoleState(const sim::world::World& world, BTH_ADDR remote, UCHAR role);
sim::world::Role WorldRole(UCHAR role);
void RenderRun(const sim::world::World& world, BTH_ADDR remote);
void RenderStop(const sim::world::World& world, BTH_ADDR remote);

}  // namespace cvnsim
