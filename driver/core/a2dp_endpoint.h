// Notices to the render endpoint of a source-role device: its stream opened
// (the endpoint appears) or closed (it goes).
#pragma once

#include "platform/kernel/io.h"

void EndpointStreamOpened(PDEVICE_OBJECT device);
void EndpointStreamClosed(PDEVICE_OBJECT device);
