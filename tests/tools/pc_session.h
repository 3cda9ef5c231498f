// A PC side and scripted remotes on one virtual radio, for conversations a
// single-remote script cannot hold: each remote's packets are read and
// answered by the test, the world runs until quiet after every step.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/a2dp_device.h"
#include "driver/transport/cvn_workitem.h"
#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"
#include "tools/cvnsim/pc_view.h"

namespace cvnsim_test {

using Bytes = std::vector<uint8_t>;
using Kind = sim::ScriptedRemote::Kind;

constexpr uint8_t kDiscover = 0x01, kGetCapabilities = 0x02, kSetConfiguration = 0x03, kOpen = 0x06, kStart = 0x07;
constexpr uint8_t kAccept = 0x02;

// Capabilities of an SBC sink or source offering every value, bitpool 2..53.
inline Bytes SbcCapabilities(bool scms_t = false) {
  if (scms_t) return {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00};
  return {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
}

// DISCOVER records of free SEPs of one end-point type (TSEP 1 sink, 0 source).
inline Bytes FreeSeps(const std::vector<uint8_t>& seids, uint8_t tsep) {
  Bytes records;
  for (uint8_t seid : seids) records.insert(records.end(), {static_cast<uint8_t>(seid << 2), uint8_t(tsep << 3)});
  return records;
}

// The SBC frames of the media packets a remote received, in order (each
// packet's frames of one length, as the PC packs them).
inline std::vector<Bytes> MediaFrames(sim::ScriptedRemote& remote) {
  std::vector<Bytes> frames;
  while (auto packet = remote.take(Kind::kMedia)) {
    constexpr size_t kHeader = 13;  // RTP header and SBC payload header
    if (packet->size() <= kHeader) continue;
    const size_t count = (*packet)[kHeader - 1] & 0x0F;
    if (count == 0) continue;
    const size_t length = (packet->size() - kHeader) / count;
    for (size_t i = 0; i < count; ++i) {
      const auto start = packet->begin() + static_cast<std::ptrdiff_t>(kHeader + i * length);
      frames.emplace_back(start, start + static_cast<std::ptrdiff_t>(length));
    }
  }
  return frames;
}

// Holds a device's work-item thread in a work item of its own, so that what
// is queued meanwhile waits behind it while virtual time moves on.
class ThreadHold {
 public:
  explicit ThreadHold(PDEVICE_OBJECT device) {
    KeInitializeEvent(&release_, NotificationEvent, FALSE);
    KeInitializeEvent(&holding_, NotificationEvent, FALSE);
    EXPECT_EQ(STATUS_SUCCESS, CvnWiQueueInWorkItem(&A2dpGetDeviceContext(device)->WorkThread, Hold, device, this,
                                                   FALSE));
    platform::run_until_idle();
    EXPECT_TRUE(KeReadStateEvent(&holding_)) << "the thread did not take the hold";
  }
  ~ThreadHold() { release(); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
    platform::run_until_idle();
  }

 private:
  static void Hold(PDEVICE_OBJECT, PVOID data) {
    auto* self = static_cast<ThreadHold*>(data);
    KeSetEvent(&self->holding_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&self->release_, Executive, KernelMode, FALSE, nullptr);
  }
  KEVENT release_;
  KEVENT holding_;
  bool released_ = false;
};

class PcSession : public testing::Test {
 protected:
  void SetUp() override {
    // The PC connects when a test says so.
    world_ = std::make_unique<sim::world::World>(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0});
  }

  void TearDown() override {
    connects_.clear();
    for (auto& remote : remotes_) world_->remove_remote(remote.get());
    world_.reset();
    remotes_.clear();
  }

  // A remote offering Audio Sink (the PC is its source) or Audio Source.
  sim::ScriptedRemote& AddRemote(BTH_ADDR address, bool offers_sink, uint16_t mtu = 672, uint64_t features = 0) {
    sim::RemoteIdentity id;
    id.address = address;
    id.name = "Remote";
    id.class_of_device = sim::kCodHeadset;
    id.lmp_features = features;
    id.offers_audio_sink = offers_sink;
    id.offers_audio_source = !offers_sink;
    id.receive_mtu = mtu;
    remotes_.push_back(std::make_unique<sim::ScriptedRemote>(id));
    world_->add_remote(remotes_.back().get());
    return *remotes_.back();
  }

  // A remote offering both services: one context for a sink-role and a
  // source-role device; the sink-role device starts first and carries the BRBs.
  sim::ScriptedRemote& AddBothRoles(BTH_ADDR address, uint16_t mtu = 672) {
    sim::ScriptedRemote& remote = AddRemote(address, true, mtu);
    remote.identity().offers_audio_source = true;
    return remote;
  }

  // The remote pairs: its nodes appear and the driver starts on them.
  void Start(const sim::ScriptedRemote& remote) {
    for (int32_t status : world_->pair(remote.identity().address)) ASSERT_TRUE(NT_SUCCESS(status));
    platform::run_until_idle();
  }

  // IOCTL_A2DP_CONNECT from user mode, held until the connection opens or fails.
  void Connect(const sim::ScriptedRemote& remote, UCHAR role) {
    A2dpLinkRequest link{};
    link.Role = role;
    link.Address = remote.identity().address;
    std::vector<uint8_t> input(sizeof(link));
    std::memcpy(input.data(), &link, sizeof(link));
    connects_.push_back(std::make_unique<sim::user::PendingRequest>(IOCTL_A2DP_CONNECT, input, 16));
    ASSERT_TRUE(connects_.back()->held());
    platform::run_until_idle();
  }

  // The PC's next signalling packet to the remote; empty when none.
  Bytes Next(sim::ScriptedRemote& remote) { return remote.take(Kind::kSignalling).value_or(Bytes{}); }

  // The next command from the PC must carry `signal`; its label, or -1.
  int NextCommand(sim::ScriptedRemote& remote, uint8_t signal, Bytes* command = nullptr) {
    const Bytes packet = Next(remote);
    if (command) *command = packet;
    if (packet.size() < 2 || (packet[0] & 0x0F) != 0 || packet[1] != signal) {
      ADD_FAILURE() << "expected command 0x" << std::hex << int(signal) << ", got " << Describe(packet);
      return -1;
    }
    return packet[0] >> 4;
  }

  // The remote accepts the command with that label, without running the world.
  void SendAccept(sim::ScriptedRemote& remote, int label, uint8_t signal, const Bytes& parameters = {}) {
    Bytes packet = {static_cast<uint8_t>(label << 4 | kAccept), signal};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    ASSERT_TRUE(remote.send_on(Kind::kSignalling, packet));
  }

  void Accept(sim::ScriptedRemote& remote, int label, uint8_t signal, const Bytes& parameters = {}) {
    SendAccept(remote, label, signal, parameters);
    platform::run_until_idle();
  }

  // The remote sends a command of its own and the PC accepts it.
  void Command(sim::ScriptedRemote& remote, uint8_t label, uint8_t signal, const Bytes& parameters) {
    Bytes packet = {static_cast<uint8_t>(label << 4), signal};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    ASSERT_TRUE(remote.send_on(Kind::kSignalling, packet));
    platform::run_until_idle();
    EXPECT_EQ((Bytes{static_cast<uint8_t>(label << 4 | kAccept), signal}), Next(remote));
  }

  // The remote sends a packet; the PC's next signalling packet must be `expected`.
  void Exchange(sim::ScriptedRemote& remote, const Bytes& packet, const Bytes& expected) {
    ASSERT_TRUE(remote.send_on(Kind::kSignalling, packet));
    platform::run_until_idle();
    EXPECT_EQ(Describe(expected), Describe(Next(remote)));
  }

  // The remote connects and streams on the PC's source SEP (SEID 1), as a
  // speaker that configures the PC does; its labels start at `label`.
  void RemoteStreamsFromPc(sim::ScriptedRemote& remote, uint8_t label = 0) {
    remote.open_avdtp_channel();
    platform::run_until_idle();
    auto l = [&](int n) { return static_cast<uint8_t>(((label + n) & 0x0F) << 4); };
    Exchange(remote, {l(0), kDiscover}, {uint8_t(l(0) | kAccept), kDiscover, 0x04, 0x00, 0x08, 0x08});
    Exchange(remote, {l(1), kSetConfiguration, 0x04, 0x08, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
             {uint8_t(l(1) | kAccept), kSetConfiguration});
    Exchange(remote, {l(2), kOpen, 0x04}, {uint8_t(l(2) | kAccept), kOpen});
    remote.open_avdtp_channel();  // media
    platform::run_until_idle();
    Exchange(remote, {l(3), kStart, 0x04}, {uint8_t(l(3) | kAccept), kStart});
  }

  // A phone connects and streams to the PC's sink SEP (SEID 2).
  void PhoneStreamsToPc(sim::ScriptedRemote& remote, uint8_t label = 0) {
    remote.open_avdtp_channel();
    platform::run_until_idle();
    auto l = [&](int n) { return static_cast<uint8_t>(((label + n) & 0x0F) << 4); };
    Exchange(remote, {l(0), kDiscover}, {uint8_t(l(0) | kAccept), kDiscover, 0x04, 0x00, 0x08, 0x08});
    Exchange(remote, {l(1), kSetConfiguration, 0x08, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
             {uint8_t(l(1) | kAccept), kSetConfiguration});
    Exchange(remote, {l(2), kOpen, 0x08}, {uint8_t(l(2) | kAccept), kOpen});
    remote.open_avdtp_channel();  // media
    platform::run_until_idle();
    Exchange(remote, {l(3), kStart, 0x08}, {uint8_t(l(3) | kAccept), kStart});
  }

  PDEVICE_OBJECT Device(const sim::ScriptedRemote& remote, UCHAR role) {
    return sim::world::NodeDevice(*world_, remote.identity().address, cvnsim::WorldRole(role));
  }

  // The PnP manager removes the remote's nodes (the sink role's first), or one of them.
  void RemoveNodes(const sim::ScriptedRemote& remote) {
    for (UCHAR role : {A2DP_ROLE_SINK, A2DP_ROLE_SOURCE}) RemoveNode(remote, role);
  }
  void RemoveNode(const sim::ScriptedRemote& remote, UCHAR role) {
    const sim::world::Role r = cvnsim::WorldRole(role);
    if (world_->has_node(remote.identity().address, r)) world_->remove(remote.identity().address, r);
  }

  sim::VirtualRadio& radio() { return world_->radio(); }

  // The status code user mode reads with IOCTL_A2DP_GET_STATUS (the last one posted).
  static uint32_t Status() {
    const sim::user::Completion reply = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
    uint32_t code = 0;
    if (reply.succeeded && reply.output.size() >= 4) std::memcpy(&code, reply.output.data(), 4);
    return code;
  }

  A2dpContext* Role(const sim::ScriptedRemote& remote, UCHAR role) {
    return cvnsim::RoleContext(*world_, remote.identity().address, role);
  }
  AvdtpContext* Signalling(const sim::ScriptedRemote& remote) {
    return cvnsim::Signalling(*world_, remote.identity().address);
  }

  static std::string Describe(const Bytes& bytes) {
    if (bytes.empty()) return "nothing";
    std::string text;
    char octet[4];
    for (uint8_t b : bytes) {
      std::snprintf(octet, sizeof(octet), "%02X ", b);
      text += octet;
    }
    return text;
  }

  std::unique_ptr<sim::world::World> world_;
  std::vector<std::unique_ptr<sim::ScriptedRemote>> remotes_;
  std::vector<std::unique_ptr<sim::user::PendingRequest>> connects_;
};

}  // namespace cvnsim_test
