// L2CAP channels over Bluetooth request blocks.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

using BTH_ADDR = ULONG64;
using L2CAP_CHANNEL_HANDLE = PVOID;

// One L2CAP channel of a remote device (signalling or media).
struct BthConnection {
  PDEVICE_OBJECT Owner;                 // the BRB device
  USHORT OutMtu;                        // what the remote accepts from us; 0 when closed
  USHORT InMtu;                         // what we accept from the remote; 0 when closed
  BOOLEAN Busy;                         // open, accept or close in progress
  L2CAP_CHANNEL_HANDLE ChannelHandle;   // null when closed
  BTH_ADDR RemoteAddress;
};

// Sends one packet on an open channel. Asynchronous sends copy the data
// before returning and report the submission status.
NTSTATUS BthSend(PDEVICE_OBJECT device, BthConnection* connection, const void* data, ULONG length,
                 BOOLEAN synchronous);
