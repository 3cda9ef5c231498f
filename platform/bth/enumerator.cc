/*
 * Turns the A2DP services a remote offers into PnP device nodes and takes them away again.
 * device_known gets a PDO from the host stack, records it in nodes_ and hands the node to PnP;
 * removal runs the other way, PnP first, then the PDO, then the record. nodes_ holds at most one
 * entry per address and service and has no lock, so calls must not overlap. Nodes must be gone
 * before the destructor runs, which aborts otherwise.
 */
#include "platform/bth/enumerator.h"

#include <algorithm>
#include <cstdio>

#include "platform/kernel/pnp.h"
#include "platform/kernel/status.h"

namespace platform::bth {

namespace {

// The setup class the audio driver's installation gives its nodes (MEDIA).
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The part of every instance ID that names the PC's radio, the parent of the nodes.
constexpr char kParentInstance[] = "7&2a4b6c1d&0";

std::u16string Widen(const char* text) {
  std::u16string out;
  // One UTF-16 unit per byte, which is right for ASCII text only.
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

std::u16string ServiceText(uint16_t uuid) {
  char text[64];
  // The result is 46 characters, as in 0x110A giving {0000110a-...}, so it fits the buffer.
  std::snprintf(text, sizeof(text), "BTHENUM\\{0000%04x-0000-1000-8000-00805f9b34fb}", uuid);
  return Widen(text);
}

}  // namespace

std::u16string ServiceHardwareId(uint16_t uuid) { return ServiceText(uuid) + u"_LOCALMFG&000a"; }

std::u16string ServiceInstanceId(uint16_t uuid, BTH_ADDR address) {
  char text[64];
  // The mask keeps the 48 address bits, so the field has exactly 12 digits: 0x1A2B3C4D5E prints as
  // 001A2B3C4D5E.
  std::snprintf(text, sizeof(text), "\\%s&%012llX_C00000000", kParentInstance,
                static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
  return ServiceHardwareId(uuid) + Widen(text);
}

Enumerator::Enumerator(HostStack& stack, std::u16string service) : stack_(stack), service_(std::move(service)) {}

Enumerator::~Enumerator() {
  if (!nodes_.empty()) {
    std::fprintf(stderr, "bthenum: destroyed with %zu nodes left\n", nodes_.size());
    std::abort();
  }
}

std::vector<Enumerator::Reported> Enumerator::device_known(BTH_ADDR address, bool offers_audio_source,
                                                           bool offers_audio_sink) {
  std::vector<Reported> reported;
  std::vector<uint16_t> services;
  if (offers_audio_source) services.push_back(kAudioSourceUuid);
  if (offers_audio_sink) services.push_back(kAudioSinkUuid);
  for (uint16_t uuid : services) {
    if (pdo(address, uuid)) continue;
    PDEVICE_OBJECT node_pdo = stack_.create_pdo(address);
    if (node_pdo == nullptr) {
      // One service failing here does not keep the other from being tried.
      reported.push_back({uuid, STATUS_INSUFFICIENT_RESOURCES});
      continue;
    }
    // Recorded before PnP starts the node and kept even if add_node fails, so device_gone can
    // still clean it up.
    nodes_.push_back({address, uuid, node_pdo});
    platform::pnp::NodeParams node;
    node.pdo = node_pdo;
    node.instance_id = ServiceInstanceId(uuid, address);
    node.hardware_ids = {ServiceHardwareId(uuid), ServiceText(uuid)};
    // The entry replaces the whole list and stays in the map, so it applies to later reports too.
    if (auto knob = hardware_ids_.find({address, uuid}); knob != hardware_ids_.end()) node.hardware_ids = knob->second;
    node.description = uuid == kAudioSourceUuid ? u"Bluetooth Audio Source" : u"Bluetooth Audio Sink";
    node.service = service_;
    node.setup_class = kMediaClass;
    reported.push_back({uuid, platform::pnp::add_node(node)});
  }
  return reported;
}

void Enumerator::device_gone(BTH_ADDR address) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->address != address) {
      ++it;
      continue;
    }
    // The PDO must outlive the PnP removal, so it is deleted only afterwards.
    platform::pnp::surprise_remove(it->pdo);
    stack_.delete_pdo(it->pdo);
    it = nodes_.erase(it);
  }
}

void Enumerator::node_gone(BTH_ADDR address, uint16_t uuid, bool surprise) {
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->address != address || it->uuid != uuid) continue;
    if (surprise) {
      platform::pnp::surprise_remove(it->pdo);
    } else {
      platform::pnp::remove(it->pdo);
    }
    // A node whose removal was refused stays; its PDO with it.
    if (platform::pnp::state(it->pdo) != platform::pnp::NodeState::kRemoved) return;
    stack_.delete_pdo(it->pdo);
    nodes_.erase(it);
    return;
  }
}

// Ends because each round removes at least the front node; the address is passed by value, so
// erasing that node does not disturb it.
void Enumerator::all_gone() {
  while (!nodes_.empty()) device_gone(nodes_.front().address);
}

PDEVICE_OBJECT Enumerator::pdo(BTH_ADDR address, uint16_t uuid) const {
  for (const Node& n : nodes_) {
    if (n.address == address && n.uuid == uuid) return n.pdo;
  }
  return nullptr;
}

void Enumerator::set_hardware_ids(BTH_ADDR address, uint16_t uuid, std::vector<std::u16string> ids) {
  hardware_ids_[{address, uuid}] = std::move(ids);
}

// A remote with both services has two nodes but is listed once, in the order of its first node.
std::vector<BTH_ADDR> Enumerator::remotes() const {
  std::vector<BTH_ADDR> out;
  for (const Node& n : nodes_) {
    if (std::find(out.begin(), out.end(), n.address) == out.end()) out.push_back(n.address);
  }
  return out;
}

}  // namespace platform::bth
