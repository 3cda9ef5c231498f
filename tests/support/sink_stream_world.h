// A PC whose driver has its control device (a phone's node is started), and
// a user-mode SinkStream handle whose reads take what the sink media path
// delivers: the media path's output as the audio service would read it.
#pragma once

#include <memory>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/trace.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"

class SinkStreamWorld {
 public:
  using Bytes = std::vector<UCHAR>;

  SinkStreamWorld() {
    world_ = std::make_unique<sim::world::World>();
    sim::RemoteIdentity id;
    id.address = 0x00AA11BB22CCull;
    id.name = "Phone";
    id.class_of_device = 0x5A020C;
    id.offers_audio_source = true;
    phone_ = std::make_unique<sim::ScriptedRemote>(id);
    world_->add_remote(phone_.get());
    world_->pair(id.address);
    file_ = std::make_unique<sim::user::SinkStreamFile>();
    file_->open();
  }

  ~SinkStreamWorld() {
    file_.reset();
    world_->remove_remote(phone_.get());
    world_.reset();
  }

  void PostReads(unsigned count, ULONG length) { file_->read(count, length); }

  // The SinkStream handle is closed (its reads are cancelled) and a fresh one opened.
  void Reopen() {
    file_ = std::make_unique<sim::user::SinkStreamFile>();
    file_->open();
    drops_ = drop_capture_.count("no read pending");
  }

  // What completed reads got, in order, once their readers have seen them.
  std::vector<Bytes> Delivered() const {
    platform::run_until_idle();
    std::vector<Bytes> out;
    for (const auto& r : file_->reads()) {
      if (r.done && r.succeeded) out.emplace_back(r.data.begin(), r.data.end());
    }
    return out;
  }

  size_t Pending() const {
    platform::run_until_idle();
    size_t n = 0;
    for (const auto& r : file_->reads()) n += r.done ? 0 : 1;
    return n;
  }

  // Blocks the driver dropped for want of a pending read since the last reopen.
  size_t Dropped() const { return drop_capture_.count("no read pending") - drops_; }

 private:
  platform::trace::Capture drop_capture_;
  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<sim::ScriptedRemote> phone_;
  std::unique_ptr<sim::user::SinkStreamFile> file_;
  size_t drops_ = 0;
};
