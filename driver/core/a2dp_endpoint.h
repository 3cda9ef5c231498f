// Notices to the render endpoint of a source-role device: its stream opened
// (the endpoint appears) or closed (it goes); and the switch of the
// endpoint's format to 48 kHz.
#pragma once

#include "platform/kernel/io.h"

void EndpointStreamOpened(PDEVICE_OBJECT device);
void EndpointStreamClosed(PDEVICE_OBJECT device);
void SwitchTo48kHz();
