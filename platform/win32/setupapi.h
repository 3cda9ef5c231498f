// Device information sets of the setup API over the PC's device nodes: the
// nodes of a setup class (present ones, or all), and their registry
// properties as the PnP manager keeps them.
#pragma once

#include "platform/win32/system_info.h"
#include "platform/win32/win_types.h"

using HDEVINFO = PVOID;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_HARDWAREID = 0x01;
constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;

constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// INVALID_HANDLE_VALUE on failure. DIGCF_DEVICEINTERFACE sets are not
// modelled (ERROR_INVALID_FLAGS).
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last device.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// SPDRP_HARDWAREID and SPDRP_COMPATIBLEIDS as REG_MULTI_SZ, SPDRP_DEVICEDESC
// as REG_SZ; FALSE with ERROR_INSUFFICIENT_BUFFER and *required_size when the
// buffer is short, ERROR_INVALID_DATA when the device has no such property.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                              PDWORD property_type, PBYTE buffer, DWORD buffer_size,
                                              PDWORD required_size);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);
