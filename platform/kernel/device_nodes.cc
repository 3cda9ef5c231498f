/*
 * Keeps a process-wide map from upper-cased instance ID to node state, guarded by one mutex. Both
 * forms of set create a missing node and number it; all sorts by those numbers, because the map
 * itself is ordered by ID. Lookups return copies, so a caller's result does not follow later
 * changes.
 */
#include "platform/kernel/device_nodes.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace platform::devnode {

namespace {

struct Node {
  std::u16string instance_id;  // as set
  NodeState state;
  uint64_t order = 0;  // when the node first appeared
};

struct Table {
  std::mutex lock;
  std::map<std::u16string, Node> nodes;  // by folded instance ID
  uint64_t next = 0;
};

Table& table() {
  // Never freed, so calls made during static destruction at exit still find a live table.
  static Table* t = new Table;
  return *t;
}

std::u16string Fold(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

}  // namespace

void set(const std::u16string& instance_id, bool present, ULONG problem) {
  std::lock_guard<std::mutex> guard(table().lock);
  Node& n = table().nodes[Fold(instance_id)];
  // The lookup above creates a blank node when there was none, and its empty ID marks it as new.
  // Later calls here keep the stored spelling, while the other set replaces it.
  if (n.instance_id.empty()) {
    n.instance_id = instance_id;
    n.order = table().next++;
  }
  n.state.present = present;
  n.state.problem = problem;
}

void set(const std::u16string& instance_id, const NodeState& state) {
  std::lock_guard<std::mutex> guard(table().lock);
  Node& n = table().nodes[Fold(instance_id)];
  if (n.instance_id.empty()) n.order = table().next++;
  n.instance_id = instance_id;
  n.state = state;
}

void remove(const std::u16string& instance_id) {
  std::lock_guard<std::mutex> guard(table().lock);
  // A node set again after this gets a new number and so moves to the end of the order.
  table().nodes.erase(Fold(instance_id));
}

std::optional<NodeState> find(const std::u16string& instance_id) {
  std::lock_guard<std::mutex> guard(table().lock);
  auto it = table().nodes.find(Fold(instance_id));
  if (it == table().nodes.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::pair<std::u16string, NodeState>> all() {
  std::lock_guard<std::mutex> guard(table().lock);
  std::vector<const Node*> nodes;
  for (const auto& [key, node] : table().nodes) nodes.push_back(&node);
  std::sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) { return a->order < b->order; });
  std::vector<std::pair<std::u16string, NodeState>> out;
  for (const Node* n : nodes) out.emplace_back(n->instance_id, n->state);
  return out;
}

void reset() {
  std::lock_guard<std::mutex> guard(table().lock);
  table().nodes.clear();
}

}  // namespace platform::devnode
