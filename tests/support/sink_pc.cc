/*
 * Builds a simulated world with one paired phone and drives the driver's sink stream in it, hiding
 * kernel types behind Impl. Deliver hands PCM straight to the driver, and PendingReads walks the
 * driver's own list of waiting reads. Each of them, like Unpair, runs the platform until idle, so
 * callers see settled results.
 */
#include "tests/support/sink_pc.h"

#include "driver/core/a2dp_control.h"
#include "driver/core/sink_stream.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/ke.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/world.h"

namespace sink_pc {

namespace {
constexpr uint64_t kPhone = 0x00AA11BB22CCull;
}

struct Pc::Impl {
  std::unique_ptr<sim::world::World> world;
  std::unique_ptr<sim::ScriptedRemote> phone;
  bool paired = false;
};

Pc::Pc() : impl_(std::make_unique<Impl>()) {
  impl_->world = std::make_unique<sim::world::World>();
  sim::RemoteIdentity id;
  id.address = kPhone;
  id.name = "Phone";
  id.class_of_device = 0x5A020C;
  id.offers_audio_source = true;
  impl_->phone = std::make_unique<sim::ScriptedRemote>(id);
  impl_->world->add_remote(impl_->phone.get());
  impl_->world->pair(kPhone);
  impl_->paired = true;
}

Pc::~Pc() {
  // The world holds a raw pointer to the phone, so the phone is removed first. The explicit reset
  // then destroys the world before the phone; by member order the phone would go first.
  impl_->world->remove_remote(impl_->phone.get());
  impl_->world.reset();
}

void Pc::Deliver(std::span<const uint8_t> pcm) {
  SinkStreamDeliver(pcm.data(), static_cast<ULONG>(pcm.size()));
  platform::run_until_idle();
}

size_t Pc::PendingReads() const {
  platform::run_until_idle();
  ControlDeviceExtension* x = A2dpControlExtension();
  // Without a control device there is no list to walk, and the count is 0.
  if (x == nullptr) return 0;
  size_t n = 0;
  KIRQL irql;
  KeAcquireSpinLock(&x->ReadLock, &irql);
  // The list is circular and its head is no read, so an empty list, whose Flink is the head, gives
  // 0.
  for (PLIST_ENTRY e = x->PendingReads.Flink; e != &x->PendingReads; e = e->Flink) ++n;
  KeReleaseSpinLock(&x->ReadLock, irql);
  return n;
}

void Pc::Unpair() {
  // A second call does nothing.
  if (!impl_->paired) return;
  impl_->world->unpair(kPhone);
  impl_->paired = false;
  platform::run_until_idle();
}

}  // namespace sink_pc
