// The control requests of \\.\CvnA2dpSn and the driver-core operations
// behind them: connect and disconnect of a role device, the answers held
// requests get, status posts and the connect watchdog.
#pragma once

#include "platform/bth/bthddi.h"
#include "platform/kernel/io.h"

NTSTATUS A2dpDeviceControlDispatch(PDEVICE_OBJECT device, PIRP irp);

// -1 without role context, AVDTP context or work-item thread; 1 when the
// role is already past idle; 2 when the connect work item was queued.
int A2dpConnect(PDEVICE_OBJECT device);
// -1 without AVDTP context; 0 without work-item thread; 2 when the
// disconnect work item was queued.
int A2dpDisconnect(PDEVICE_OBJECT device);
// The first audio device of the address and role, or null. The caller holds
// the driver's device list.
PDEVICE_OBJECT FindLinkDevice(BTH_ADDR address, UCHAR role);

// The connect watchdog: 9 s, then 9 s more, then the attempt is torn down.
// Armed when a connect request is held; any connection result ends it.
void A2dpArmConnectWatchdog(PDEVICE_OBJECT device);
void A2dpStopConnectWatchdog(PDEVICE_OBJECT device);
void A2dpConnectWatchdogDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// A removed device's place in the status record is cleared, so that a later
// status read does not reach it.
void A2dpForgetStatusDevice(PDEVICE_OBJECT device);
