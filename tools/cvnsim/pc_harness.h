// The PC side until the driver core exists: the enumerator's device nodes
// for a remote's A2DP services, the driver's role devices above them, and
// their start as device start does it (device information, friendly name,
// role context). Connect queues the connect work item as A2dpConnect does.
#pragma once

#include <map>
#include <vector>

#include "driver/core/a2dp_device.h"
#include "platform/kernel/io.h"
#include "sim/radio/virtual_radio.h"

struct A2dpContext;
struct AvdtpContext;

namespace cvnsim {

class PcHarness {
 public:
  explicit PcHarness(sim::VirtualRadio& radio);
  ~PcHarness();
  PcHarness(const PcHarness&) = delete;
  PcHarness& operator=(const PcHarness&) = delete;

  // Creates and starts a role device per A2DP service the remote offers
  // (sink role first); the first failing start's status.
  NTSTATUS start(BTH_ADDR remote);
  // Removes the remote's role devices, as removal does.
  void remove(BTH_ADDR remote);
  // Removes one role device of the remote; the other stays.
  void remove(BTH_ADDR remote, UCHAR role);
  void remove_all();

  // The role device, or null.
  PDEVICE_OBJECT device(BTH_ADDR remote, UCHAR role) const;
  A2dpContext* role_context(BTH_ADDR remote, UCHAR role) const;
  AvdtpContext* signalling(BTH_ADDR remote) const;
  // A2dpState of the role context; 0 without one.
  ULONG state(BTH_ADDR remote, UCHAR role) const;
  // -1 without role or AVDTP context or work-item thread, 1 when already
  // past idle, 2 when the connect work item was queued.
  int connect(BTH_ADDR remote, UCHAR role);

 private:
  struct Node {
    BTH_ADDR remote;
    UCHAR role;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT fdo;
  };
  NTSTATUS start_node(Node& node);
  void remove_node(Node& node);
  const Node* find(BTH_ADDR remote, UCHAR role) const;

  sim::VirtualRadio& radio_;
  DRIVER_OBJECT driver_{};
  std::vector<Node> nodes_;
  unsigned instance_ = 0;
};

}  // namespace cvnsim
