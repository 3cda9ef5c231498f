/*
 * Carries channels and packets between the PC's stack and the RemoteDevice objects, with a
 * scheduled callback for each crossing of the air. Links are kept by remote address under lock_,
 * each with its device, channels, pending opens and settings. Callbacks carry addresses and CIDs
 * and look the state up again, because it may have changed while they waited. The stack and the
 * devices are told of events after lock_ is released, since their code may call back into the
 * radio. Data is captured as the PC sees it: its own packets at sending, the remote's on arrival.
 */
#include "sim/radio/virtual_radio.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "sim/radio/remote_device.h"

namespace sim {

namespace {

constexpr uint8_t kReasonRemoteUserTerminated = 0x13;
// Device information flags: address, class of device and name are valid.
constexpr ULONG kDeviceInfoFlags = 0x1 | 0x2 | 0x4;

}  // namespace

VirtualRadio::VirtualRadio(BTH_ADDR local_address) : local_address_(local_address), stack_(*this) {}

VirtualRadio::~VirtualRadio() {
  for (auto& [address, link] : links_) {
    // Devices may outlive the radio; without a radio_ their calls do nothing.
    if (link.remote) link.remote->radio_ = nullptr;
  }
}

void VirtualRadio::add(RemoteDevice* remote) {
  std::lock_guard<std::mutex> guard(lock_);
  remote->radio_ = this;
  // The address is the key, and remove reads it again, so it must not change in between. An entry
  // made earlier by set_controls or set_jitter keeps its settings.
  links_[remote->identity().address].remote = remote;
}

void VirtualRadio::remove(RemoteDevice* remote) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = links_.find(remote->identity().address);
  // Only the device goes; the entry stays with its settings and channels. The check leaves a newer
  // device at the same address in place.
  if (it != links_.end() && it->second.remote == remote) it->second.remote = nullptr;
  remote->radio_ = nullptr;
}

RemoteDevice* VirtualRadio::find(BTH_ADDR address) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(address);
  return link ? link->remote : nullptr;
}

void VirtualRadio::set_air_delay(int64_t ns) {
  std::lock_guard<std::mutex> guard(lock_);
  air_delay_ns_ = ns;
}

void VirtualRadio::set_controls(BTH_ADDR remote, const LinkControls& controls) {
  std::lock_guard<std::mutex> guard(lock_);
  links_[remote].controls = controls;
}

void VirtualRadio::set_jitter(BTH_ADDR remote, const Jitter& jitter) {
  std::lock_guard<std::mutex> guard(lock_);
  Link& link = links_[remote];
  link.jitter = jitter;
  // Reseeding restarts the random sequence, so the same seed and the same traffic give the same
  // delays.
  link.random.seed(jitter.seed);
}

bool VirtualRadio::open_capture(const std::filesystem::path& path, std::string* error) {
  // Opened before anything changes, so a failure leaves the current capture running.
  auto sink = capture::FileSink::Open(path, error);
  if (!sink) return false;
  std::lock_guard<std::mutex> guard(lock_);
  file_sink_ = std::move(sink);
  writer_ = std::make_unique<capture::BtsnoopWriter>(*file_sink_);
  trace_ = std::make_unique<capture::HciTrace>(*writer_);
  return writer_->ok();
}

// The sink stays the caller's and must live until the capture is closed or replaced.
void VirtualRadio::capture_to(capture::Sink* sink) {
  std::lock_guard<std::mutex> guard(lock_);
  file_sink_.reset();
  writer_ = std::make_unique<capture::BtsnoopWriter>(*sink);
  trace_ = std::make_unique<capture::HciTrace>(*writer_);
}

void VirtualRadio::close_capture() {
  std::lock_guard<std::mutex> guard(lock_);
  // Taken down from the user to the used: the trace refers to the writer, and the writer to the
  // sink.
  trace_.reset();
  writer_.reset();
  file_sink_.reset();
}

