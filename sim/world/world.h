// The virtual PC and its surroundings as one composition: the platform
// clock, the registry with the driver's settings, the PnP manager with the
// driver registered as the OS would load it, the PC's Bluetooth host stack
// and enumerator, the radio with its capture, the audio service when the
// PC has it, and the remotes in range.
// Tools, tests, fuzz targets and benchmarks build their world here and tear
// it down in order. Plain C++ types only: user-mode (facade) code includes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::win32::wave {
class Output;
}  // namespace platform::win32::wave

namespace sim {
class RemoteDevice;
class UsbRadio;
class VirtualRadio;
}  // namespace sim

namespace sim::world {

// A2dpRole: which end the PC plays on a remote's node.
enum class Role : uint8_t { kSource = 0, kSink = 1 };

// The audio service on the PC: its package's files and the outside helper
// library on the disk, the PC's USB radio, and "CvnBtAudioServ install" run
// once as an administrator when the world is built (which starts it, as the
// package's setup does).
struct ServiceOptions {
  bool present = false;
  // False leaves the install to install_service().
  bool install_at_start = true;
  // LowerFilters of the USB radio's node; nullopt leaves the value out.
  std::optional<std::vector<std::u16string>> radio_filters = std::vector<std::u16string>{u"CvnBtFilter"};
  bool helper_library = true;  // VavOrureVo on the disk, both ordinals
  // The PC's wave output devices, the default first; nullopt: a pair of
  // virtual speakers that record nothing; empty: no wave output at all.
  std::optional<std::vector<std::shared_ptr<platform::win32::wave::Output>>> wave_devices;
  // The host folder the PC's drives are mapped under (with the OS's own
  // folders made on it); empty: a fresh temporary folder, removed with the world.
  std::string disk_root;
};

struct Options {
  bool realtime = false;
  // Driver settings (REG_DWORD under the service key), written before the driver loads.
  std::vector<std::pair<std::string, uint32_t>> settings;
  std::string capture;  // HCI capture to write (btsnoop), empty for none
  int64_t air_delay_ns = 0;
};

class World {
 public:
  explicit World(Options options = {}, ServiceOptions service = {});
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

  // The PC's stack learns a remote in range (pairing): it asks the remote's
  // SDP server which A2DP services it offers, then the enumerator makes one
  // node per service found, Audio Source first, and the driver is loaded
  // and started on each. The NTSTATUS of each node's start, in that order
  // (none when the remote offers no A2DP service).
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

  // The audio service (ServiceOptions). The PC's USB radio, or null when
  // the service is not installed.
  sim::UsbRadio* usb_radio();
  // The host folder of the PC's drives (drive C: is its folder C); empty
  // without the service.
  const std::string& pc_disk() const;
  // Runs "CvnBtAudioServ install" as an administrator (the package's files
  // are put on the disk first) and runs time until the service settles;
  // true once it runs with its four records registered.
  bool install_service();
  // StartServiceW from an administrator's program; true as install_service.
  bool start_service();
  // "CvnBtAudioServ uninstall" as an administrator: stopped and deleted.
  void uninstall_service();
  // The service manager's STOP as an administrator; runs time until the
  // service's process has ended.
  void stop_service();
  // The PC boots: the service manager starts its auto-start services; true
  // once the service runs with its four records registered.
  bool boot_services();
  // SERVICE_RUNNING and the like; 0 when the service is not installed.
  uint32_t service_state() const;
  // How many processes the service manager started for the service.
  unsigned service_starts() const;
  // Every state the service reported, in order.
  std::vector<uint32_t> service_states() const;
  // A control sent through the service manager by an administrator's
  // program, or by a logged-on user's (as the library sends its codes);
  // 0 or the Win32 error.
  uint32_t control_service(uint32_t code, bool administrator);
  // Arms a crash of the service at the entry of FUNCTION[:MODULE] (the
  // module is the service's program unless named): the next time the
  // service's process runs that function it takes an access violation
  // there. False with *error for a function the program's code lacks.
  bool arm_service_crash(const std::string& point, std::string* error);
  // The crashes of the service's processes so far, with the dump each left.
  struct ServiceCrash {
    std::string module, function;
    uint32_t process_id = 0, thread_id = 0, code = 0;
    std::string dump;  // the dump's path on the PC (UTF-8); empty when none was left
    uint64_t dump_size = 0;
  };
  std::vector<ServiceCrash> service_crashes() const;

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
