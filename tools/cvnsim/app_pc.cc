/*
 * Sets up a simulated PC with its audio service present and a phone paired to it, and keeps both
 * for the lifetime of one object. The constructor stops at the first failure and leaves the reason
 * in the error text, which is what ok() tests. Nothing here starts a connection.
 */
#include "tools/cvnsim/app_pc.h"

#include "sim/world/world.h"
#include "tools/cvnsim/remotes.h"

namespace cvnsim {

namespace {

constexpr int64_t kAirDelayNs = 1'000'000;  // one way, as cvnsim connect has it

}  // namespace

struct AppPc::Impl {
  std::unique_ptr<sim::world::World> world;
  std::unique_ptr<sim::AvdtpRemote> phone;
  std::string error;
};

AppPc::AppPc() : impl_(std::make_unique<Impl>()) {
  sim::world::ServiceOptions service;
  service.present = true;
  sim::world::Options options;
  options.air_delay_ns = kAirDelayNs;
  options.settings = {{"AutoConnect", 0}};  // the application says when
  impl_->world = std::make_unique<sim::world::World>(options, service);
  if (!impl_->world->ok()) {
    impl_->error = impl_->world->error();
    return;
  }
  impl_->phone = MakeRemote("phone");
  impl_->world->add_remote(impl_->phone.get());
  if (impl_->world->pair(kPhoneAddress).empty()) impl_->error = "the PC found no A2DP service on the phone";
}

AppPc::~AppPc() {
  if (impl_->world && impl_->phone) impl_->world->remove_remote(impl_->phone.get());
  // The world was given a raw pointer to the phone, so it goes first; default member destruction
  // would free the phone, declared later, before the world.
  impl_->world.reset();
  impl_->phone.reset();
}

bool AppPc::ok() const { return impl_->error.empty(); }
const std::string& AppPc::error() const { return impl_->error; }
uint64_t AppPc::phone_address() const { return kPhoneAddress; }

std::string AppPc::phone_state() const {
  return impl_->phone ? sim::avdtp::StreamStateName(impl_->phone->peer().stream_state()) : "gone";
}

}  // namespace cvnsim
