/*
 * Takes device nodes through add, stop, start, removal and system power changes by sending
 * requests to the top of the stack on each node's PDO and waiting for the answers. An operation
 * that sends requests first claims the operation event through Operation, then finds its Node, and
 * each request goes through Send. The data mutex guards only the tables and is released before
 * driver code runs, so a driver can query this module from inside a callback. Drivers are loaded
 * by the first node that needs them and unloaded once their driver object has no device left.
 */
#include "platform/kernel/pnp.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace platform::pnp {

namespace {

// Lives by value in a std::map, whose elements do not move, so Node::driver and the string buffers
// that the driver object points to stay valid until reset() clears the map. The entry outlives an
// unload, which is why the counters keep adding up over several loads.
struct Driver {
  PDRIVER_INITIALIZE entry = nullptr;
  std::unique_ptr<DRIVER_OBJECT> object;
  DRIVER_EXTENSION extension{};
  std::u16string registry_path;
  std::u16string name;
  bool loaded = false;
  int loads = 0;
  int unloads = 0;
};

// Held through unique_ptr so that pointers from Find and Started survive growth of the vector.
struct Node {
  NodeParams params;
  NodeState state = NodeState::kNoDriver;
  // Set before AddDevice runs and cleared again when AddDevice or a start fails.
  Driver* driver = nullptr;
};

struct Manager {
  std::mutex data;  // the tables below; never held across a request
  std::map<std::u16string, Driver> drivers;
  std::vector<std::unique_ptr<Node>> nodes;
  KEVENT operation;  // synchronization: one PnP or power operation at a time
  // The event begins signaled so that the first operation gets through; a synchronization event
  // resets itself when it releases a waiter, which makes it work as a lock.
  Manager() { KeInitializeEvent(&operation, SynchronizationEvent, TRUE); }
};

Manager& M() {
  static Manager* m = new Manager;
  return *m;
}

// One operation at a time, on a platform thread (drivers wait in it).
class Operation {
 public:
  // Not recursive: an operation begun from driver code inside another operation would wait for
  // itself.
  explicit Operation(const char* what) {
    if (!platform::detail::on_platform_thread()) {
      std::fprintf(stderr, "pnp: %s called outside a platform thread\n", what);
      std::abort();
    }
    KeWaitForSingleObject(&M().operation, Executive, KernelMode, FALSE, nullptr);
  }
  ~Operation() { KeSetEvent(&M().operation, IO_NO_INCREMENT, FALSE); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
};

// Fills every dispatch slot that the driver leaves alone. The status is returned as a constant
// because the IRP may be gone once it has been completed.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The event, the status block and whatever fill points to live on the callers' frames, so this
// must not return before the request is complete; the wait therefore has no timeout.
template <typename Fill>
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, Fill fill) {
  // Looked up for each request, since the stack changes as drivers attach and detach. The top
  // device's StackSize covers every device below it.
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  // The OS's own requests come from its reserves.
  PIRP irp = platform::io::allocate_reserved_irp(top->StackSize);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
  irp->UserIosb = &iosb;
  irp->UserEvent = &done;
  // Completion frees the IRP, so it is not touched after IoCallDriver and the result is read from
  // iosb.
  irp->FreeOnCompletion = TRUE;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // a request nobody handles stays "not supported"
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  fill(next);
  // The wait is skipped only when the call returned something other than pending and the event is
  // already set. Completion that came before a pending return is harmless, because a notification
  // event stays signaled.
  if (IoCallDriver(top, irp) == STATUS_PENDING || KeReadStateEvent(&done) == 0) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return iosb.Status;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  return Send(pdo, IRP_MJ_PNP, minor, [](PIO_STACK_LOCATION) {});
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
  return Send(pdo, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION s) {
    s->Parameters.Power.Type = SystemPowerState;
    s->Parameters.Power.State.SystemState = state;
    s->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
  });
}

// What a start request carries: the node's resources (none for a Bluetooth
// service node).
struct EmptyResourceList {
  ULONG Count = 0;
};

