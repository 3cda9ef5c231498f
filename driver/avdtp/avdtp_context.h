// The per-remote AVDTP signalling context and the records it holds.
#pragma once

#include <atomic>

#include "driver/avdtp/avdtp_defs.h"
#include "driver/transport/bth_l2cap.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ntdef.h"

struct A2dpContext;

// The one outstanding command of the driver towards the remote.
struct AvdtpPendingRequest {
  UCHAR Label;
  UCHAR Signal;
  PUCHAR Parameters;            // copy of the command's parameters (tracked allocation), or null
  USHORT Length;                // of the copy; the buffer is only reallocated for a longer one
};

// A timer of the context; its DPC queues the expiry work on the thread of
// the context's signalling. Every arming and cancel starts a new generation;
// the DPC hands the generation that expired to its work, which acts only if
// no answer, cancel or new arming came in between.
struct AvdtpTimer {
  PKTIMER Timer;
  PKDPC Dpc;
  std::atomic<UCHAR> Armed;
  std::atomic<ULONG> Generation;
  std::atomic<ULONG> Expired;  // generation the DPC saw expire, 0 once taken
};

struct AvdtpLocalSep {
  UCHAR Seid;
  UCHAR Tsep;
  UCHAR MediaType;
  PUCHAR Configuration;         // Media Codec element of the current configuration, or null
  PUCHAR Capabilities;          // the advertised capabilities
  USHORT CapabilitiesLength;
  ULONG StreamState;            // AvdtpStreamState
  UCHAR OpenAccepted;           // the PC accepted its OPEN: the remote's media channel is awaited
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

// The role devices and the BRB device are read by completions and
// indications on the stack's threads, so they are atomics. All signalling
// work of the context runs on the BRB device's work-item thread.
struct AvdtpContext {
  LIST_ENTRY ListEntry;
  BTH_ADDR RemoteAddress;
  std::atomic<PDEVICE_OBJECT> BrbDevice;
  std::atomic<PDEVICE_OBJECT> SourceDevice;
  std::atomic<A2dpContext*> SourceA2dp;
  std::atomic<PDEVICE_OBJECT> SinkDevice;
  std::atomic<A2dpContext*> SinkA2dp;
  BthConnection* Signalling;
  BthConnection* Media;
  AvdtpLocalSep LocalSeps[AVDTP_LOCAL_SEP_COUNT];
  UCHAR LocalSepCount;
  std::atomic<AvdtpLocalSep*> CurrentSep;  // also read by the receive completion
  UCHAR RemoteSeid;
  AvdtpRemoteSep* RemoteSeps;
  UCHAR RemoteSepCount;
  AvdtpRemoteSep* ChosenRemoteSep;
  AvdtpReassembly Reassembly;

  BthBasicContext* L2cap;               // the remote's transport
  AvdtpPendingRequest* Pending;
  std::atomic<UCHAR> RenderActive;      // the PC's render endpoint is running
  std::atomic<UCHAR> SuspendRequested;  // the PC wants the source stream suspended
  AvdtpTimer ResponseTimer;             // 9 s after every command sent
  AvdtpTimer IdleSuspendTimer;          // 1 s of source stream without rendering
  AvdtpTimer DiscoverTimer;             // 6 s after the remote's signalling channel came up
  std::atomic<ULONG> TeardownReason;    // status reported by the teardown
  UCHAR GetCapabilitiesIndex;           // next remote SEP to ask, this remote's own walk
  PDEVICE_OBJECT CloseRequester;        // the role device that closed the link, or null
  PKTHREAD ResumeWorker;                // referenced resume reconnection thread, or null
  KEVENT InitDone;                      // notification: AvdtpInit has finished
  KEVENT Guard;                         // synchronization: serialises detaches
  std::atomic<UCHAR> Removed;           // a node of the remote was surprise-removed
  NTSTATUS InitStatus;                  // result of AvdtpInit, for a device that joins
  BOOLEAN Listed;                       // in the driver-wide list
};
