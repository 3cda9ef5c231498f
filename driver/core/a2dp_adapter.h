// The audio adapter of a source-role device: the COM-style object that owns
// the device's subdevices (the render endpoint's filters) and follows its
// power state.
#pragma once

#include <atomic>

#include "driver/core/a2dp_endpoint.h"
#include "platform/kernel/io.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/ports.h"
#include "platform/portcls/wdf.h"

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
constexpr GUID IID_IAudioAdapter = {0x7EDA2950, 0xBF9F, 0x11D0, {0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// Subdevice names hold fewer characters than this, the terminator included.
constexpr ULONG A2DP_MAX_SUBDEVICE_NAME = 260;

// Slots in their published order after the three of IUnknown.
struct IAudioAdapter : IUnknown {
  virtual NTSTATUS Initialize(PDEVICE_OBJECT device) = 0;  // 3
  virtual PDEVICE_OBJECT GetDeviceObject() = 0;             // 4
  virtual PDEVICE_OBJECT GetPdo() = 0;                      // 5
  virtual WDFDEVICE GetFrameworkDevice() = 0;               // 6
  virtual void KeepInterface(PUNKNOWN unknown) = 0;         // 7
  virtual NTSTATUS CreateSubdevice(PIRP irp, PCWSTR name, REFIID port_class, REFIID miniport_class,
                                   PFN_CREATE_MINIPORT miniport_create, ULONG property_count,
                                   const EndpointInterfaceProperty* properties, PVOID device_context,
                                   const EndpointDescriptor* endpoint, PRESOURCELIST resources,
                                   REFIID port_interface_id, PUNKNOWN* port_interface, PUNKNOWN* port_unknown,
                                   PUNKNOWN* miniport_unknown) = 0;  // 8
  virtual NTSTATUS DestroySubdevice(PUNKNOWN port) = 0;              // 9
  virtual NTSTATUS LinkFilters(PUNKNOWN topology, PUNKNOWN wave, const PhysicalConnectionRecord* connections,
                               ULONG count) = 0;  // 10
  virtual NTSTATUS UnlinkFilters(PUNKNOWN topology, PUNKNOWN wave, const PhysicalConnectionRecord* connections,
                                 ULONG count) = 0;  // 11
  virtual NTSTATUS AddEndpoint(PIRP irp, const EndpointDescriptor* endpoint, PRESOURCELIST resources,
                               PUNKNOWN* topology, PUNKNOWN* wave) = 0;  // 12
  virtual NTSTATUS DropEndpoint(const EndpointDescriptor* endpoint) = 0;  // 13
  virtual NTSTATUS LookupEndpointFilters(const EndpointDescriptor* endpoint, PUNKNOWN* topology_port,
                                         PUNKNOWN* topology_miniport, PUNKNOWN* wave_port,
                                         PUNKNOWN* wave_miniport) = 0;  // 14
  virtual NTSTATUS SetIdlePowerState(PDEVICE_OBJECT device, PIRP irp, DEVICE_POWER_STATE state) = 0;  // 15
  virtual void ReleaseSubdevices() = 0;  // 16

 protected:
  ~IAudioAdapter() = default;
};

// A new adapter object with one reference, through its non-delegating unknown.
NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown);
// Adapter objects alive in the driver.
LONG AudioAdapterCount();
