// The OS's device nodes as user mode's Config Manager sees them: present or
// not, and the problem a present node has (0 for none). The hardware models
// and the PnP manager keep it; CM_Locate_DevNodeW and CM_Get_DevNode_Status
// read it. Plain C++ types only, so both sides of the platform can include it.
#pragma once

#include <optional>
#include <string>

#include "platform/kernel/basetypes.h"

namespace platform::devnode {

struct NodeState {
  bool present = false;
  ULONG problem = 0;
};

// Instance IDs compare without regard to case.
void set(const std::u16string& instance_id, bool present, ULONG problem);
void remove(const std::u16string& instance_id);
std::optional<NodeState> find(const std::u16string& instance_id);
void reset();

}  // namespace platform::devnode
