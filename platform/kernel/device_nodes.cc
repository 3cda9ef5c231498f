#include "platform/kernel/device_nodes.h"

#include <map>
#include <mutex>

namespace platform::devnode {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::u16string, NodeState> nodes;  // by folded instance ID
};

Table& table() {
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
  table().nodes[Fold(instance_id)] = NodeState{present, problem};
}

void remove(const std::u16string& instance_id) {
  std::lock_guard<std::mutex> guard(table().lock);
  table().nodes.erase(Fold(instance_id));
}

std::optional<NodeState> find(const std::u16string& instance_id) {
  std::lock_guard<std::mutex> guard(table().lock);
  auto it = table().nodes.find(Fold(instance_id));
  if (it == table().nodes.end()) return std::nullopt;
  return it->second;
}

void reset() {
  std::lock_guard<std::mutex> guard(table().lock);
  table().nodes.clear();
}

}  // namespace platform::devnode