uint16_t VirtualRadio::link_handle(BTH_ADDR remote) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  return link ? link->handle : 0;
}

size_t VirtualRadio::channel_count(BTH_ADDR remote) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  return link ? link->channels.size() : 0;
}

// The caller holds lock_. Unlike links_[remote], a lookup here adds no entry for an unknown
// address.
VirtualRadio::Link* VirtualRadio::link_locked(BTH_ADDR remote) {
  auto it = links_.find(remote);
  return it == links_.end() ? nullptr : &it->second;
}

// Sets *link even when the channel is missing; both are null for an unknown address.
VirtualRadio::Channel* VirtualRadio::by_pc_cid_locked(BTH_ADDR remote, uint16_t pc_cid, Link** link) {
  *link = link_locked(remote);
  if (*link == nullptr) return nullptr;
  auto it = (*link)->channels.find(pc_cid);
  return it == (*link)->channels.end() ? nullptr : &it->second;
}

uint64_t VirtualRadio::now_us() const { return static_cast<uint64_t>(platform::now_ns() / 1000); }

// Handle 0 means the link is down, so a second channel on a live link shares its handle and writes
// no second LinkUp.
void VirtualRadio::link_up_locked(Link& link) {
  if (link.handle != 0) return;
  link.handle = next_handle_++;
  if (trace_) trace_->LinkUp(now_us(), link.handle, link.remote ? link.remote->identity().address : 0);
}

// A remote's open still waiting for its answer keeps the link up, though it has no channel yet.
// Callers remove the ended channel or pending entry before this.
void VirtualRadio::link_down_if_idle_locked(Link& link) {
  if (link.handle == 0 || !link.channels.empty() || !link.pending.empty()) return;
  if (trace_) trace_->LinkDown(now_us(), link.handle, kReasonRemoteUserTerminated);
  link.handle = 0;
}

VirtualRadio::Channel* VirtualRadio::by_remote_cid_locked(Link& link, uint16_t remote_cid) {
  for (auto& [pc_cid, c] : link.channels) {
    if (c.remote_cid == remote_cid) return &c;
  }
  return nullptr;
}

// The PC opens a channel: the remote answers after the air delay, and the
// answer reaches the PC after another.
void VirtualRadio::open_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t pc_receive_mtu,
                                std::optional<uint16_t> flush_timeout_ms) {
  int64_t delay;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link& link = links_[remote];
    // No link comes up for an address without a device; with handle 0, the refusal below is then
    // not written to the capture.
    if (link.remote) link_up_locked(link);
    delay = delay_locked(link);
  }
  platform::schedule_after(delay, [this, remote, psm, pc_cid, pc_receive_mtu, flush_timeout_ms, delay] {
    uint16_t result = 2;  // no such device: PSM not supported
    uint16_t remote_cid = 0, remote_mtu = 0;
    RemoteDevice* device = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Link& link = links_[remote];
      device = link.remote;
      if (device) {
        remote_cid = link.next_remote_cid++;
        remote_mtu = device->identity().receive_mtu;
        // A security block wins over a plain refusal, and 0 leaves the decision to the device.
        result = link.controls.security_block ? 3 : link.controls.refuse ? 4 : 0;
      }
    }
    // Outside the lock, because the subclass may use the radio from here and lock_ would be taken
    // twice.
    if (device && result == 0) result = device->accept_incoming(psm, remote_cid);
    platform::schedule_after(delay, [this, remote, psm, pc_cid, pc_receive_mtu, flush_timeout_ms, result, remote_cid,
                                     remote_mtu] {
      RemoteDevice* device = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        Link& link = links_[remote];
        // The device may have been removed during the second delay, so the earlier pointer is not
        // reused.
        device = link.remote;
        if (result == 0 && device) {
          link.channels[pc_cid] = Channel{pc_cid, remote_cid, psm, capture::Side::kPc, pc_receive_mtu, remote_mtu};
          if (trace_) {
            capture::ChannelOpen open{{link.handle, pc_cid, remote_cid}, psm, capture::Side::kPc,
                                      {pc_receive_mtu, flush_timeout_ms}, {remote_mtu, std::nullopt}};
            trace_->ChannelOpened(now_us(), open);
          }
        } else {
          if (trace_ && link.handle) trace_->ChannelRefused(now_us(), link.handle, psm, capture::Side::kPc, pc_cid, result);
          link_down_if_idle_locked(link);
        }
      }
      // The stack hears first, so it is told of the channel before the device can send on it.
      stack_.on_open_result(remote, pc_cid, remote_cid, result, remote_mtu);
      if (result == 0 && device) device->deliver_open(remote_cid, psm, false);
    });
  });
}

