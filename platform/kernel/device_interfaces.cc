/*
 * Holds one process-wide table of interfaces and listeners behind a single mutex. Entries start
 * disabled; a change of state, or the removal of an enabled entry, is recorded as an event under
 * the lock and sent after its release. A listener can therefore call these functions itself
 * without deadlocking on the non-recursive mutex. Links and instance IDs are matched in lower case
 * but returned as they were registered.
 */
#include "platform/kernel/device_interfaces.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace platform::devif {

namespace {

struct Interface {
  GUID interface_class;
  std::u16string instance_id;
  std::u16string link;
  bool enabled = false;
};

struct Table {
  std::mutex lock;
  std::vector<Interface> interfaces;  // in registration order
  // Shared pointers let Notify copy the list cheaply and keep a listener alive through its call
  // even if it is unsubscribed meanwhile.
  std::map<int, std::shared_ptr<Listener>> listeners;
  int next_token = 1;
};

Table& table() {
  static Table t;
  return t;
}

// Folds only A to Z; other letters, such as U+00C4, must match exactly.
std::u16string Lower(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

// Links compare without regard to case, as the object manager's names do.
Interface* FindLocked(Table& t, const std::u16string& link) {
  const std::u16string key = Lower(link);
  for (auto& i : t.interfaces) {
    // The pointer aims into the vector, so it is good only while the lock is held and no entry is
    // added or erased.
    if (Lower(i.link) == key) return &i;
  }
  return nullptr;
}

void Notify(const InterfaceEvent& event) {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> guard(table().lock);
    for (auto& [token, l] : table().listeners) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(event);
}

}  // namespace

void add(const GUID& interface_class, const std::u16string& instance_id, const std::u16string& symbolic_link) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (FindLocked(t, symbolic_link)) return;
  t.interfaces.push_back({interface_class, instance_id, symbolic_link, false});
}

bool set_state(const std::u16string& symbolic_link, bool enabled) {
  InterfaceEvent event{};
  {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Interface* i = FindLocked(t, symbolic_link);
    if (i == nullptr) return false;
    // Setting the current state again succeeds without an event, so listeners hear only of
    // changes.
    if (i->enabled == enabled) return true;
    i->enabled = enabled;
    event = {i->interface_class, i->link, enabled};
  }
  Notify(event);
  return true;
}

void remove_device(const std::u16string& instance_id) {
  std::vector<InterfaceEvent> removals;
  {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::u16string key = Lower(instance_id);
    for (auto& i : t.interfaces) {
      if (Lower(i.instance_id) == key && i.enabled) removals.push_back({i.interface_class, i.link, false});
    }
    // Runs after the events are copied out, since it destroys the links they need. Entries that
    // were disabled go without an event, and listeners called afterwards no longer find the erased
    // links in the table.
    std::erase_if(t.interfaces, [&](const Interface& i) { return Lower(i.instance_id) == key; });
  }
  for (auto& e : removals) Notify(e);
}

std::vector<std::u16string> list(const GUID& interface_class, bool present_only) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  std::vector<std::u16string> links;
  for (auto& i : t.interfaces) {
    if (i.interface_class == interface_class && (i.enabled || !present_only)) links.push_back(i.link);
  }
  return links;
}

std::optional<std::u16string> instance_id(const std::u16string& symbolic_link) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Interface* i = FindLocked(t, symbolic_link);
  if (i == nullptr) return std::nullopt;
  return i->instance_id;
}

bool enabled(const std::u16string& symbolic_link) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  Interface* i = FindLocked(t, symbolic_link);
  return i != nullptr && i->enabled;
}

int subscribe(Listener listener) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  const int token = t.next_token++;
  t.listeners[token] = std::make_shared<Listener>(std::move(listener));
  return token;
}

void unsubscribe(int token) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.listeners.erase(token);
}

// next_token keeps counting, so a token from before the reset cannot unsubscribe a later listener.
void reset() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.interfaces.clear();
  t.listeners.clear();
}

}  // namespace platform::devif
