// Driver entry, device creation and role detection, the PnP and power
// dispatch, and the driver-wide state.
#pragma once

#include <atomic>

#include "platform/kernel/io.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/wdf.h"

constexpr ULONG A2DP_DRIVER_TAG = PoolTag("SyAu");  // framework objects and the Parameters path

// The driver-wide state, behind one accessor.
struct A2dpDriverState {
  PDRIVER_OBJECT DriverObject;
  std::atomic<PDEVICE_OBJECT> ControlDevice;  // the control device, while ControlDeviceCreated
  std::atomic<BOOLEAN> ControlDeviceCreated;
  ULONG DoNotCreateDataFiles;                 // read at entry, used by the render stream
  PDRIVER_UNLOAD PortClsUnload;               // what the framework installed
  WDFDRIVER FrameworkDriver;
  // The driver's device list is walked by control requests while PnP adds
  // and removes devices: requests hold it shared, PnP exclusive.
  ERESOURCE DeviceListLock;
};
A2dpDriverState& A2dpDriver();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void A2dpDriverUnload(PDRIVER_OBJECT driver);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS A2dpStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
// valid: the first hardware ID begins with one of the two A2DP service
// prefixes and goes on. The status of the property query.
NTSTATUS IsPdoValid(PDEVICE_OBJECT pdo, bool* valid);
// role: 1 for the Audio Source prefix (the PC is the sink), else 0; left
// alone when the query fails.
NTSTATUS PdoIsA2dpSink(PDEVICE_OBJECT pdo, UCHAR* role);
NTSTATUS A2dpPnpDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS A2dpPowerDispatch(PDEVICE_OBJECT device, PIRP irp);

// Audio devices of the driver (the control device skipped), in list order.
template <typename Visit>
void A2dpForEachAudioDevice(Visit visit) {
  A2dpDriverState& d = A2dpDriver();
  PDEVICE_OBJECT control = d.ControlDeviceCreated.load() ? d.ControlDevice.load() : nullptr;
  for (PDEVICE_OBJECT device = d.DriverObject ? d.DriverObject->DeviceObject : nullptr; device;
       device = device->NextDevice) {
    if (device != control && !visit(device)) return;
  }
}
