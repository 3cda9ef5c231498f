// Auto-connect of source-role devices: at start, and after a resume from a
// sleep for which the driver closed the link.
#pragma once

#include "platform/kernel/io.h"

void StartAutoConnect(PDEVICE_OBJECT device);
// At a query for a sleep state: 0 when this device's stream is the current
// one (closed when its media channel is open), 1 otherwise, -1 without an
// AVDTP context.
int PrepareForSleep(PDEVICE_OBJECT device);
// At the set-power to S0 or D0: 1, or -1 without an AVDTP context; a
// reconnect thread is started when this device closed the link.
int ResumeReconnect(PDEVICE_OBJECT device);
void ReconnectThread(PVOID context);
bool IsAudioClassOfDevice(ULONG class_of_device);
// The device is being removed: its reconnect thread ends at once, and this
// returns when it has.
void A2dpStopReconnect(PDEVICE_OBJECT device);
