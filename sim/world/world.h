// The virtual PC and its surroundings as one composition: the platform
// clock, the registry with the driver's settings, the PnP manager with the
// driver registered as the OS would load it, the PC's Bluetooth host stack
// and enumerator, the radio with its capture, and the remotes in range.
// Tools, tests, fuzz targets and benchmarks build their world here and tear
// it down in order. Plain C++ types only: user-mode (facade) code includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {
class RemoteDevice;
class VirtualRadio;
}  // namespace sim

namespace sim::world {

// A2dpRole: which end the PC plays on a remote's node.
enum class Role : uint8_t { kSource = 0, kSink = 1 };

struct Options {
  bool realtime = false;
  // Driver settings (REG_DWORD under the service key), written before the driver loads.
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::string capture;  // HCI capture to write (btsnoop), empty for none
  int64_t air_delay_ns = 0;
};

class World {
 public:
  explicit World(Options options = {});
  // Stops the components (last added first), removes every device node
  // (the driver unloads), takes the remotes off the radio, closes the
  // capture and forgets the machine.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // False, with the reason, when the world could not be built.
  bool ok() const;
  const std::string& error() const;

  sim::VirtualRadio& radio();

  // A remote in range of the PC's radio; not owned, it must outlive its registration.
  void add_remote(sim::RemoteDevice* remote);
  // Unpairs it first when it is paired.
  void remove_remote(sim::RemoteDevice* remote);

  // The PC's stack learns a remote in range (pairing): one node per A2DP
  // service it offers, Audio Source first, and the driver loaded and started
  // on each. The NTSTATUS of each node's start, in that order.
  std::vector<int32_t> pair(uint64_t address);
  // Unpaired or out of range: each node is surprise-removed, then removed.
  void unpair(uint64_t address);

  // PnP requests to one node.
  void surprise_remove(uint64_t address, Role role);
  void remove(uint64_t address, Role role);
  int32_t stop(uint64_t address, Role role);
  int32_t restart(uint64_t address, Role role);
  bool has_node(uint64_t address, Role role) const;
  // Sleep to S3 (false when a device refused it) and resume to S0.
  bool sleep();
  void resume();

  bool driver_loaded() const;
  int driver_loads() const;
  int driver_unloads() const;

  // Parts that run on the PC after it boots (the audio service), stopped
  // before its devices go, last added first. start runs at once.
  void add_component(std::string name, std::function<void()> start, std::function<void()> stop);

  // Runs fn on a platform thread while virtual time runs; fn may wait in
  // platform waits. Called from a platform thread, it runs fn there.
  static void on_platform(const std::function<void()>& fn, const char* name);

 private:
  friend struct KernelAccess;  // world_pc.h
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service name the driver is installed under.
inline constexpr char16_t kDriverService[] = u"CvnA2dp";

}  // namespace sim::world