void VirtualRadio::remote_open(RemoteDevice* remote, uint16_t psm) {
  const BTH_ADDR address = remote->identity().address;
  uint16_t remote_cid;
  int64_t delay;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link& link = links_[address];
    link_up_locked(link);
    remote_cid = link.next_remote_cid++;
    // The pending entry holds the link up until answer_channel settles the request by this remote
    // CID.
    link.pending.push_back({psm, remote_cid});
    delay = delay_locked(link);
  }
  const uint16_t mtu = remote->identity().receive_mtu;
  platform::schedule_after(delay, [this, address, psm, remote_cid, mtu] {
    stack_.on_remote_open(address, psm, remote_cid, mtu);
  });
}

void VirtualRadio::answer_channel(BTH_ADDR remote, uint16_t psm, uint16_t pc_cid, uint16_t remote_cid,
                                  uint16_t result, uint16_t pc_receive_mtu) {
  int64_t delay;
  uint16_t remote_mtu = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link& link = links_[remote];
    delay = delay_locked(link);
    if (link.remote) remote_mtu = link.remote->identity().receive_mtu;
  }
  platform::schedule_after(delay, [this, remote, psm, pc_cid, remote_cid, result, pc_receive_mtu, remote_mtu] {
    RemoteDevice* device;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Link& link = links_[remote];
      device = link.remote;
      // Dropped before the idle check below; a refused open left here would keep the link up for
      // good.
      std::erase_if(link.pending, [&](const PendingOpen& p) { return p.remote_cid == remote_cid; });
      if (result == 0) {
        link.channels[pc_cid] = Channel{pc_cid, remote_cid, psm, capture::Side::kRemote, pc_receive_mtu, remote_mtu};
        if (trace_) {
          capture::ChannelOpen open{{link.handle, pc_cid, remote_cid}, psm, capture::Side::kRemote,
                                    {pc_receive_mtu, std::nullopt}, {remote_mtu, std::nullopt}};
          trace_->ChannelOpened(now_us(), open);
        }
      } else {
        if (trace_ && link.handle) {
          trace_->ChannelRefused(now_us(), link.handle, psm, capture::Side::kRemote, remote_cid, result);
        }
        link_down_if_idle_locked(link);
      }
    }
    if (!device) return;
    if (result == 0) {
      device->deliver_open(remote_cid, psm, true);
    } else {
      device->deliver_refused(psm, result);
    }
  });
}

// Gives a packet's delay and, while jitter is on, keeps the order of its direction: an arrival is
// never earlier than the last one. With a base of 2 ms, a packet sent at 0 with 6 extra arrives at
// 8; the next, sent at 1 with none, would arrive at 3 and is held to 8, a delay of 7.
int64_t VirtualRadio::data_delay_locked(Link& link, int64_t* last_arrival_ns) {
  const Jitter& j = link.jitter;
  const int64_t base = delay_locked(link);
  if (j.distribution == Jitter::Distribution::kNone || j.max_ns <= 0) return base;
  int64_t extra = 0;
  if (j.distribution == Jitter::Distribution::kUniform) {
    extra = std::uniform_int_distribution<int64_t>(0, j.max_ns)(link.random);
  } else if (j.distribution == Jitter::Distribution::kSpikes) {
    // A spike happens with spike_probability; a packet without one gets no extra, though keeping
    // the order may still hold it back.
    if (std::bernoulli_distribution(j.spike_probability)(link.random)) {
      extra = std::uniform_int_distribution<int64_t>(0, j.max_ns)(link.random);
    }
  } else {
    // Rate 4 / max_ns gives a mean of a quarter of max_ns: 5 ms for 20 ms. The rare longer draws
    // are cut to max_ns.
    std::exponential_distribution<double> d(4.0 / static_cast<double>(j.max_ns));
    extra = std::min<int64_t>(j.max_ns, static_cast<int64_t>(d(link.random)));
  }
  const int64_t now = platform::now_ns();
  const int64_t arrival = std::max(now + base + extra, *last_arrival_ns);
  *last_arrival_ns = arrival;
  return arrival - now;
}

