/*
 * Plays the part of the PnP manager for a remote: it creates a pair of device objects per audio
 * role, starts the role's driver code on them and takes them down again. The nodes_ list owns
 * these pairs, and the lookups and connect work through it. The AVDTP work queue is set up before
 * the first node and released when the last one goes. Starting and removing a role run on a
 * platform thread, while creating and deleting the device objects stays on the caller's.
 */
#include "tools/cvnsim/pc_harness.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/a2dp/a2dp_context.h"
#include "driver/a2dp/a2dp_init.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/transport/bth_devinfo.h"
#include "driver/transport/cvn_workitem.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "sim/radio/remote_device.h"

namespace cvnsim {

namespace {

// Allocation and free of the remove lock have to use the same tag.
constexpr ULONG kRemoveLockTag = PoolTag("TBVC");

// The service identifier is the remote's, not the PC's: a PC sink sits on the remote's audio
// source service, 110a, and a PC source on its audio sink, 110b. The instance number keeps the
// keys of different nodes apart.
std::u16string InstanceKey(UCHAR role, BTH_ADDR remote, unsigned instance) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\BTHENUM\\{0000%s-0000-1000-8000-"
                "00805f9b34fb}_LOCALMFG&0000\\7&%x&0&%012llX_C00000000",
                role == A2DP_ROLE_SINK ? "110a" : "110b", instance, static_cast<unsigned long long>(remote));
  std::u16string key;
  for (const char* p = text; *p; ++p) key.push_back(static_cast<char16_t>(*p));
  return key;
}

// Fails the request itself rather than handing it to a lower device. The constant is returned
// because the IRP may no longer be touched once it is completed.
NTSTATUS PassThrough(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

PcHarness::PcHarness(sim::VirtualRadio& radio) : radio_(radio) {
  for (auto& f : driver_.MajorFunction) f = PassThrough;
}

PcHarness::~PcHarness() { remove_all(); }

NTSTATUS PcHarness::start(BTH_ADDR remote) {
  sim::RemoteDevice* device = radio_.find(remote);
  if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = AvdtpQueueCheckAndInit();
  if (!NT_SUCCESS(status)) return status;
  std::vector<UCHAR> roles;
  // The roles are mirrored: a remote that offers a source needs a sink on the PC, and the other
  // way round.
  if (device->identity().offers_audio_source) roles.push_back(A2DP_ROLE_SINK);
  if (device->identity().offers_audio_sink) roles.push_back(A2DP_ROLE_SOURCE);
  NTSTATUS result = STATUS_SUCCESS;
  for (UCHAR role : roles) {
    // Existing nodes are left alone, so a repeated start adds only the missing roles.
    if (find(remote, role)) continue;
    Node node{remote, role, radio_.stack().create_pdo(remote), nullptr};
    platform::io::set_instance_key(node.pdo, InstanceKey(role, remote, ++instance_));
    status = IoCreateDevice(&driver_, A2DP_DEVICE_EXTENSION_SIZE, nullptr, 0, 0, FALSE, &node.fdo);
    if (!NT_SUCCESS(status)) {
      // The node is not in the list yet, so nothing else would delete this PDO.
      radio_.stack().delete_pdo(node.pdo);
      return status;
    }
    IoAttachDeviceToDeviceStack(node.fdo, node.pdo);
    // Listed before it is started, so a node whose start fails is still found and cleaned up by
    // the remove functions.
    nodes_.push_back(node);
    // Start runs on a platform thread, as the PnP manager's requests do.
    platform::call_on_platform_thread([&] { status = start_node(nodes_.back()); }, "pnp start");
    // A failed start does not stop the other role; the first failure is what the caller gets.
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

NTSTATUS PcHarness::start_node(Node& node) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(node.fdo);
  // Zeroing makes every pointer in the context null, which remove_node and role_context rely on
  // after a start that ended early.
  std::memset(static_cast<void*>(dev), 0, sizeof(A2dpDeviceContext));
  dev->Fdo = node.fdo;
  dev->Pdo = node.pdo;
  dev->DeviceState = DeviceAdded;
  dev->A2dpRole = node.role;
  dev->RemoveLock = static_cast<PIO_REMOVE_LOCK>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(IO_REMOVE_LOCK),
                                                                     kRemoveLockTag));
  if (dev->RemoveLock == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoInitializeRemoveLockEx(dev->RemoveLock, kRemoveLockTag, 1, 100, sizeof(IO_REMOVE_LOCK));
  dev->DeviceState = DeviceStarted;
  if (!NT_SUCCESS(BthGetDeviceInfo(node.pdo, &dev->DeviceInfo))) return STATUS_UNSUCCESSFUL;
  if (node.role == A2DP_ROLE_SINK) {
    const NTSTATUS status = A2dpSinkInit(node.fdo);
    if (NT_SUCCESS(status)) BthSetFriendlyName(node.pdo, dev->DeviceInfo.name, BTH_SUFFIX_A2DP_SINK);
    return status;
  }
  // Unlike the sink, the source gets its friendly name before its initialisation, so the name is
  // there even if that fails.
  BthSetFriendlyName(node.pdo, dev->DeviceInfo.name, BTH_SUFFIX_STEREO);
  return A2dpInit(node.fdo);
}

void PcHarness::remove_node(Node& node) {
  platform::call_on_platform_thread(
      [&] {
        A2dpDeviceContext* dev = A2dpGetDeviceContext(node.fdo);
        dev->DeviceState = DeviceRemoved;
        A2dpContextDestroy(node.fdo);
        BthDeleteFriendlyName(node.pdo);
        // Null when start_node could not allocate the lock. It is freed only after the role
        // context is destroyed.
        if (dev->RemoveLock) ExFreePoolWithTag(dev->RemoveLock, kRemoveLockTag);
        dev->RemoveLock = nullptr;
      },
      "pnp remove");
  // Taken apart from the top: the role device is detached and deleted before the PDO beneath it.
  IoDetachDevice(node.pdo);
  IoDeleteDevice(node.fdo);
  radio_.stack().delete_pdo(node.pdo);
}

void PcHarness::remove(BTH_ADDR remote) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->remote == remote) {
      remove_node(*it);
      // erase returns the following element, so the iterator is not advanced here.
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  if (nodes_.empty()) AvdtpQueueRelease();
}

void PcHarness::remove(BTH_ADDR remote, UCHAR role) {
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->remote == remote && it->role == role) {
      remove_node(*it);
      nodes_.erase(it);
      // A remote has at most one node per role, and the iterator is invalid after the erase.
      break;
    }
  }
  if (nodes_.empty()) AvdtpQueueRelease();
}

