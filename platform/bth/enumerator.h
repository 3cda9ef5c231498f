// The Bluetooth enumerator: when a remote device becomes known to the PC's
// stack it reports one device node per A2DP service the remote offers, with
// the hardware IDs and instance paths the OS's enumerator gives them; when
// the remote is unpaired or out of range its nodes are surprise-removed and
// removed. Calls run on a platform thread (PnP requests wait).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/bth/host_stack.h"

namespace platform::bth {

constexpr uint16_t kAudioSourceUuid = 0x110A;  // the remote plays to the PC
constexpr uint16_t kAudioSinkUuid = 0x110B;    // the PC plays to the remote

// BTHENUM\{0000110b-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a and the like.
std::u16string ServiceHardwareId(uint16_t uuid);
// The node's instance ID: BTHENUM\<service>_LOCALMFG&000a\7&<parent>&0&<ADDRESS>_C00000000.
std::u16string ServiceInstanceId(uint16_t uuid, BTH_ADDR address);

class Enumerator {
 public:
  // Nodes get the function driver of `service` (what the INF installs).
  Enumerator(HostStack& stack, std::u16string service);
  ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  struct Reported {
    uint16_t uuid;
    NTSTATUS status;  // of the node's driver load, AddDevice and start
  };
  // The remote's A2DP services get their nodes: Audio Source first, then
  // Audio Sink; a service that already has a node is left alone.
  std::vector<Reported> device_known(BTH_ADDR address, bool offers_audio_source, bool offers_audio_sink);
  // Unpaired or out of range: each node is surprise-removed, removed, and its PDO deleted.
  void device_gone(BTH_ADDR address);
  void all_gone();
  // One node of the remote goes (orderly, or surprise removal first); the
  // next device_known reports it again.
  void node_gone(BTH_ADDR address, uint16_t uuid, bool surprise);

  PDEVICE_OBJECT pdo(BTH_ADDR address, uint16_t uuid) const;
  // A knob: the hardware IDs the next report of that service gives, in place
  // of the enumerator's own.
  void set_hardware_ids(BTH_ADDR address, uint16_t uuid, std::vector<std::u16string> ids);
  std::vector<BTH_ADDR> remotes() const;

 private:
  struct Node {
    BTH_ADDR address;
    uint16_t uuid;
    PDEVICE_OBJECT pdo;
  };
  HostStack& stack_;
  std::u16string service_;
  std::vector<Node> nodes_;
  std::map<std::pair<BTH_ADDR, uint16_t>, std::vector<std::u16string>> hardware_ids_;
};

}  // namespace platform::bth
