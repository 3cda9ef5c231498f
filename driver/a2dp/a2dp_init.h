// Creation and destruction of a device node's A2DP role context.
#pragma once

#include "platform/kernel/io.h"

// The source-role / sink-role context of a started device node: joins it to
// its remote's AvdtpContext, sets up the connect watchdog and starts the
// device's work-item thread.
NTSTATUS A2dpInit(PDEVICE_OBJECT device);
NTSTATUS A2dpSinkInit(PDEVICE_OBJECT device);
// Stops the work-item thread, releases the codec, detaches from the
// AvdtpContext and frees the context; the device's slots are cleared.
void A2dpContextDestroy(PDEVICE_OBJECT device);
