// A PC whose driver the OS loads on the nodes of scripted remotes, driven
// through the real interfaces: user-mode control requests, PnP and power
// events, the remotes' packets, device-interface notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"

namespace core_test {

using Bytes = std::vector<uint8_t>;
using Kind = sim::ScriptedRemote::Kind;
using sim::world::Role;

constexpr uint64_t kHeadset = 0x0022D03E2B5Full;
constexpr uint64_t kPhone = 0x5C5181A1B2C3ull;
constexpr uint64_t kPhone2 = 0x5C5181A1B2C4ull;
constexpr uint32_t kCodHeadset = 0x240404;
constexpr uint32_t kCodPhone = 0x5A020C;

constexpr uint8_t kDiscover = 0x01, kGetCapabilities = 0x02, kSetConfiguration = 0x03, kOpen = 0x06, kStart = 0x07,
                  kClose = 0x08;

// A2dpLinkRequest of a role and address.
inline Bytes Link(uint8_t role, uint64_t address) {
  A2dpLinkRequest r{};
  r.Role = role;
  r.Address = address;
  Bytes b(sizeof(r));
  std::memcpy(b.data(), &r, sizeof(r));
  return b;
}

inline int32_t ResultOf(const sim::user::Completion& c) {
  int32_t result = 0;
  if (c.output.size() >= 4) std::memcpy(&result, c.output.data(), 4);
  return result;
}

inline uint64_t AddressOf(const sim::user::Completion& c) {
  uint64_t address = 0;
  if (c.output.size() >= 16) std::memcpy(&address, c.output.data() + 8, 8);
  return address;
}

// Arrivals and removals of the driver's interfaces, per interface and role.
class InterfaceEvents {
 public:
  InterfaceEvents() {
    token_ = platform::devif::subscribe([this](const platform::devif::InterfaceEvent& e) {
      const bool status = e.interface_class == GUID_A2DP_STATUS_INTERFACE;
      // The render endpoint's filters have interfaces of their own.
      if (!status && !(e.interface_class == GUID_A2DP_CONNECTION_INTERFACE)) return;
      std::u16string lower = e.symbolic_link;
      for (auto& ch : lower) ch = static_cast<char16_t>(ch >= u'A' && ch <= u'Z' ? ch - u'A' + u'a' : ch);
      const uint8_t role = lower.find(u"{0000110a") != std::u16string::npos ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
      std::lock_guard<std::mutex> guard(lock_);
      events_[{status, role}].push_back(e.arrived);
      if (on_event) on_event(e);
    });
  }
  ~InterfaceEvents() { platform::devif::unsubscribe(token_); }
  // "+" for each arrival, "-" for each removal since the last call.
  std::string take(bool status_interface, uint8_t role) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (bool arrived : events_[{status_interface, role}]) out += arrived ? '+' : '-';
    events_[{status_interface, role}].clear();
    return out;
  }
  // Called on the notifying thread for each event, as a device notification
  // would wake a user-mode listener.
  void set_on_event(std::function<void(const platform::devif::InterfaceEvent&)> fn) {
    std::lock_guard<std::mutex> guard(lock_);
    on_event = std::move(fn);
  }

 private:
  int token_ = 0;
  std::mutex lock_;
  std::map<std::pair<bool, uint8_t>, std::deque<bool>> events_;
  std::function<void(const platform::devif::InterfaceEvent&)> on_event;
};

class CoreTest : public testing::Test {
 protected:
  // The PC connects only when a test asks, unless a test sets AutoConnect.
  virtual sim::world::Options WorldOptions() { return sim::world::Options{false, {{"AutoConnect", 0}}, "", 0}; }

  void SetUp() override {
    world_ = std::make_unique<sim::world::World>(WorldOptions());
    events_ = std::make_unique<InterfaceEvents>();
  }

  void TearDown() override {
    held_.clear();
    events_.reset();
    for (auto& r : remotes_) world_->remove_remote(r.get());
    world_.reset();
    remotes_.clear();
    EXPECT_EQ(0, platform::live_platform_threads()) << platform::describe_threads();
  }

  sim::ScriptedRemote& AddRemote(uint64_t address, bool offers_source, bool offers_sink, uint32_t cod = kCodHeadset,
                                 const std::string& name = "Remote") {
    sim::RemoteIdentity id;
    id.address = address;
    id.name = name;
    id.class_of_device = cod;
    id.offers_audio_source = offers_source;
    id.offers_audio_sink = offers_sink;
    id.receive_mtu = 672;
    remotes_.push_back(std::make_unique<sim::ScriptedRemote>(id));
    world_->add_remote(remotes_.back().get());
    return *remotes_.back();
  }
  // A headset (the PC is its source) or a phone (the PC is its sink), paired.
  sim::ScriptedRemote& PairedHeadset(uint64_t address = kHeadset, uint32_t cod = kCodHeadset) {
    sim::ScriptedRemote& r = AddRemote(address, false, true, cod, "Headset");
    EXPECT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, world_->pair(address));
    platform::run_until_idle();
    return r;
  }
  sim::ScriptedRemote& PairedPhone(uint64_t address = kPhone) {
    sim::ScriptedRemote& r = AddRemote(address, true, false, kCodPhone, "Phone");
    EXPECT_EQ(std::vector<int32_t>{STATUS_SUCCESS}, world_->pair(address));
    platform::run_until_idle();
    return r;
  }

  PDEVICE_OBJECT Device(uint64_t address, Role role) { return sim::world::NodeDevice(*world_, address, role); }

  sim::user::PendingRequest& Hold(uint32_t code, uint8_t role, uint64_t address) {
    held_.push_back(std::make_unique<sim::user::PendingRequest>(code, Link(role, address), 16));
    platform::run_until_idle();
    return *held_.back();
  }

  // The PC's next signalling packet; empty when none.
  static Bytes Next(sim::ScriptedRemote& r) { return r.take(Kind::kSignalling).value_or(Bytes{}); }

  // The PC's next command must carry the signal; its label, or -1.
  static int Command(sim::ScriptedRemote& r, uint8_t signal) {
    const Bytes p = Next(r);
    if (p.size() < 2 || (p[0] & 0x0F) != 0 || p[1] != signal) {
      ADD_FAILURE() << "expected command 0x" << std::hex << int(signal) << ", got " << p.size() << " octets";
      return -1;
    }
    return p[0] >> 4;
  }

  static void Accept(sim::ScriptedRemote& r, int label, uint8_t signal, const Bytes& parameters = {}) {
    Bytes p = {static_cast<uint8_t>(label << 4 | 0x02), signal};
    p.insert(p.end(), parameters.begin(), parameters.end());
    ASSERT_TRUE(r.send_on(Kind::kSignalling, p));
    platform::run_until_idle();
  }

  // The PC as initiator towards a headset, from its DISCOVER to the open
  // stream (the media channel up); the PC's START is left unanswered.
  static void AnswerToOpen(sim::ScriptedRemote& headset) {
    int label = Command(headset, kDiscover);
    Accept(headset, label, kDiscover, {0x04, 0x08});  // SEID 1, free, audio, sink
    label = Command(headset, kGetCapabilities);
    Accept(headset, label, kGetCapabilities, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35});
    label = Command(headset, kSetConfiguration);
    Accept(headset, label, kSetConfiguration);
    label = Command(headset, kOpen);
    Accept(headset, label, kOpen);
  }

  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<InterfaceEvents> events_;
  std::vector<std::unique_ptr<sim::ScriptedRemote>> remotes_;
  std::vector<std::unique_ptr<sim::user::PendingRequest>> held_;
};

}  // namespace core_test
