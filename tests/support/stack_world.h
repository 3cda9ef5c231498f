// One remote's device nodes with the driver the OS loaded on them, above the
// PC's host stack and the radio, for tests of the transport and the AVDTP
// context: every request the driver's devices send to the stack is recorded
// as it arrives, and the remote is a scripted one on the radio.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/a2dp_device.h"
#include "platform/bth/host_stack.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/radio/virtual_radio.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"

namespace stack_world {

using Bytes = std::vector<UCHAR>;
using Kind = sim::ScriptedRemote::Kind;
using sim::world::Role;

constexpr BTH_ADDR kRemote = 0x001122334455ull;
constexpr uint32_t kCodPhone = 0x5A020C;

// One request block as it reached the stack.
struct BrbSeen {
  USHORT Type;
  BRB Copy;               // the block's fields at submission
  NTSTATUS PresetStatus;  // IoStatus.Status of the IRP on arrival
  CHAR StackCount;        // of the IRP
  LONG RemoveLockCount;   // of the watched remove lock, -1 when none is watched
  PDEVICE_OBJECT Pdo;     // the node it was sent to
};

class StackWorld {
 public:
  // A remote named "Phone" of the phone's class; it offers what the identity says.
  explicit StackWorld(bool offers_sink, bool offers_source, BTH_ADDR address = kRemote)
      : world_(std::make_unique<sim::world::World>(sim::world::Options{false, {{"AutoConnect", 0}}, "", 0})) {
    sim::RemoteIdentity id;
    id.address = address;
    id.name = "Phone";
    id.class_of_device = kCodPhone;
    id.offers_audio_sink = offers_sink;
    id.offers_audio_source = offers_source;
    remote_ = std::make_unique<sim::ScriptedRemote>(id);
    world_->add_remote(remote_.get());
    stack().set_request_observer([this](PDEVICE_OBJECT pdo, PIRP irp) { Observe(pdo, irp); });
  }
  ~StackWorld() {
    stack().set_request_observer(nullptr);
    world_->remove_remote(remote_.get());
    world_.reset();
  }
  StackWorld(const StackWorld&) = delete;
  StackWorld& operator=(const StackWorld&) = delete;

  // The remote pairs: its nodes appear, the driver starts on each. The
  // NTSTATUS of each start.
  std::vector<int32_t> Pair() {
    auto statuses = world_->pair(address());
    platform::run_until_idle();
    return statuses;
  }

  sim::world::World& world() { return *world_; }
  sim::ScriptedRemote& remote() { return *remote_; }
  platform::bth::HostStack& stack() { return world_->radio().stack(); }
  sim::VirtualRadio& radio() { return world_->radio(); }
  BTH_ADDR address() const { return remote_->identity().address; }

  PDEVICE_OBJECT Device(Role role) const { return sim::world::NodeDevice(*world_, address(), role); }
  PDEVICE_OBJECT Pdo(Role role) const { return sim::world::NodePdo(*world_, address(), role); }
  A2dpContext* RoleContext(Role role) const { return sim::world::NodeRoleContext(*world_, address(), role); }
  AvdtpContext* Signalling() const { return sim::world::NodeSignalling(*world_, address()); }

  // What reached the stack since the last Clear.
  std::vector<BrbSeen> Brbs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return brbs_;
  }
  std::vector<BrbSeen> BrbsOf(USHORT type) const {
    std::vector<BrbSeen> out;
    for (const BrbSeen& b : Brbs()) {
      if (b.Type == type) out.push_back(b);
    }
    return out;
  }
  size_t Count(USHORT type) const { return BrbsOf(type).size(); }
  // The addresses radio information was asked for.
  std::vector<BTH_ADDR> RadioInfoAsked() const {
    std::lock_guard<std::mutex> guard(lock_);
    return radio_info_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    brbs_.clear();
    radio_info_.clear();
  }
  // Its count is recorded with every request block from now.
  void Watch(PIO_REMOVE_LOCK lock) {
    std::lock_guard<std::mutex> guard(lock_);
    watched_ = lock;
  }

 private:
  void Observe(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL && s->MajorFunction != IRP_MJ_DEVICE_CONTROL) return;
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    std::lock_guard<std::mutex> guard(lock_);
    if (code == IOCTL_INTERNAL_BTH_SUBMIT_BRB) {
      const auto* brb = static_cast<const BRB*>(s->Parameters.Others.Argument1);
      if (brb == nullptr) return;
      BrbSeen seen{};
      seen.Type = brb->BrbHeader.Type;
      std::memcpy(static_cast<void*>(&seen.Copy), brb, sizeof(BRB));
      seen.PresetStatus = irp->IoStatus.Status;
      seen.StackCount = irp->StackCount;
      seen.RemoveLockCount = watched_ ? __atomic_load_n(&watched_->IoCount, __ATOMIC_ACQUIRE) : -1;
      seen.Pdo = pdo;
      brbs_.push_back(seen);
    } else if (code == IOCTL_BTH_GET_RADIO_INFO) {
      const void* input = s->Parameters.DeviceIoControl.Type3InputBuffer ? s->Parameters.DeviceIoControl.Type3InputBuffer
                                                                          : irp->AssociatedIrp.SystemBuffer;
      BTH_ADDR asked = 0;
      if (input && s->Parameters.DeviceIoControl.InputBufferLength >= sizeof(asked)) std::memcpy(&asked, input, 8);
      radio_info_.push_back(asked);
    }
  }

  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<sim::ScriptedRemote> remote_;
  mutable std::mutex lock_;
  std::vector<BrbSeen> brbs_;
  std::vector<BTH_ADDR> radio_info_;
  PIO_REMOVE_LOCK watched_ = nullptr;
};

}  // namespace stack_world