// Must run within an Operation and without the data mutex, as the entry routine is driver code. A
// failure leaves loaded false and the count unchanged, so the next node for this service tries
// again with a new driver object.
NTSTATUS Load(const std::u16string& service, Driver& d) {
  d.object = std::make_unique<DRIVER_OBJECT>();
  DRIVER_OBJECT& o = *d.object;
  // The extension is reused between loads; without the reset an AddDevice pointer from the
  // previous load would survive.
  d.extension = DRIVER_EXTENSION{};
  d.extension.DriverObject = &o;
  o.DriverExtension = &d.extension;
  // Filled before the entry routine runs, which then overwrites the slots it handles.
  for (auto& f : o.MajorFunction) f = InvalidRequest;
  d.registry_path = kServicesKey + service;
  d.name = u"\\Driver\\" + service;
  RtlInitUnicodeString(&o.DriverName, d.name.c_str());
  // Points into the tail of registry_path: for service "Foo" it skips the kServicesKey prefix and
  // reads "Foo" from the same buffer.
  RtlInitUnicodeString(&d.extension.ServiceKeyName, d.registry_path.c_str() + kServicesKey.size());
  o.DriverInit = d.entry;
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, d.registry_path.c_str());
  const NTSTATUS status = d.entry(&o, &path);
  if (!NT_SUCCESS(status)) return status;
  d.loaded = true;
  ++d.loads;
  return STATUS_SUCCESS;
}

// A driver whose last device has gone is unloaded, as on the OS.
void UnloadIfIdle(Driver* d) {
  // DeviceObject heads the driver's device list, so null means that no device is left. A null
  // driver comes from nodes that never got one.
  if (d == nullptr || !d->loaded || d->object->DeviceObject != nullptr) return;
  if (d->object->DriverUnload) d->object->DriverUnload(d->object.get());
  d->loaded = false;
  ++d->unloads;
}

// The pointer outlives the lock and is good only until Forget or reset erases the node; operations
// exclude one another through Operation.
Node* Find(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> guard(M().data);
  for (auto& n : M().nodes) {
    if (n->params.pdo == pdo) return n.get();
  }
  return nullptr;
}

// The node as the OS's table of device nodes shows it.
void Publish(const Node* node, ULONG problem) {
  platform::devnode::NodeState state;
  state.present = true;
  state.problem = problem;
  state.setup_class = node->params.setup_class;
  state.hardware_ids = node->params.hardware_ids;
  state.description = node->params.description;
  platform::devnode::set(node->params.instance_id, state);
}

// The outside tables are cleared first because erasing the node destroys the instance ID they are
// keyed by. The driver pointer is copied for the same reason, and the unload runs after the mutex
// is released.
void Forget(Node* node) {
  platform::devnode::remove(node->params.instance_id);
  platform::devif::remove_device(node->params.instance_id);
  platform::io::forget_node_info(node->params.pdo);
  platform::io::forget_instance_key(node->params.pdo);
  Driver* driver = node->driver;
  {
    std::lock_guard<std::mutex> guard(M().data);
    std::erase_if(M().nodes, [&](const std::unique_ptr<Node>& n) { return n.get() == node; });
  }
  UnloadIfIdle(driver);
}

// Judged by state and not by the driver pointer, which is already set while AddDevice and the
// first start are still running.
bool HasDriver(const Node* node) {
  return node->state == NodeState::kStarted || node->state == NodeState::kStopped ||
         node->state == NodeState::kSurpriseRemoved;
}

// A snapshot in the order the nodes were added, so that the caller can send requests without
// holding the data mutex.
std::vector<Node*> Started() {
  std::lock_guard<std::mutex> guard(M().data);
  std::vector<Node*> out;
  for (auto& n : M().nodes) {
    if (n->state == NodeState::kStarted) out.push_back(n.get());
  }
  return out;
}

}  // namespace

void register_driver(const std::u16string& service, PDRIVER_INITIALIZE entry) {
  std::lock_guard<std::mutex> guard(M().data);
  // Registering again replaces only the entry routine: a loaded driver runs on, and the new
  // routine is used at its next load. Nodes that failed earlier are not retried.
  M().drivers[service].entry = entry;
}

