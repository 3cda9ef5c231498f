// The audio class framework as an adapter driver uses it: COM-style
// interfaces, the adapter driver's entry into the framework, adapter
// devices with the framework's part of the device extension, the dispatch
// that handles what the framework owns and passes the rest down the device
// stack, adapter power management, and the kernel-streaming types the
// driver's device context holds. Ports and subdevices come with the render
// endpoint.
#pragma once

#include "platform/kernel/io.h"

using REFIID = const GUID&;

// Interfaces return NTSTATUS from QueryInterface, as the framework's do.
struct IUnknown {
  virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

struct INonDelegatingUnknown {
  virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

// {00000000-0000-0000-C000-000000000046}
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
  DEVICE_POWER_STATE DeviceState[PowerSystemShutdown + 1];
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

struct IAdapterPowerManagement : IUnknown {
  virtual void PowerChangeState(POWER_STATE new_state) = 0;
  virtual NTSTATUS QueryPowerChangeState(POWER_STATE new_state) = 0;
  virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) = 0;

 protected:
  ~IAdapterPowerManagement() = default;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

// The resources of a start request (a Bluetooth service node has none).
struct IResourceList : IUnknown {
  virtual ULONG NumberOfEntries() = 0;
  virtual ULONG NumberOfEntriesOfType(UCHAR type) = 0;

 protected:
  ~IResourceList() = default;
};
using PRESOURCELIST = IResourceList*;

// What the framework keeps for itself at the start of an adapter device's
// extension, on 64-bit systems.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 512;

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

// Installs the framework's dispatch for every major function, its unload
// routine and the driver's AddDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                   PDRIVER_ADD_DEVICE add_device);
// Creates the adapter's device object above the PDO; the framework calls
// start_device when the start request reaches it.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start_device,
                            ULONG max_objects, ULONG device_extension_size);
// Requests the framework owns (PnP, power, and the adapter device's own);
// the rest goes down the device stack. On a device the framework did not
// create, create, cleanup and close succeed and the rest is refused.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
// The adapter's power changes follow the device power requests.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PDEVICE_OBJECT device);
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT device, PDEVICE_OBJECT* pdo);

// Kernel-streaming jack description.
enum EPcxConnectionType : ULONG { eConnTypeUnknown = 0 };
enum EPcxGeoLocation : ULONG { eGeoLocNotApplicable = 14 };
enum EPcxGenLocation : ULONG { eGenLocPrimaryBox = 0 };
enum EPxcPortConnection : ULONG { ePortConnJack = 0 };

struct KSJACK_DESCRIPTION {
  ULONG ChannelMapping;
  ULONG Color;
  EPcxConnectionType ConnectionType;
  EPcxGeoLocation GeoLocation;
  EPcxGenLocation GenLocation;
  EPxcPortConnection PortConnection;
  int IsConnected;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);
using PKSJACK_DESCRIPTION = KSJACK_DESCRIPTION*;

constexpr ULONG KSAUDIO_SPEAKER_STEREO = 0x3;  // front left | front right

namespace platform::portcls {
// The last device power state the framework set on an adapter device.
DEVICE_POWER_STATE device_power(PDEVICE_OBJECT device);
}  // namespace platform::portcls
