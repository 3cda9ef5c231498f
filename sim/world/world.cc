/*
 * Builds a PC with a virtual Bluetooth radio around the driver, and takes it down again. The
 * constructor resets the platform's global state, registers the driver and, if asked, adds a disk,
 * a USB radio and the audio service. Pairing asks a remote for its services and has the enumerator
 * make device nodes from the answer; the other node calls find a node by remote address and role.
 * Plug and play and power work goes through on_platform, so callers may be on a platform thread or
 * outside. Because that state is global, the constructor and destructor must keep their order of
 * steps.
 */
#include "sim/world/world.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_driver.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/bth/enumerator.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/win32/wave_devices.h"
#include "sim/pc/usb_radio.h"
#include "sim/radio/remote_device.h"
#include "sim/radio/virtual_radio.h"
#include "sim/world/service_pc.h"
#include "sim/world/world_pc.h"

namespace sim::world {

namespace {

// The role is the PC's and the UUID the remote's, so they cross: a PC acting as sink needs a
// remote that offers an audio source.
uint16_t UuidOf(Role role) {
  return role == Role::kSink ? platform::bth::kAudioSourceUuid : platform::bth::kAudioSinkUuid;
}

// A remote's SDP server answers within a few round trips; one that never
// answers leaves the pairing without nodes.
constexpr int64_t kDiscoveryLimitNs = 30'000'000'000;

}  // namespace

// The enumerator is built on the radio's stack, so radio must stay declared before it: members are
// constructed in this order and destroyed in reverse.
struct World::Impl {
  explicit Impl(const Options& o) : options(o), radio(), enumerator(radio.stack(), kDriverService) {}

