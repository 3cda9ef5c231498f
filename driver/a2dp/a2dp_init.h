// Creation and destruction of a device node's A2DP role context.
#pragma once

#include "platform/kernel/io.h"

// The source-role / sink-role context of a started device node: joins it to
// its remote's AvdtpContext, sets up the connect watchdog and starts the
// device's work-item thread.
NTSTATUS A2dpInit(PDEVICE_OBJECT device);
NTSTATUS A2dpSinkInit(PDEVICE_OBJECT device);
// The removal of the device's role: stops the work-item thread and detaches
// from the AvdtpContext (in that order, under the context's guard), releases
// the codec and frees the context; the device's slots are cleared. Last it
// runs the device's remove lock down: once it returns nothing of the driver
// is in flight on the device and nothing can be sent through it, so the
// caller may free the lock and delete the device. The caller must not hold
// the remove lock across it, nor run it down before.
void A2dpContextDestroy(PDEVICE_OBJECT device);
