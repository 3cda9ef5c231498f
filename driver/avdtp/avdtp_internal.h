// Helpers shared by the parts of the AVDTP engine.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/a2dp_device.h"

// The role context whose stream runs on the SEP (source role for SEID 1).
inline A2dpContext* AvdtpRoleOfSep(const AvdtpContext* context, const AvdtpLocalSep* sep) {
  return sep->Seid == AVDTP_SEID_SOURCE ? context->SourceA2dp : context->SinkA2dp;
}

inline A2dpContext* AvdtpCurrentA2dp(const AvdtpContext* context) {
  return context->CurrentSep ? AvdtpRoleOfSep(context, context->CurrentSep) : nullptr;
}

// The device that reports for the current stream: its role device, or the BRB device.
inline PDEVICE_OBJECT AvdtpReportDevice(const AvdtpContext* context) {
  if (context->CurrentSep) {
    PDEVICE_OBJECT d = context->CurrentSep.load()->Seid == AVDTP_SEID_SOURCE ? context->SourceDevice : context->SinkDevice;
    if (d) return d;
  }
  return context->BrbDevice;
}

// Replaces the pending request's parameter copy (reallocated only when longer).
BOOLEAN AvdtpRecordPendingParameters(AvdtpContext* context, const UCHAR* parameters, ULONG length);

// Arms the 1 s idle-suspend timer, unless Prefer48kHz is on.
void AvdtpArmIdleSuspend(AvdtpContext* context);
