/*
 * Drives an audio adapter's device from creation to removal on behalf of its driver.
 * PcInitializeAdapterDriver routes the driver's requests to PcDispatchIrp, and PcAddAdapterDevice
 * creates and attaches a device whose extension begins with an AdapterExtension. AdapterOf finds
 * that state again for each dispatched request, and plug-and-play and power requests then go to
 * their own handlers. A start reaches the driver's callback only after the lower drivers have
 * started; stop and remove undo what was registered since. The power interface in the extension is
 * a counted reference shared by registration, power handling and teardown.
 */
#include "platform/portcls/portcls.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/kernel/status.h"
#include "platform/portcls/filters.h"

namespace {

constexpr ULONG kResourceListTag = PoolTag("PcRl");

constexpr uint64_t kAdapterMagic = 0x4449564544534C43ull;  // "CLSDEVID"

// The framework's part of an adapter device's extension.
struct AdapterExtension {
  // Checked together with Self by AdapterOf; Remove clears it, after which the device no longer
  // counts as an adapter.
  uint64_t Magic;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT Lower;
  PCPFNSTARTDEVICE StartDevice;
  ULONG MaxObjects;
  // Holds the reference that QueryInterface returned, or null while nothing is registered. Whoever
  // overwrites it must release it first.
  PADAPTERPOWERMANAGEMENT Power;
  DEVICE_POWER_STATE DevicePower;
};
// An adapter driver's own context starts 512 octets into the extension, so growing past that would
// overwrite it.
static_assert(sizeof(AdapterExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The framework's own devices are kernel-streaming devices and carry its
// mark at the start of the extension; another driver's extension is not read.
AdapterExtension* AdapterOf(PDEVICE_OBJECT device) {
  // The size test has to precede the read of Magic, since a smaller extension may end before the
  // fields compared below.
  if (device == nullptr || device->DeviceType != FILE_DEVICE_KS || device->DeviceExtension == nullptr ||
      device->ExtensionSize < sizeof(AdapterExtension)) {
    return nullptr;
  }
  auto* adapter = static_cast<AdapterExtension*>(device->DeviceExtension);
  return adapter->Magic == kAdapterMagic && adapter->Self == device ? adapter : nullptr;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, 0);
  // Returns the argument, not irp->IoStatus.Status: the IRP may already be freed once it is
  // completed.
  return status;
}

NTSTATUS PassDown(AdapterExtension* adapter, PIRP irp) {
  // The lower driver reuses this stack location, so no completion routine can be set here and the
  // IRP must not be touched after the call.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(adapter->Lower, irp);
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops completion at this level, which leaves the IRP with ForwardAndWait's caller; that caller
  // must complete it again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for it to come back to this location.
NTSTATUS ForwardAndWait(AdapterExtension* adapter, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
  // The event lives on this stack, so the function may not return before a pending IRP has
  // signalled it. Without STATUS_PENDING the completion routine has already run.
  if (IoCallDriver(adapter->Lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

// An empty resource list: Bluetooth service nodes have no hardware resources.
class ResourceList final : public IResourceList {
 public:
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IResourceList) {
      AddRef();
      *object = static_cast<IResourceList*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Later code uses this copy, because another holder may free the object as soon as the count
    // has dropped.
    const ULONG left = --refs_;
    if (left == 0) {
      // The object was built by placement new in pool memory, so it is destroyed by hand and freed
      // with its tag; delete would go to a different allocator.
      this->~ResourceList();
      ExFreePoolWithTag(this, kResourceListTag);
    }
    return left;
  }
  ULONG NumberOfEntries() override { return 0; }
  ULONG NumberOfEntriesOfType(UCHAR) override { return 0; }

 private:
  // Starts with the creator's reference, which Start gives up after the callback.
  std::atomic<ULONG> refs_{1};
};

NTSTATUS Start(PDEVICE_OBJECT device, AdapterExtension* adapter, PIRP irp) {
  // The lower drivers must have started before the adapter is used. If they fail, the callback is
  // skipped and their status completes the IRP.
  NTSTATUS status = ForwardAndWait(adapter, irp);
  if (NT_SUCCESS(status)) {
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ResourceList), kResourceListTag);
    if (memory == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      auto* resources = new (memory) ResourceList;
      status = adapter->StartDevice ? adapter->StartDevice(device, irp, resources) : STATUS_SUCCESS;
      // The callback only borrows the list; a driver that keeps it longer needs its own AddRef.
      resources->Release();
    }
  }
  return Complete(irp, status);
}

NTSTATUS Remove(PDEVICE_OBJECT device, AdapterExtension* adapter, PIRP irp) {
  // Comes first, while the extension still carries its mark and AdapterOf accepts the device.
  platform::portcls::detail::unregister_device(device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = PassDown(adapter, irp);
  if (adapter->Power) {
    adapter->Power->Release();
    adapter->Power = nullptr;
  }
  adapter->Magic = 0;
  // Detaching has to wait until the IRP has gone down through Lower, and deletion comes last
  // because the extension goes with the device. The status to return was saved beforehand.
  IoDetachDevice(adapter->Lower);
  IoDeleteDevice(device);
  return status;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, AdapterExtension* adapter, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return Start(device, adapter, irp);
    case IRP_MN_REMOVE_DEVICE:
      return Remove(device, adapter, irp);
    case IRP_MN_STOP_DEVICE:
      // A start registers the adapter for power management and its
      // subdevices again.
      platform::portcls::detail::unregister_device(device);
      if (adapter->Power) {
        adapter->Power->Release();
        // Power requests that arrive before the next start then find no interface instead of a
        // released one.
        adapter->Power = nullptr;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    default:
      // The status stays as it came: for a request not handled here, setting success would claim
      // that it was.
      return PassDown(adapter, irp);
  }
}

struct DevicePowerWait {
  KEVENT done;
  NTSTATUS status;
};

void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
  auto* wait = static_cast<DevicePowerWait*>(context);
  // Stored before the event is set, since the waiter may then return and its stack frame with this
  // structure disappears.
  wait->status = status->Status;
  KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

DEVICE_POWER_STATE DeviceStateFor(SYSTEM_POWER_STATE state) {
  // Any state other than working maps to D3; there are no intermediate device states.
  return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS Power(PDEVICE_OBJECT, AdapterExtension* adapter, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.Power;
  POWER_STATE device_state;
  // Both kinds of request are reduced to a device state, so the adapter is asked about D3 when the
  // system wants to sleep.
  device_state.DeviceState =
      p.Type == SystemPowerState ? DeviceStateFor(p.State.SystemState) : p.State.DeviceState;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_POWER:
      if (adapter->Power) {
        const NTSTATUS status = adapter->Power->QueryPowerChangeState(device_state);
        if (!NT_SUCCESS(status)) {
          // Announced before the IRP is completed or passed on; older power managers hold back the
          // next power IRP until then.
          PoStartNextPowerIrp(irp);
          return Complete(irp, status);
        }
      }
      break;
    case IRP_MN_SET_POWER:
      if (p.Type == SystemPowerState) {
        // As the device's power policy owner, the framework asks for the
        // device state that goes with the system state before passing it on.
        DevicePowerWait wait;
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        wait.status = STATUS_SUCCESS;
        // The new IRP enters the stack at its top and so comes back to this function as a device
        // request, taking the else branch. For a sleep request that sets D3 while the system IRP
        // waits here. Any result but STATUS_PENDING means no callback will come.
        if (PoRequestPowerIrp(adapter->Pdo, IRP_MN_SET_POWER, device_state, DevicePowerDone, &wait, nullptr) ==
            STATUS_PENDING) {
          KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        }
      } else {
        if (adapter->Power) adapter->Power->PowerChangeState(device_state);
        adapter->DevicePower = device_state.DeviceState;
      }
      break;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(adapter->Lower, irp);
}

// The framework keeps nothing per driver that its unload would release.
void PcDriverUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_ADD_DEVICE add_device) {
  if (driver == nullptr || driver->DriverExtension == nullptr) return STATUS_INVALID_PARAMETER;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = PcDriverUnload;
  // Nine entries are set and the others keep their values. A driver may replace one afterwards and
  // hand requests back by calling PcDispatchIrp.
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                      IRP_MJ_CLEANUP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_PNP}) {
    driver->MajorFunction[major] = PcDispatchIrp;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start_device,
                            ULONG max_objects, ULONG device_extension_size) {
  if (driver == nullptr || pdo == nullptr || start_device == nullptr) return STATUS_INVALID_PARAMETER;
  // Zero asks for the framework's part alone. A driver with 64 octets of its own passes 512 + 64 =
  // 576.
  if (device_extension_size == 0) device_extension_size = PORT_CLASS_DEVICE_EXTENSION_SIZE;
  if (device_extension_size < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, device_extension_size, nullptr, FILE_DEVICE_KS,
                                         FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // Filled in before attaching, so the device is recognised as soon as it is in the stack; Lower
  // is known only afterwards.
  auto* adapter = static_cast<AdapterExtension*>(fdo->DeviceExtension);
  *adapter = AdapterExtension{kAdapterMagic, fdo, pdo, nullptr, start_device, max_objects, nullptr, PowerDeviceD0};
  adapter->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Has power requests delivered at passive level, which the wait in Power depends on.
  fdo->Flags |= DO_POWER_PAGABLE;
  // Cleared last, once the device is ready; the I/O manager does not do this for devices created
  // in AddDevice.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  AdapterExtension* adapter = AdapterOf(device);
  if (adapter == nullptr) {
    // Not an adapter device: the driver's own device, whose opens and
    // closes the driver leaves to the framework.
    const bool file = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP;
    irp->IoStatus.Information = 0;
    return Complete(irp, file ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (major) {
    case IRP_MJ_PNP:
      return Pnp(device, adapter, irp);
    case IRP_MJ_POWER:
      return Power(device, adapter, irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return PassDown(adapter, irp);
    case IRP_MJ_CREATE:
      // Filters are reached through the framework's own filter objects.
      return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    default:
      // Reads, writes and device controls end here; they are refused, not passed down.
      irp->IoStatus.Information = 0;
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PDEVICE_OBJECT device) {
  AdapterExtension* adapter = AdapterOf(device);
  if (unknown == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID power = nullptr;
  const NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
  if (!NT_SUCCESS(status)) return status;
  // The new reference is already held, so registering the same object twice cannot destroy it. A
  // failed query above leaves the earlier registration in place.
  if (adapter->Power) adapter->Power->Release();
  adapter->Power = static_cast<PADAPTERPOWERMANAGEMENT>(power);
  return STATUS_SUCCESS;
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT device, PDEVICE_OBJECT* pdo) {
  AdapterExtension* adapter = AdapterOf(device);
  if (adapter == nullptr || pdo == nullptr) return STATUS_INVALID_PARAMETER;
  *pdo = adapter->Pdo;
  return STATUS_SUCCESS;
}

namespace platform::portcls {

DEVICE_POWER_STATE device_power(PDEVICE_OBJECT device) {
  AdapterExtension* adapter = AdapterOf(device);
  // The state is D0 from creation until the first device power request changes it; unspecified
  // means the device is not an adapter.
  return adapter ? adapter->DevicePower : PowerDeviceUnspecified;
}

}  // namespace platform::portcls