NTSTATUS add_node(const NodeParams& params) {
  Operation op("add_node");
  auto owned = std::make_unique<Node>();
  Node* node = owned.get();
  node->params = params;
  Driver* driver = nullptr;
  {
    std::lock_guard<std::mutex> guard(M().data);
    // The node is listed before any step can fail and stays listed afterwards, so remove() is
    // still needed after an error.
    M().nodes.push_back(std::move(owned));
    auto it = M().drivers.find(params.service);
    if (it != M().drivers.end()) driver = &it->second;
  }
  // In place before any driver code runs, so that AddDevice can already ask for them.
  platform::io::set_node_info(params.pdo, {params.instance_id, params.hardware_ids, params.description});
  platform::io::set_instance_key(params.pdo, kEnumKey + params.instance_id);
  if (driver == nullptr) {
    Publish(node, kProblemFailedInstall);
    return STATUS_NOT_FOUND;
  }
  // A second node of the same service skips the load and goes straight to AddDevice.
  if (!driver->loaded) {
    const NTSTATUS status = Load(params.service, *driver);
    if (!NT_SUCCESS(status)) {
      Publish(node, kProblemFailedAdd);
      return status;
    }
  }
  node->driver = driver;
  PDRIVER_ADD_DEVICE add = driver->extension.AddDevice;
  NTSTATUS status = add ? add(driver->object.get(), params.pdo) : STATUS_NOT_SUPPORTED;
  // An AddDevice that succeeds but attaches nothing leaves the PDO on top, with no function driver
  // to take the start request, so it counts as a failure.
  if (NT_SUCCESS(status) && IoGetAttachedDevice(params.pdo) == params.pdo) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    node->driver = nullptr;
    UnloadIfIdle(driver);
    Publish(node, kProblemFailedAdd);
    return status;
  }
  EmptyResourceList resources;
  status = Send(params.pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.StartDevice.AllocatedResources = &resources;
    s->Parameters.StartDevice.AllocatedResourcesTranslated = &resources;
  });
  if (!NT_SUCCESS(status)) {
    // A failed start is removed again: the node stays, without a driver.
    SendPnp(params.pdo, IRP_MN_REMOVE_DEVICE);
    // Forget does not run for a node that stays, so its interfaces are withdrawn here.
    platform::devif::remove_device(params.instance_id);
    node->driver = nullptr;
    // Comes after the remove request, in which the driver deletes its device; before that its
    // device list would not be empty.
    UnloadIfIdle(driver);
    Publish(node, kProblemFailedStart);
    return status;
  }
  node->state = NodeState::kStarted;
  Publish(node, 0);
  return STATUS_SUCCESS;
}

NTSTATUS stop(PDEVICE_OBJECT pdo) {
  Operation op("stop");
  Node* node = Find(pdo);
  if (node == nullptr || node->state != NodeState::kStarted) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
  // STATUS_NOT_SUPPORTED is what Send presets, so it means that nobody objected. Any other failure
  // is a refusal, and the cancel lets drivers that had agreed carry on.
  if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
    SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
    return status;
  }
  SendPnp(pdo, IRP_MN_STOP_DEVICE);
  // The driver stays attached, so start() needs no new AddDevice.
  node->state = NodeState::kStopped;
  return STATUS_SUCCESS;
}

NTSTATUS start(PDEVICE_OBJECT pdo) {
  Operation op("start");
  Node* node = Find(pdo);
  if (node == nullptr || node->state != NodeState::kStopped) return STATUS_INVALID_DEVICE_STATE;
  EmptyResourceList resources;
  const NTSTATUS status = Send(pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.StartDevice.AllocatedResources = &resources;
    s->Parameters.StartDevice.AllocatedResourcesTranslated = &resources;
  });
  if (NT_SUCCESS(status)) {
    node->state = NodeState::kStarted;
    return status;
  }
  // A failed restart ends like a failed first start: the node stays as kNoDriver, and a further
  // start() is turned down because it requires kStopped.
  SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  platform::devif::remove_device(node->params.instance_id);
  Driver* driver = node->driver;
  node->driver = nullptr;
  node->state = NodeState::kNoDriver;
  UnloadIfIdle(driver);
  Publish(node, kProblemFailedStart);
  return status;
}

