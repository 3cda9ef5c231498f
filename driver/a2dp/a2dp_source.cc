// Source media path: PCM the render stream wrote is cut into SBC frames,
// encoded straight into the packet buffer, and each packet is sent on the
// stream's media channel the moment it is full.
#include <sbc/sbc.h>

#include <algorithm>
#include <cstring>

#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

constexpr UCHAR kRtpVersion2 = 0x80;     // version 2, no padding, extension or CSRC
constexpr UCHAR kRtpPayloadType = 0x60;  // marker 0, dynamic payload type 96
constexpr UCHAR kRtpSsrc[4] = {0x84, 0x4D, 0x00, 0xA0};
constexpr UCHAR kScmsTHeader = 0x02;  // content-protection header octet
constexpr UCHAR kPayloadFrameCountMask = 0x0F;

// The packet buffer bounds a packet whatever the media channel would accept.
ULONG EffectivePacketLimit(const A2dpContext* context) {
  return std::min<ULONG>(context->PacketLimit, A2DP_PACKET_BUFFER_SIZE);
}

void PutBigEndian32(UCHAR* p, ULONG value) {
  p[0] = static_cast<UCHAR>(value >> 24);
  p[1] = static_cast<UCHAR>(value >> 16);
  p[2] = static_cast<UCHAR>(value >> 8);
  p[3] = static_cast<UCHAR>(value);
}

// Encodes one frame of codesize octets into the packet being built and sends
// the packet once another frame of the same size would not fit, or once it
// holds as many frames as its payload header can count.
bool EncodeFrame(A2dpContext* context, const UCHAR* pcm) {
  A2dpCodecContext* codec = context->Codec;
  const ULONG limit = EffectivePacketLimit(context);
  const ULONG offset = codec->WriteOffset;
  ssize_t written = 0;
  ssize_t result = -1;
  if (offset < limit) {
    result = sbc_encode(&codec->Handle, pcm, codec->Codesize, codec->PacketBuffer + offset, limit - offset, &written);
  }
  if (result <= 0 || written <= 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "SBC encode failed: %zd", result);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "packet limit %u, write offset %u", limit, offset);
    return false;
  }
  const ULONG frame_length = static_cast<ULONG>(written);
  codec->WriteOffset = offset + frame_length;
  codec->FramesInPacket++;
  codec->Timestamp++;  // counts SBC frames, not samples
  if (codec->WriteOffset + frame_length > limit || codec->FramesInPacket >= A2DP_MAX_FRAMES_PER_PACKET) {
    A2dpSendMediaPacket(context);
  }
  return true;
}

// The render endpoint's PCM is always two channels; a mono stream encodes
// their mix.
constexpr ULONG kEndpointChannels = 2;
constexpr ULONG kSampleOctets = 2;
// 16 blocks x 8 subbands x 1 channel x 2 octets.
constexpr ULONG kMaxMonoCodesize = 256;

// Endpoint PCM octets that make one SBC frame.
ULONG InputPerFrame(const A2dpCodecContext* codec) {
  return codec->Handle.mode == SBC_MODE_MONO ? kEndpointChannels * codec->Codesize : codec->Codesize;
}

