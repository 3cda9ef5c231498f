// The OS's table of device interfaces: each registered interface has its
// class, the instance ID of the device node it belongs to and its symbolic
// link, and is enabled or disabled. The kernel's IoRegisterDeviceInterface
// and IoSetDeviceInterfaceState keep it; user mode's Config Manager lists it
// and hears of arrivals and removals. Plain C++ types only, so both sides of
// the platform can include it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/basetypes.h"

namespace platform::devif {

struct InterfaceEvent {
  GUID interface_class;
  std::u16string symbolic_link;  // user-mode form, \\?\...
  bool arrived;                  // enabled (arrival) or disabled (removal)
};

using Listener = std::function<void(const InterfaceEvent&)>;

// Registers an interface (disabled); the same link twice is one interface.
void add(const GUID& interface_class, const std::u16string& instance_id, const std::u16string& symbolic_link);
// Enables or disables it; listeners hear of a change at once, on the caller's
// thread, outside any lock of the table. False for an unknown link.
bool set_state(const std::u16string& symbolic_link, bool enabled);
// Drops every interface of a device node (its removal), disabling enabled ones first.
void remove_device(const std::u16string& instance_id);

// Links of a class: only enabled ones, or all registered ones.
std::vector<std::u16string> list(const GUID& interface_class, bool present_only);
std::optional<std::u16string> instance_id(const std::u16string& symbolic_link);
bool enabled(const std::u16string& symbolic_link);

// Listeners, by token. A call already under way when a listener is
// unsubscribed still completes; what must wait for it is the subscriber's.
int subscribe(Listener listener);
void unsubscribe(int token);

// Empties the table and the listeners (a new world).
void reset();

}  // namespace platform::devif