namespace {

// "Locked" means that the caller holds an Operation. The data mutex must be free, since Forget
// takes it.
void RemoveLocked(Node* node) {
  PDEVICE_OBJECT pdo = node->params.pdo;
  if (HasDriver(node)) {
    // A device that is already gone cannot refuse, so the query is left out.
    if (node->state != NodeState::kSurpriseRemoved) {
      const NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
      if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
        SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        // After a refusal the node keeps its state and its place in the table.
        return;
      }
    }
    SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    node->state = NodeState::kRemoved;
  }
  Forget(node);
}

}  // namespace

void remove(PDEVICE_OBJECT pdo) {
  Operation op("remove");
  if (Node* node = Find(pdo)) RemoveLocked(node);
}

void surprise_remove(PDEVICE_OBJECT pdo) {
  Operation op("surprise_remove");
  Node* node = Find(pdo);
  if (node == nullptr) return;
  if (HasDriver(node) && node->state != NodeState::kSurpriseRemoved) {
    SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    // Set before RemoveLocked, which reads it to skip the query.
    node->state = NodeState::kSurpriseRemoved;
  }
  RemoveLocked(node);
}

bool sleep(SYSTEM_POWER_STATE state) {
  Operation op("sleep");
  std::vector<Node*> nodes = Started();
  size_t agreed = 0;
  for (; agreed < nodes.size(); ++agreed) {
    if (!NT_SUCCESS(SendSystemPower(nodes[agreed]->params.pdo, IRP_MN_QUERY_POWER, state))) break;
  }
  // With three nodes and a refusal from the third, agreed is 2 and only the first two are told.
  // With no started node, 0 equals 0 and sleep succeeds.
  if (agreed != nodes.size()) {
    // A refusal: those that agreed are told the machine stays in S0.
    for (size_t i = 0; i < agreed; ++i) SendSystemPower(nodes[i]->params.pdo, IRP_MN_SET_POWER, PowerSystemWorking);
    return false;
  }
  for (Node* n : nodes) SendSystemPower(n->params.pdo, IRP_MN_SET_POWER, state);
  return true;
}

void resume() {
  Operation op("resume");
  // The list is taken afresh, so it reflects starts and removals since sleep().
  for (Node* n : Started()) SendSystemPower(n->params.pdo, IRP_MN_SET_POWER, PowerSystemWorking);
}

// Takes no Operation, so it can be asked while one is running. A PDO that was never added reads
// the same as a removed one.
NodeState state(PDEVICE_OBJECT pdo) {
  Node* node = Find(pdo);
  return node ? node->state : NodeState::kRemoved;
}

PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT pdo) {
  Node* node = Find(pdo);
  return node ? IoGetAttachedDevice(pdo) : nullptr;
}

bool driver_loaded(const std::u16string& service) {
  std::lock_guard<std::mutex> guard(M().data);
  auto it = M().drivers.find(service);
  return it != M().drivers.end() && it->second.loaded;
}

int load_count(const std::u16string& service) {
  std::lock_guard<std::mutex> guard(M().data);
  auto it = M().drivers.find(service);
  return it == M().drivers.end() ? 0 : it->second.loads;
}

int unload_count(const std::u16string& service) {
  std::lock_guard<std::mutex> guard(M().data);
  auto it = M().drivers.find(service);
  return it == M().drivers.end() ? 0 : it->second.unloads;
}

void reset() {
  // Only the data mutex is taken, so no operation may be under way.
  std::lock_guard<std::mutex> guard(M().data);
  for (auto& n : M().nodes) {
    if (HasDriver(n.get())) {
      std::fprintf(stderr, "pnp: reset while a node still has its driver\n");
      std::abort();
    }
    platform::devnode::remove(n->params.instance_id);
    platform::io::forget_node_info(n->params.pdo);
    platform::io::forget_instance_key(n->params.pdo);
  }
  M().nodes.clear();
  for (auto& [service, d] : M().drivers) {
    // Catches a driver that outlived its nodes, for instance because it still owns a device object
    // that kept UnloadIfIdle from unloading it.
    if (d.loaded) {
      std::fprintf(stderr, "pnp: reset while a driver is loaded\n");
      std::abort();
    }
  }
  M().drivers.clear();
}

}  // namespace platform::pnp
