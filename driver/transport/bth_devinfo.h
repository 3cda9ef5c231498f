// Ordinary device-control questions to the Bluetooth stack (the remote's
// device and radio information) and the friendly name of a device node.
#pragma once

#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

constexpr ULONG BTH_FRIENDLY_NAME_TAG = PoolTag("CvBt");
inline constexpr char BTH_SUFFIX_STEREO[] = "( Stereo )";       // source-role node: the PC streams to it
inline constexpr char BTH_SUFFIX_A2DP_SINK[] = "( A2dpSink )";  // sink-role node: the PC receives from it

// A synchronous device-control request (internal selects the internal
// major function); the status block's status, its information in *returned.
NTSTATUS BthDeviceControl(ULONG code, PDEVICE_OBJECT target, PVOID input, ULONG input_length, PVOID output,
                          ULONG output_length, ULONG_PTR* returned, BOOLEAN internal);

// Success only when exactly a whole BTH_DEVICE_INFO comes back; otherwise
// STATUS_UNSUCCESSFUL.
NTSTATUS BthGetDeviceInfo(PDEVICE_OBJECT target, BTH_DEVICE_INFO* info);
// The remote's LMP feature mask, 0 when the request fails.
ULONGLONG BthGetRadioInfo(PDEVICE_OBJECT target, BTH_ADDR address);

// The full object name of an open key, in a tracked buffer the caller frees
// with CVN_FREE.
BOOLEAN GetRegistryFullPath(HANDLE key, POBJECT_NAME_INFORMATION* name);
// The instance key path of a device node (the parent of its hardware key).
BOOLEAN BthGetParentKeyPath(PDEVICE_OBJECT pdo, POBJECT_NAME_INFORMATION* path);

// Writes "FriendlyName" = name immediately followed by suffix. name is the
// BTH_MAX_NAME_SIZE-octet UTF-8 field of a BTH_DEVICE_INFO; the suffix is
// appended in place, the name shortened on a character boundary when the
// field has too little room.
BOOLEAN BthSetFriendlyName(PDEVICE_OBJECT pdo, CHAR* name, const char* suffix);
BOOLEAN BthDeleteFriendlyName(PDEVICE_OBJECT pdo);
