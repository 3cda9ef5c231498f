// Entry points of the AVDTP signalling engine that the stream lifecycle and
// the receive path call: complete signalling packets and timer expiries.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"

// A signalling packet received for the device's context, on its work-item thread.
void AvdtpProcessSignal(PDEVICE_OBJECT device, const UCHAR* packet, ULONG length);

// Timer expiries, queued by the DPCs on the device's work-item thread; the
// data is the AvdtpContext.
void AvdtpResponseTimeoutWork(PDEVICE_OBJECT device, PVOID context);
void AvdtpIdleSuspendWork(PDEVICE_OBJECT device, PVOID context);
void AvdtpDiscoverTimeoutWork(PDEVICE_OBJECT device, PVOID context);


