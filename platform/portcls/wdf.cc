/*
 * Creates and frees the small records behind the framework's driver and device handles. Driver
 * creation checks the caller's config and fixes a pool tag, which then serves the driver record
 * and each device record made under it. A device record points back to its driver record, so
 * devices must be deleted before WdfDriverMiniportUnload frees the driver.
 */
#include "platform/portcls/wdf.h"

#include <cstring>

#include "platform/kernel/status.h"

struct WDFDRIVER__ {
  PDRIVER_OBJECT driver;
  ULONG pool_tag;
  ULONG flags;
};

struct WDFDEVICE__ {
  WDFDRIVER driver;
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT attached;
  PDEVICE_OBJECT pdo;
};

namespace {
constexpr ULONG kFrameworkTag = PoolTag("Wdf ");
}  // namespace

void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD add) {
  // Clearing first leaves flags and pool tag at 0. A caller that passes a null add must therefore
  // set a suitable init flag afterwards, or WdfDriverCreate returns STATUS_INVALID_PARAMETER.
  std::memset(config, 0, sizeof(*config));
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver, PUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG config,
                         WDFDRIVER* out) {
  if (out) *out = nullptr;
  if (driver == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
  if (config->Size != sizeof(WDF_DRIVER_CONFIG)) return STATUS_INFO_LENGTH_MISMATCH;
  // Without a device-add callback the framework serves a driver with its own
  // dispatch (miniport mode), which it must then leave alone.
  if (config->EvtDriverDeviceAdd == nullptr && !(config->DriverInitFlags & WdfDriverInitNoDispatchOverride) &&
      !(config->DriverInitFlags & WdfDriverInitNonPnpDriver)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The tag is stored in the record because the free must name the one used to allocate.
  const ULONG tag = config->DriverPoolTag ? config->DriverPoolTag : kFrameworkTag;
  auto* object = static_cast<WDFDRIVER>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(WDFDRIVER__), tag));
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  object->driver = driver;
  object->pool_tag = tag;
  object->flags = config->DriverInitFlags;
  if (out) *out = object;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, PWDF_OBJECT_ATTRIBUTES, PDEVICE_OBJECT device,
                                 PDEVICE_OBJECT attached, PDEVICE_OBJECT pdo, WDFDEVICE* out) {
  if (out) *out = nullptr;
  if (driver == nullptr || device == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* object = static_cast<WDFDEVICE>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(WDFDEVICE__), driver->pool_tag));
  if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *object = WDFDEVICE__{driver, device, attached, pdo};
  *out = object;
  return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFOBJECT object) {
  if (object == nullptr) return;
  auto* device = static_cast<WDFDEVICE>(object);
  // Only handles from WdfDeviceMiniportCreate fit the cast above. The tag is read through the
  // driver record, which must still exist here.
  ExFreePoolWithTag(device, device->driver->pool_tag);
}

void WdfDriverMiniportUnload(WDFDRIVER driver) {
  if (driver == nullptr) return;
  ExFreePoolWithTag(driver, driver->pool_tag);
}
