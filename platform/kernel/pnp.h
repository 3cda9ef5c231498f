// The PnP manager: device nodes reported by bus drivers, the function
// driver loaded for them (DriverEntry with its service key, AddDevice, the
// start request), the requests that stop and remove them in the order the
// OS sends them, system sleep and resume with the device power requests that
// follow, and the driver's unload after its last device leaves. One PnP or
// power operation runs at a time; every call is made on a platform thread.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/io.h"

namespace platform::pnp {

// What a bus driver reports for a child: its PDO, the node's instance ID
// (ENUMERATOR\DEVICE\INSTANCE), hardware IDs (most specific first), the
// service of the function driver the OS installs on it and the setup class
// of that installation. The PnP manager keeps the node in the OS's table of
// device nodes (platform/kernel/device_nodes.h) while it exists: present,
// with the problem of the step that failed (CM_PROB_FAILED_INSTALL without a
// driver, CM_PROB_FAILED_ADD, CM_PROB_FAILED_START), 0 once started.
struct NodeParams {
  PDEVICE_OBJECT pdo = nullptr;
  std::u16string instance_id;
  std::vector<std::u16string> hardware_ids;
  std::u16string description;
  std::u16string service;
  GUID setup_class{};
};

// Problems of a node as user mode's Config Manager reads them.
constexpr ULONG kProblemFailedStart = 10;    // CM_PROB_FAILED_START
constexpr ULONG kProblemFailedInstall = 28;  // CM_PROB_FAILED_INSTALL
constexpr ULONG kProblemFailedAdd = 31;      // CM_PROB_FAILED_ADD

enum class NodeState {
  kNoDriver,        // AddDevice or start failed, or no driver is registered for the service
  kStarted,
  kStopped,
  kSurpriseRemoved,
  kRemoved,
};

// A driver the OS can load for a service: what the service key and the
// driver's image give it.
void register_driver(const std::u16string& service, PDRIVER_INITIALIZE entry);

// The node appears: the driver is loaded when it is not yet, AddDevice and
// IRP_MN_START_DEVICE follow. The status of the step that failed, or success.
NTSTATUS add_node(const NodeParams& node);
// Stop for a rebalance: IRP_MN_QUERY_STOP_DEVICE, then IRP_MN_STOP_DEVICE.
NTSTATUS stop(PDEVICE_OBJECT pdo);
// Start again after a stop.
NTSTATUS start(PDEVICE_OBJECT pdo);
// Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE.
void remove(PDEVICE_OBJECT pdo);
// The device is gone (unplugged, out of range): IRP_MN_SURPRISE_REMOVAL,
// then IRP_MN_REMOVE_DEVICE. The node's interfaces go with it.
void surprise_remove(PDEVICE_OBJECT pdo);

// System sleep: IRP_MN_QUERY_POWER for the state to every started node,
// then IRP_MN_SET_POWER; false (and no set) when a node refuses the query.
bool sleep(SYSTEM_POWER_STATE state);
// Back to S0: IRP_MN_SET_POWER for the working state to every started node.
void resume();

NodeState state(PDEVICE_OBJECT pdo);
// The top of the node's device stack, or null.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT pdo);
bool driver_loaded(const std::u16string& service);
// How often the service's driver was loaded and unloaded since reset.
int load_count(const std::u16string& service);
int unload_count(const std::u16string& service);

// Forgets every node and driver (a new machine); no node may have a driver.
void reset();

inline const std::u16string kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
inline const std::u16string kEnumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";

}  // namespace platform::pnp
