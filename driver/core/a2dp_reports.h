// Reports of the AVDTP engine and the stream lifecycle to the driver core:
// status codes, connection results and the stream going idle.
#pragma once

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

// Records the status for user mode and announces it through the device's
// StatusInterface.
void A2dpPostStatus(PDEVICE_OBJECT device, ULONG code);
// The connection-state report: opened when the stream became open, not
// opened when a connection failed or its channels were torn down. Answers a
// held connect request.
void A2dpOnConnectResult(PDEVICE_OBJECT device, BOOLEAN opened);
// The stream of the device went idle; answers a held disconnect request.
void A2dpOnStreamIdle(PDEVICE_OBJECT device);
