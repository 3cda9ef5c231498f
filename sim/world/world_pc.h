// The kernel's side of a world, for tests and tools that look at the
// driver's devices from kernel code: the device object of a node.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "platform/bth/enumerator.h"
#include "platform/kernel/io.h"
#include "sim/world/world.h"

namespace sim::world {

// The top of the node's device stack (the driver's device), or null.
PDEVICE_OBJECT NodeDevice(const World& world, uint64_t address, Role role);
// The node's PDO, or null.
PDEVICE_OBJECT NodePdo(const World& world, uint64_t address, Role role);
platform::bth::Enumerator& Enumerator(World& world);
// The driver's role context on the node, or null.
A2dpContext* NodeRoleContext(const World& world, uint64_t address, Role role);
// The driver's AVDTP context of the remote (shared by its nodes), or null.
AvdtpContext* NodeSignalling(const World& world, uint64_t address);

}  // namespace sim::world
