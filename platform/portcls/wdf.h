// The kernel-mode driver framework, bound in miniport mode: a framework
// driver object beside a driver that keeps its own dispatch, and framework
// devices for device objects that another framework created.
#pragma once

#include "platform/kernel/io.h"

struct WDFDRIVER__;
struct WDFDEVICE__;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFOBJECT = void*;

struct WDFDEVICE_INIT;
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, WDFDEVICE_INIT* init);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;

enum WDF_DRIVER_INIT_FLAGS : ULONG {
  WdfDriverInitNonPnpDriver = 0x00000001,
  WdfDriverInitNoDispatchOverride = 0x00000002,
  WdfVerifyOn = 0x00000004,
  WdfVerifierOn = 0x00000008,
};

struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
static_assert(sizeof(WDF_DRIVER_CONFIG) == 32);
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD add);
// Fails with STATUS_INFO_LENGTH_MISMATCH for a config of another size, and
// in miniport mode (no AddDevice callback) without WdfDriverInitNoDispatchOverride.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PWDF_OBJECT_ATTRIBUTES attributes,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* out);
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, PWDF_OBJECT_ATTRIBUTES attributes, PDEVICE_OBJECT device,
                                 PDEVICE_OBJECT attached, PDEVICE_OBJECT pdo, WDFDEVICE* out);
void WdfObjectDelete(WDFOBJECT object);
// Releases the framework driver of a miniport-mode driver.
void WdfDriverMiniportUnload(WDFDRIVER driver);
