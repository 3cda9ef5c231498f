// The per-remote AVDTP signalling context and the records it holds.
#pragma once

#include "driver/avdtp/avdtp_defs.h"
#include "driver/transport/bth_l2cap.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

struct A2dpContext;

struct AvdtpLocalSep {
  UCHAR Seid;
  UCHAR Tsep;
  UCHAR MediaType;
  PUCHAR Configuration;         // Media Codec element of the current configuration, or null
  PUCHAR Capabilities;          // the advertised capabilities
  USHORT CapabilitiesLength;
  ULONG StreamState;            // AvdtpStreamState
};

struct AvdtpRemoteSep {
  UCHAR Seid;
  UCHAR Tsep;
  UCHAR MediaType;
  PUCHAR CodecElement;          // copy of the remote's Media Codec element, or null
  PUCHAR Capabilities;          // copy of the whole GET_CAPABILITIES answer
  USHORT CapabilitiesLength;
  UCHAR ScmsTSupported;
};

// Reassembly of one signalling message from its packets.
struct AvdtpReassembly {
  UCHAR InProgress;
  USHORT PacketsRemaining;      // counting the packet being processed
  UCHAR Label;
  UCHAR MessageType;            // from the message's first packet
  UCHAR Signal;
  UCHAR LastHeader;             // octet 0 of the last packet taken
  UCHAR Buffer[AVDTP_MAX_MESSAGE];
  ULONG Length;
};

struct AvdtpContext {
  LIST_ENTRY ListEntry;
  BTH_ADDR RemoteAddress;
  PDEVICE_OBJECT BrbDevice;
  PDEVICE_OBJECT SourceDevice;
  A2dpContext* SourceA2dp;
  PDEVICE_OBJECT SinkDevice;
  A2dpContext* SinkA2dp;
  BthConnection* Signalling;
  BthConnection* Media;
  AvdtpLocalSep LocalSeps[AVDTP_LOCAL_SEP_COUNT];
  UCHAR LocalSepCount;
  AvdtpLocalSep* CurrentSep;
  UCHAR RemoteSeid;
  AvdtpRemoteSep* RemoteSeps;
  UCHAR RemoteSepCount;
  AvdtpRemoteSep* ChosenRemoteSep;
  AvdtpReassembly Reassembly;
};