void VirtualRadio::send(BTH_ADDR remote, uint16_t pc_cid, std::vector<uint8_t> packet) {
  int64_t delay;
  uint16_t remote_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link* link;
    Channel* c = by_pc_cid_locked(remote, pc_cid, &link);
    if (c == nullptr) return;
    // Traced before the drop check: the PC did send the packet, and it is lost only on the air.
    if (trace_) trace_->Data(now_us(), ids(*link, *c), capture::Side::kPc, packet);
    if (link->controls.drop || link->controls.silent) return;
    delay = data_delay_locked(*link, &link->last_to_remote_ns);
    remote_cid = c->remote_cid;
  }
  platform::schedule_after(delay, [this, remote, remote_cid, packet = std::move(packet)]() mutable {
    RemoteDevice* device;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Link* link = link_locked(remote);
      // Remote CIDs are handed out by counting up, so a new channel that took the same PC CID is
      // not mistaken for the old one.
      if (!link || !by_remote_cid_locked(*link, remote_cid)) return;  // closed meanwhile
      device = link->remote;
    }
    if (device) device->deliver_data(remote_cid, std::move(packet));
  });
}

bool VirtualRadio::remote_send(RemoteDevice* remote, uint16_t remote_cid, std::vector<uint8_t> packet) {
  const BTH_ADDR address = remote->identity().address;
  int64_t delay;
  uint16_t pc_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link* link = link_locked(address);
    Channel* c = link ? by_remote_cid_locked(*link, remote_cid) : nullptr;
    if (!c || packet.size() > c->pc_receive_mtu) return false;
    // The loss is reported as success, as a sender cannot see it; nothing is traced, since the PC
    // never receives the packet.
    if (link->controls.drop || link->controls.silent) return true;
    delay = data_delay_locked(*link, &link->last_to_pc_ns);
    pc_cid = c->pc_cid;
  }
  platform::schedule_after(delay, [this, address, pc_cid, packet = std::move(packet)]() mutable {
    {
      std::lock_guard<std::mutex> guard(lock_);
      Link* link;
      Channel* c = by_pc_cid_locked(address, pc_cid, &link);
      if (c == nullptr) return;  // closed meanwhile
      if (trace_) trace_->Data(now_us(), ids(*link, *c), capture::Side::kRemote, packet);
    }
    stack_.on_receive(address, pc_cid, std::move(packet));
  });
  return true;
}

// The PC's end closes at once, so packets still on their way in either direction find no channel
// and are dropped. The device hears of it one delay later.
void VirtualRadio::close_channel(BTH_ADDR remote, uint16_t pc_cid) {
  int64_t delay;
  uint16_t remote_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link* link;
    Channel* c = by_pc_cid_locked(remote, pc_cid, &link);
    if (c == nullptr) return;
    if (trace_) trace_->ChannelClosed(now_us(), ids(*link, *c), capture::Side::kPc);
    // Copied before the erase, which leaves c dangling.
    remote_cid = c->remote_cid;
    link->channels.erase(pc_cid);
    link_down_if_idle_locked(*link);
    delay = delay_locked(*link);
  }
  platform::schedule_after(delay, [this, remote, remote_cid] {
    if (RemoteDevice* device = find(remote)) device->deliver_closed(remote_cid);
  });
}

