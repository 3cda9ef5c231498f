// The kernel's side of a world, for tests and tools that look at the
// driver's devices from kernel code: the device object of a node.
#pragma once

#include "platform/bth/enumerator.h"
#include "platform/kernel/io.h"
#include "sim/world/world.h"

namespace sim::world {

// The top of the node's device stack (the driver's device), or null.
PDEVICE_OBJECT NodeDevice(const World& world, uint64_t address, Role role);
// The node's PDO, or null.
PDEVICE_OBJECT NodePdo(const World& world, uint64_t address, Role role);
platform::bth::Enumerator& Enumerator(World& world);

}  // namespace sim::world
