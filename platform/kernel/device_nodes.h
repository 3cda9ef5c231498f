// The OS's device nodes as user mode's Config Manager and setup API see
// them: present or not, the problem a present node has (0 for none), its
// setup class and the identifiers and description the PnP manager keeps.
// The hardware models and the PnP manager keep it; CM_Locate_DevNodeW,
// CM_Get_DevNode_Status and the SetupDi functions read it. Plain C++ types
// only, so both sides of the platform can include it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/basetypes.h"

namespace platform::devnode {

struct NodeState {
  bool present = false;
  ULONG problem = 0;
  GUID setup_class{};                            // e.g. the Bluetooth class
  std::vector<std::u16string> hardware_ids;      // most specific first; none for some nodes
  std::vector<std::u16string> compatible_ids;
  std::u16string description;
};

// Instance IDs compare without regard to case.
// Presence and problem only: the node's other fields stay as they were.
void set(const std::u16string& instance_id, bool present, ULONG problem);
// The whole node.
void set(const std::u16string& instance_id, const NodeState& state);
void remove(const std::u16string& instance_id);
std::optional<NodeState> find(const std::u16string& instance_id);
// Every node with its instance ID as it was set, in the order the nodes appeared.
std::vector<std::pair<std::u16string, NodeState>> all();
void reset();

}  // namespace platform::devnode