// Each pass removes every node of the first node's remote, so the list shrinks until it is empty.
void PcHarness::remove_all() {
  while (!nodes_.empty()) remove(nodes_.front().remote);
}

const PcHarness::Node* PcHarness::find(BTH_ADDR remote, UCHAR role) const {
  for (const Node& n : nodes_) {
    // Points into the vector, so it is valid only until a node is added or removed.
    if (n.remote == remote && n.role == role) return &n;
  }
  return nullptr;
}

PDEVICE_OBJECT PcHarness::device(BTH_ADDR remote, UCHAR role) const {
  const Node* n = find(remote, role);
  return n ? n->fdo : nullptr;
}

A2dpContext* PcHarness::role_context(BTH_ADDR remote, UCHAR role) const {
  PDEVICE_OBJECT d = device(remote, role);
  return d ? A2dpGetDeviceContext(d)->A2dpContext : nullptr;
}

AvdtpContext* PcHarness::signalling(BTH_ADDR remote) const {
  for (UCHAR role : {A2DP_ROLE_SINK, A2DP_ROLE_SOURCE}) {
    if (A2dpContext* a = role_context(remote, role)) return a->Signalling;
  }
  return nullptr;
}

ULONG PcHarness::state(BTH_ADDR remote, UCHAR role) const {
  A2dpContext* a = role_context(remote, role);
  return a ? a->State.load() : 0;
}

int PcHarness::connect(BTH_ADDR remote, UCHAR role) {
  PDEVICE_OBJECT d = device(remote, role);
  if (d == nullptr) return -1;
  A2dpDeviceContext* dev = A2dpGetDeviceContext(d);
  A2dpContext* a = dev->A2dpContext;
  if (a == nullptr || a->Signalling == nullptr) return -1;
  // States 0 to 2 still queue the work item; higher ones report 1 and queue nothing.
  if (a->State.load() > 2) return 1;
  // 2 means queued only; the outcome of the connect has to be read later through state().
  return NT_SUCCESS(AvdtpQueueWork(a->Signalling, AvdtpConnectWorker, d, a->Signalling, FALSE)) ? 2 : -1;
}

}  // namespace cvnsim
