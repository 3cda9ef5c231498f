// The Config Manager: lists of device interfaces and their properties, device
// nodes and their status, and notifications of interface arrivals and
// removals, delivered on the Config Manager's own threads in the registering
// process (each registration's events in order; registrations side by side).
#pragma once

#include "platform/win32/win_types.h"

using CONFIGRET = DWORD;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using DEVINSTID_W = LPWSTR;
using PZZWSTR = WCHAR*;
using DEVPROPTYPE = ULONG;
using LPGUID = GUID*;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};

// Zero is the success value and the failures are small positive numbers, so compare with
// CR_SUCCESS; the HRESULT macros test the sign and would take CR_FAILURE (0x13) for a success.
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x02;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
// A list can grow between the size call and the list call; the second then answers this, and the
// caller has to ask for the size again.
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_DATA = 0x1F;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

// PRESENT has no bit set, so a test with & cannot find it; it is what holds when ALL_DEVICES is
// absent.
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;
constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
constexpr ULONG CM_LOCATE_DEVNODE_PHANTOM = 0x1;

// Status bits share one mask: 0x0000000A means driver loaded and started. The problem number has a
// meaning when DN_HAS_PROBLEM is set.
constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
constexpr ULONG DN_STARTED = 0x00000008;
constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
// A problem number, not a bit: compare it with ==.
constexpr ULONG CM_PROB_DISABLED = 22;

constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
constexpr ULONG MAX_DEVICE_ID_LEN = 200;
constexpr ULONG ANYSIZE_ARRAY = 1;

inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

struct HCMNOTIFICATION__;
using HCMNOTIFICATION = HCMNOTIFICATION__*;
using PHCMNOTIFICATION = HCMNOTIFICATION*;

enum CM_NOTIFY_FILTER_TYPE {
  CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
  CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE,
  CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE,
  CM_NOTIFY_FILTER_TYPE_MAX
};

// FilterType tells which member of u is in use. On Windows cbSize must hold
// sizeof(CM_NOTIFY_FILTER) before the registration, or the filter is refused.
struct CM_NOTIFY_FILTER {
  DWORD cbSize;
  DWORD Flags;
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  union {
    struct {
      GUID ClassGuid;
    } DeviceInterface;
    struct {
      HANDLE hTarget;
    } DeviceHandle;
    struct {
      WCHAR InstanceId[MAX_DEVICE_ID_LEN];
    } DeviceInstance;
  } u;
};
using PCM_NOTIFY_FILTER = CM_NOTIFY_FILTER*;

// The first two actions belong to interface filters, the next five to handle filters and the last
// three before MAX to instance filters.
enum CM_NOTIFY_ACTION {
  CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
  CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
  CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
  CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
  CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
  CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE,
  CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
  CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED,
  CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED,
  CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED,
  CM_NOTIFY_ACTION_MAX
};

// The text in SymbolicLink or InstanceId runs on past its declared single element, so copying the
// structure by value keeps just the first character; event_data_size gives the real size in
// octets.
struct CM_NOTIFY_EVENT_DATA {
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  union {
    struct {
      GUID ClassGuid;
      WCHAR SymbolicLink[ANYSIZE_ARRAY];
    } DeviceInterface;
    struct {
      GUID EventGuid;
      LONG NameOffset;
      DWORD DataSize;
      BYTE Data[ANYSIZE_ARRAY];
    } DeviceHandle;
    struct {
      WCHAR InstanceId[ANYSIZE_ARRAY];
    } DeviceInstance;
  } u;
};
using PCM_NOTIFY_EVENT_DATA = CM_NOTIFY_EVENT_DATA*;

using PCM_NOTIFY_CALLBACK = DWORD(CALLBACK*)(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                             PCM_NOTIFY_EVENT_DATA event_data, DWORD event_data_size);

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                          PHCMNOTIFICATION notify_context);
// On Windows this waits for callbacks still running, so a callback that unregisters its own handle
// deadlocks, as does a caller holding a lock the callback needs.
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION notify_context);
// The length is counted in characters, not octets, and includes the terminator of each path and
// the one that ends the list.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                                    ULONG flags);
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                               ULONG length, ULONG flags);
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR interface_path, const DEVPROPKEY* key,
                                                   DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags);
CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags);
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST device, ULONG flags);

namespace platform::win32::cm {
// Knob: every interface-list call takes this long (a slow Config Manager).
void set_list_delay_ms(DWORD ms);
}  // namespace platform::win32::cm