int16_t ReadSample(const UCHAR* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// Each left and right pair of 16-bit little-endian samples becomes their mean.
void MixToMono(const UCHAR* stereo, ULONG mono_octets, UCHAR* mono) {
  for (ULONG i = 0; i < mono_octets; i += kSampleOctets) {
    const UCHAR* pair = stereo + kEndpointChannels * i;
    const int mean = (ReadSample(pair) + ReadSample(pair + kSampleOctets)) >> 1;
    mono[i] = static_cast<UCHAR>(mean & 0xFF);
    mono[i + 1] = static_cast<UCHAR>((mean >> 8) & 0xFF);
  }
}

// Encodes one frame's worth of endpoint PCM.
bool EncodeInput(A2dpContext* context, const UCHAR* pcm) {
  A2dpCodecContext* codec = context->Codec;
  if (codec->Handle.mode != SBC_MODE_MONO) return EncodeFrame(context, pcm);
  UCHAR mono[kMaxMonoCodesize];
  MixToMono(pcm, codec->Codesize, mono);
  return EncodeFrame(context, mono);
}

// The intake proper, with the codec's lock held.
void IntakeLocked(A2dpContext* context, const UCHAR* pcm, ULONG length) {
  if (context->State.load() != A2DP_STATE_STREAMING) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_A2DP, "%u PCM octets dropped: not streaming", length);
    return;
  }
  A2dpCodecContext* codec = context->Codec;
  const ULONG codesize = codec->Codesize;
  const ULONG per_frame = InputPerFrame(codec);
  if (codesize == 0 || per_frame > A2DP_PCM_REMAINDER_SIZE ||
      (codec->Handle.mode == SBC_MODE_MONO && codesize > kMaxMonoCodesize)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "%u PCM octets dropped: codesize %u", length, codesize);
    return;
  }
  ULONG fill = context->RemainderFill;
  if (fill >= per_frame) {
    // Left from a frame size that no longer holds: it cannot be completed.
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "PCM remainder of %u octets dropped: %u per frame", fill, per_frame);
    fill = context->RemainderFill = 0;
  }
  if (fill > 0) {
    const ULONG needed = per_frame - fill;
    if (length < needed) {
      if (length != 0) std::memcpy(context->PcmRemainder + fill, pcm, length);
      context->RemainderFill = static_cast<USHORT>(fill + length);
      return;
    }
    std::memcpy(context->PcmRemainder + fill, pcm, needed);
    if (!EncodeInput(context, context->PcmRemainder)) return;
    context->RemainderFill = 0;
    pcm += needed;
    length -= needed;
  }
  for (; length >= per_frame; pcm += per_frame, length -= per_frame) {
    if (!EncodeInput(context, pcm)) return;
  }
  if (length != 0) std::memcpy(context->PcmRemainder, pcm, length);
  context->RemainderFill = static_cast<USHORT>(length);
}

}  // namespace

void A2dpSourcePcmIntake(A2dpContext* context, const UCHAR* pcm, ULONG length) {
  A2dpCodecContext* codec = context->Codec;
  if (codec == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "%u PCM octets dropped: codesize 0", length);
    return;
  }
  // Never waits: the caller may be at DISPATCH_LEVEL, and PCM that meets a
  // reset belongs to a stream that is being restarted anyway.
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  if (!KeTryToAcquireSpinLockAtDpcLevel(&codec->Lock)) {
    KeLowerIrql(irql);
    const ULONG dropped = codec->IntakesDropped.fetch_add(1) + 1;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "%u PCM octets dropped: the codec is being reset (%u so far)",
                length, dropped);
    return;
  }
  IntakeLocked(context, pcm, length);
  KeReleaseSpinLockFromDpcLevel(&codec->Lock);
  KeLowerIrql(irql);
}

void A2dpSendMediaPacket(A2dpContext* context) {
  A2dpCodecContext* codec = context->Codec;
  if (codec == nullptr) return;
  UCHAR* packet = codec->PacketBuffer;
  std::memset(packet, 0, A2DP_MEDIA_HEADER_SIZE);
  packet[0] = kRtpVersion2;
  packet[1] = kRtpPayloadType;
  packet[2] = static_cast<UCHAR>(codec->SequenceNumber >> 8);
  packet[3] = static_cast<UCHAR>(codec->SequenceNumber);
  PutBigEndian32(packet + 4, codec->Timestamp);
  std::memcpy(packet + 8, kRtpSsrc, sizeof(kRtpSsrc));
  if (context->ContentProtectionActive) packet[A2DP_RTP_HEADER_SIZE] = kScmsTHeader;
  const ULONG header = A2dpMediaHeaderSize(context);
  packet[header - 1] = static_cast<UCHAR>(codec->FramesInPacket & kPayloadFrameCountMask);

  const ULONG length = std::min(codec->WriteOffset, EffectivePacketLimit(context));
  AvdtpContext* avdtp = context->Signalling;
  if (avdtp == nullptr || avdtp->Media == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "media packet of %u octets lost: no media channel", length);
  } else {
    const NTSTATUS status = BthSend(avdtp->BrbDevice, avdtp->Media, packet, length, FALSE);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "media packet of %u octets lost: %s (0x%08X)", length,
                  NtStatusName(status), static_cast<ULONG>(status));
    }
  }
  codec->WriteOffset = header;
  codec->FramesInPacket = 0;
  codec->SequenceNumber++;
}
