// The A2DP role context of a device node and its codec state.
#pragma once

#include <atomic>

#include <sbc/sbc.h>

#include "platform/kernel/io.h"
#include "platform/kernel/ntdef.h"

struct AvdtpContext;

// A2dpState values.
constexpr ULONG A2DP_STATE_IDLE = 1;
constexpr ULONG A2DP_STATE_OPEN = 3;
constexpr ULONG A2DP_STATE_CONFIGURED = 4;
constexpr ULONG A2DP_STATE_STREAMING = 5;

constexpr ULONG A2DP_PACKET_BUFFER_SIZE = 1024;
constexpr ULONG A2DP_PCM_REMAINDER_SIZE = 1024;

struct A2dpCodecContext {
  // The source intake runs on the audio engine's thread (possibly at
  // DISPATCH_LEVEL) while the work-item thread resets the codec and sets its
  // bitpool: whoever touches the handle, the packet being built or the PCM
  // remainder holds this lock. The intake only tries it, and drops its PCM
  // while a reset holds it.
  KSPIN_LOCK Lock;
  std::atomic<ULONG> IntakesDropped;  // PCM pieces dropped because the codec was held
  UCHAR CodecReady;             // SBC private state allocated
  USHORT Codesize;              // PCM bytes per SBC frame
  USHORT SequenceNumber;        // RTP sequence number of the next packet sent
  ULONG WriteOffset;            // where the next frame goes in PacketBuffer
  ULONG Timestamp;              // RTP timestamp of the next packet sent
  ULONG FramesInPacket;
  sbc_t Handle;
  UCHAR PacketBuffer[A2DP_PACKET_BUFFER_SIZE];
};

struct A2dpContext {
  PDEVICE_OBJECT Device;
  AvdtpContext* Signalling;
  std::atomic<ULONG> State;     // A2dpState; read by the media paths on other threads
  UCHAR PcmRemainder[A2DP_PCM_REMAINDER_SIZE];
  USHORT RemainderFill;
  USHORT PacketLimit;
  A2dpCodecContext* Codec;
  UCHAR MinBitpool;
  UCHAR MaxBitpool;
  ULONG StreamFormat;
  bool ContentProtectionEnabled;
  bool ContentProtectionActive;
};
