// The SinkStream file of the control device: decoded sink PCM completes the
// oldest pending read.
#pragma once

#include "platform/kernel/ntdef.h"

// Completes the oldest pending SinkStream read with up to length bytes of pcm
// (the rest of a longer block is dropped); with no pending read or no control
// device the block is dropped. Never blocks.
void SinkStreamDeliver(const void* pcm, ULONG length);