  Options options;
  std::string error;
  VirtualRadio radio;
  platform::bth::Enumerator enumerator;
  // Not owned: the destructor takes them off the radio but does not delete them.
  std::vector<RemoteDevice*> remotes;
  std::unique_ptr<UsbRadio> usb_radio;
  std::string disk;
  // True when the world made the disk folder itself, and so must delete it at the end.
  bool own_disk = false;
  struct Component {
    std::string name;
    std::function<void()> stop;
  };
  std::vector<Component> components;
};

namespace {

// The driver's live tracked blocks for a leak report: the site of each.
std::string DescribeTracked() {
  std::string text;
  CvnTrackedWalk(
      [](PVOID context, const char* function, ULONG line, SIZE_T size, ULONG) {
        *static_cast<std::string*>(context) += "  tracked " + std::to_string(size) + " bytes from " + function +
                                               " line " + std::to_string(line) + "\n";
      },
      &text);
  return text;
}

}  // namespace

// The platform is reset before Impl is made, so the radio and enumerator start on the new clock
// and empty device lists. Settings follow the registry reset, which would otherwise discard them,
// and are in place before the driver is registered.
World::World(Options options, ServiceOptions service) {
  platform::pool::set_live_describer(DescribeTracked);
  platform::reset_clock(options.realtime ? platform::ClockMode::Real : platform::ClockMode::Virtual);
  platform::registry::reset();
  platform::devif::reset();
  platform::pnp::reset();
  platform::devnode::reset();
  service_pc::NewMachine(service);
  if (service.wave_devices) {
    platform::win32::wave::set_devices(*service.wave_devices);
  } else {
    platform::win32::wave::reset();
  }
  for (const auto& [name, value] : options.settings) {
    platform::registry::set_setting(platform::registry::widen(name), value);
  }
  platform::pnp::register_driver(kDriverService, DriverEntry);
  impl_ = std::make_unique<Impl>(options);
  impl_->radio.set_air_delay(options.air_delay_ns);
  // A capture that cannot be opened does not stop construction: the world is still built, and ok()
  // turns false with the reason in error().
  if (!options.capture.empty() && !impl_->radio.open_capture(options.capture, &impl_->error)) {
    if (impl_->error.empty()) impl_->error = "cannot write the capture " + options.capture;
  }
  if (service.present) {
    // An empty disk_root asks for a fresh folder that goes with the world; a folder given by the
    // caller is left in place at the end.
    impl_->own_disk = service.disk_root.empty();
    impl_->disk = impl_->own_disk ? service_pc::MakeDiskFolder() : service.disk_root;
    service_pc::MountDisk(impl_->disk);
    UsbRadio::Identity radio;
    radio.lower_filters = service.radio_filters;
    impl_->usb_radio = std::make_unique<UsbRadio>(radio);
    // The radio is plugged in before the component below may install the service, whose process
    // ends at once when the radio lacks the filter.
    impl_->usb_radio->plug();
    // The service runs until the world goes; it stops before the devices do.
    add_component(
        "audio service", [&] { if (service.install_at_start) service_pc::Install(); },
        [] { service_pc::Stop(); });
  }
}

// Users go before what they use: components first, then the device nodes, then the remotes and the
// capture. Idle time after the nodes are gone lets pending work finish before the service side is
// forgotten and the driver is checked.
World::~World() {
  while (!impl_->components.empty()) {
    // Last added is first stopped, so a component may rely on those added before it. It is taken
    // off the list before its stop runs.
    auto component = std::move(impl_->components.back());
    impl_->components.pop_back();
    if (component.stop) component.stop();
  }
  on_platform([&] { impl_->enumerator.all_gone(); }, "pnp teardown");
  platform::run_until_idle();
  service_pc::Forget();
  for (RemoteDevice* remote : impl_->remotes) impl_->radio.remove(remote);
  impl_->remotes.clear();
  impl_->radio.close_capture();
  // With the last node gone the driver should have unloaded. One still loaded would carry its
  // state into the next world, so the process aborts here.
  if (platform::pnp::driver_loaded(kDriverService)) {
    std::fprintf(stderr, "world: the driver is still loaded after its last device left\n");
    std::abort();
  }
  platform::pnp::reset();
  platform::devif::reset();
  platform::win32::wave::reset();
  if (!impl_->disk.empty()) service_pc::UnmountDisk(impl_->disk, impl_->own_disk);
}

const std::string& World::pc_disk() const { return impl_->disk; }

bool World::ok() const { return impl_->error.empty(); }

const std::string& World::error() const { return impl_->error; }

VirtualRadio& World::radio() { return impl_->radio; }

// The caller keeps ownership, and the remote must stay alive until remove_remote or the end of the
// world, which still uses the pointer.
void World::add_remote(RemoteDevice* remote) {
  impl_->radio.add(remote);
  impl_->remotes.push_back(remote);
}

void World::remove_remote(RemoteDevice* remote) {
  const uint64_t address = remote->identity().address;
  if (!impl_->enumerator.pdo(address, platform::bth::kAudioSourceUuid) &&
      !impl_->enumerator.pdo(address, platform::bth::kAudioSinkUuid)) {
    impl_->radio.remove(remote);
  } else {
    // A remote that still has a node is unpaired first and the resulting work run to its end, so
    // the nodes are gone before the radio loses the device behind them.
    unpair(address);
    platform::run_until_idle();
    impl_->radio.remove(remote);
  }
  std::erase(impl_->remotes, remote);
}

// An unknown address gives a single STATUS_NO_SUCH_DEVICE, and a remote that does not answer in
// time gives an empty list. Otherwise there is one status per node the enumerator reports. The
// wait takes two forms: a platform thread blocks on the event, while an outside caller drives the
// clock and polls the flag.
std::vector<int32_t> World::pair(uint64_t address) {
  std::vector<int32_t> statuses;
  if (impl_->radio.find(address) == nullptr) return {STATUS_NO_SUCH_DEVICE};
  // The stack learns the remote's services from its SDP records, as the OS's does.
  struct Discovery {
    KEVENT answered;
    std::atomic<bool> done{false};
    std::vector<uint16_t> classes;
  };
  // Shared with the callback because an answer may come after the limit, when this call has
  // already returned.
  auto discovery = std::make_shared<Discovery>();
  KeInitializeEvent(&discovery->answered, NotificationEvent, FALSE);
  impl_->radio.stack().discover_services(address, [discovery](std::vector<uint16_t> classes) {
    discovery->classes = std::move(classes);
    // Set after classes is filled, with release order; the acquire load below then guarantees that
    // a reader who sees done also sees the whole list.
    discovery->done.store(true, std::memory_order_release);
    KeSetEvent(&discovery->answered, IO_NO_INCREMENT, FALSE);
  });
  if (platform::detail::on_platform_thread()) {
    LARGE_INTEGER limit;
    // Kernel timeouts count units of 100 ns, and a negative one is relative to now: 30,000,000,000
    // ns becomes -300,000,000, which is 30 s.
    limit.QuadPart = -kDiscoveryLimitNs / 100;
    KeWaitForSingleObject(&discovery->answered, Executive, KernelMode, FALSE, &limit);
  } else {
    platform::run_until([&] { return discovery->done.load(std::memory_order_acquire); }, kDiscoveryLimitNs);
  }
  // The flag decides for both kinds of wait, so the result of KeWaitForSingleObject need not be
  // checked.
  if (!discovery->done.load(std::memory_order_acquire)) return {};
  const auto offers = [&](uint16_t uuid) {
    return std::find(discovery->classes.begin(), discovery->classes.end(), uuid) != discovery->classes.end();
  };
  const bool source = offers(platform::bth::kAudioSourceUuid), sink = offers(platform::bth::kAudioSinkUuid);
  on_platform(
      [&] {
        for (const auto& node : impl_->enumerator.device_known(address, source, sink)) statuses.push_back(node.status);
      },
      "pnp pairing");
  return statuses;
}

void World::unpair(uint64_t address) {
  on_platform([&] { impl_->enumerator.device_gone(address); }, "pnp unpairing");
}

// The true passed on marks the node as having vanished without warning; remove takes the same path
// with false, for an orderly removal.
void World::surprise_remove(uint64_t address, Role role) {
  on_platform([&] { impl_->enumerator.node_gone(address, UuidOf(role), true); }, "pnp surprise removal");
}

void World::remove(uint64_t address, Role role) {
  on_platform([&] { impl_->enumerator.node_gone(address, UuidOf(role), false); }, "pnp removal");
}

// Stops the node's device but leaves the node itself, so restart can find the same PDO and start
// it again. Without a node both return STATUS_NO_SUCH_DEVICE.
int32_t World::stop(uint64_t address, Role role) {
  PDEVICE_OBJECT pdo = impl_->enumerator.pdo(address, UuidOf(role));
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = STATUS_SUCCESS;
  on_platform([&] { status = platform::pnp::stop(pdo); }, "pnp stop");
  return status;
}

int32_t World::restart(uint64_t address, Role role) {
  PDEVICE_OBJECT pdo = impl_->enumerator.pdo(address, UuidOf(role));
  if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = STATUS_SUCCESS;
  on_platform([&] { status = platform::pnp::start(pdo); }, "pnp start");
  return status;
}

bool World::has_node(uint64_t address, Role role) const {
  return impl_->enumerator.pdo(address, UuidOf(role)) != nullptr;
}

bool World::sleep() {
  bool slept = false;
  on_platform([&] { slept = platform::pnp::sleep(PowerSystemSleeping3); }, "power sleep");
  return slept;
}

void World::resume() {
  on_platform([] { platform::pnp::resume(); }, "power resume");
}

bool World::driver_loaded() const { return platform::pnp::driver_loaded(kDriverService); }

int World::driver_loads() const { return platform::pnp::load_count(kDriverService); }

int World::driver_unloads() const { return platform::pnp::unload_count(kDriverService); }

// Null in a world made without the service, as the radio is plugged in just for that case.
UsbRadio* World::usb_radio() { return impl_->usb_radio.get(); }

bool World::arm_service_crash(const std::string& point, std::string* error) {
  return service_pc::ArmCrash(point, error);
}

std::vector<World::ServiceCrash> World::service_crashes() const { return service_pc::Crashes(); }

bool World::install_service() { return service_pc::Install(); }

bool World::start_service() { return service_pc::Start(); }

void World::stop_service() { service_pc::Stop(); }

void World::uninstall_service() { service_pc::Uninstall(); }

bool World::boot_services() { return service_pc::Boot(); }

uint32_t World::service_state() const { return service_pc::State(); }

unsigned World::service_starts() const { return service_pc::Starts(); }

std::vector<uint32_t> World::service_states() const { return service_pc::States(); }

uint32_t World::control_service(uint32_t code, bool administrator) { return service_pc::Control(code, administrator); }

// The start function runs before this returns and is not kept, so it may refer to the caller's
// locals. The stop function is kept until the destructor, so whatever it captures must live that
// long. Either may be empty.
void World::add_component(std::string name, std::function<void()> start, std::function<void()> stop) {
  if (start) start();
  impl_->components.push_back({std::move(name), std::move(stop)});
}

// A caller already on a platform thread runs fn directly instead of handing it over and waiting.
// Callers pass lambdas that refer to their locals and read the results afterwards, so fn must have
// finished when this returns.
void World::on_platform(const std::function<void()>& fn, const char* name) {
  if (platform::detail::on_platform_thread()) {
    fn();
  } else {
    platform::call_on_platform_thread(fn, name);
  }
}

struct KernelAccess {
  static World::Impl& Of(const World& world) { return *world.impl_; }
};

PDEVICE_OBJECT NodePdo(const World& world, uint64_t address, Role role) {
  return KernelAccess::Of(world).enumerator.pdo(address, UuidOf(role));
}

// The device attached above the bus's PDO. If the PDO is itself the top of the stack, no driver
// has attached, and the result is null just as for a missing node.
PDEVICE_OBJECT NodeDevice(const World& world, uint64_t address, Role role) {
  PDEVICE_OBJECT pdo = NodePdo(world, address, role);
  PDEVICE_OBJECT top = pdo ? platform::pnp::top_of_stack(pdo) : nullptr;
  return top == pdo ? nullptr : top;
}

platform::bth::Enumerator& Enumerator(World& world) { return KernelAccess::Of(world).enumerator; }

// The null check matters because a bare PDO has no A2DP device context to read.
A2dpContext* NodeRoleContext(const World& world, uint64_t address, Role role) {
  PDEVICE_OBJECT device = NodeDevice(world, address, role);
  return device ? A2dpGetDeviceContext(device)->A2dpContext : nullptr;
}

// The sink role is tried first, and the first role with a context decides, even if its Signalling
// is null.
AvdtpContext* NodeSignalling(const World& world, uint64_t address) {
  for (Role role : {Role::kSink, Role::kSource}) {
    if (A2dpContext* a = NodeRoleContext(world, address, role)) return a->Signalling;
  }
  return nullptr;
}

}  // namespace sim::world