void VirtualRadio::remote_close(RemoteDevice* remote, uint16_t remote_cid) {
  const BTH_ADDR address = remote->identity().address;
  int64_t delay;
  uint16_t pc_cid;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Link* link = link_locked(address);
    Channel* c = link ? by_remote_cid_locked(*link, remote_cid) : nullptr;
    if (!c) return;
    delay = delay_locked(*link);
    pc_cid = c->pc_cid;
  }
  // Until this runs the channel stays open and packets still pass both ways.
  platform::schedule_after(delay, [this, address, pc_cid, remote_cid] {
    RemoteDevice* device;
    {
      std::lock_guard<std::mutex> guard(lock_);
      Link* link;
      Channel* c = by_pc_cid_locked(address, pc_cid, &link);
      // Closed meanwhile by the PC or by an earlier remote_close, which tells the device itself,
      // so it hears of the close once.
      if (c == nullptr) return;
      if (trace_) trace_->ChannelClosed(now_us(), ids(*link, *c), capture::Side::kRemote);
      link->channels.erase(pc_cid);
      link_down_if_idle_locked(*link);
      device = link->remote;
    }
    stack_.on_remote_close(address, pc_cid);
    if (device) device->deliver_closed(remote_cid);
  });
}

uint16_t VirtualRadio::remote_send_mtu(RemoteDevice* remote, uint16_t remote_cid) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote->identity().address);
  Channel* c = link ? by_remote_cid_locked(*link, remote_cid) : nullptr;
  return c ? c->pc_receive_mtu : 0;
}

bool VirtualRadio::device_info(BTH_ADDR remote, BTH_DEVICE_INFO* info) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  if (!link || !link->remote) return false;
  const RemoteIdentity& id = link->remote->identity();
  std::memset(info, 0, sizeof(*info));
  info->flags = kDeviceInfoFlags;
  info->address = id.address;
  info->classOfDevice = id.class_of_device;
  // Long names are cut one byte short of the field, so the zero from memset still ends them.
  std::memcpy(info->name, id.name.data(), std::min<size_t>(id.name.size(), BTH_MAX_NAME_SIZE - 1));
  return true;
}

std::optional<uint64_t> VirtualRadio::lmp_features(BTH_ADDR remote) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  if (!link || !link->remote) return std::nullopt;
  return link->remote->identity().lmp_features;
}

BTH_LINK_MODE VirtualRadio::acl_mode(BTH_ADDR remote) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  // The device's configured mode counts only while a link is up.
  if (!link || !link->remote || link->handle == 0) return AclModeDisconnected;
  return link->remote->identity().acl_mode;
}

NTSTATUS VirtualRadio::enter_active_mode(BTH_ADDR remote) {
  std::lock_guard<std::mutex> guard(lock_);
  Link* link = link_locked(remote);
  if (!link || !link->remote || link->handle == 0) return STATUS_DEVICE_NOT_CONNECTED;
  // Written into the device's identity, so the mode stays active on later links too, until
  // something changes it.
  link->remote->identity().acl_mode = AclModeActive;
  return STATUS_SUCCESS;
}

void RemoteDevice::open_channel(uint16_t psm) {
  // Before add or after remove the request is dropped, and neither on_channel_open nor
  // on_channel_refused follows.
  if (radio_) radio_->remote_open(this, psm);
}

bool RemoteDevice::send(uint16_t cid, std::vector<uint8_t> packet) {
  // False also without a radio; true means accepted for sending, not delivered.
  return radio_ && radio_->remote_send(this, cid, std::move(packet));
}

void RemoteDevice::close_channel(uint16_t cid) {
  if (radio_) radio_->remote_close(this, cid);
}

uint16_t RemoteDevice::send_mtu(uint16_t cid) { return radio_ ? radio_->remote_send_mtu(this, cid) : 0; }

}  // namespace sim
