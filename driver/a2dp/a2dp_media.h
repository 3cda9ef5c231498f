// The A2DP media paths: SBC media packets received as the sink, PCM encoded
// and sent as the source.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "platform/kernel/ntdef.h"

// Media packet framing: RTP header, optional content-protection header, SBC
// media payload header.
constexpr ULONG A2DP_RTP_HEADER_SIZE = 12;
constexpr ULONG A2DP_MEDIA_HEADER_SIZE = 13;     // RTP header and SBC payload header
constexpr ULONG A2DP_MEDIA_HEADER_SIZE_CP = 14;  // with the content-protection header
// The payload header counts frames in four bits.
constexpr ULONG A2DP_MAX_FRAMES_PER_PACKET = 15;

// Header length of media packets on the context's current stream.
inline ULONG A2dpMediaHeaderSize(const A2dpContext* context) {
  return context->ContentProtectionActive ? A2DP_MEDIA_HEADER_SIZE_CP : A2DP_MEDIA_HEADER_SIZE;
}

// Stream-format word: channel-mode code in bits 31..16, sampling-frequency
// code in bits 15..0, both as the SBC frame header codes them.
constexpr ULONG A2dpMakeStreamFormat(UCHAR mode, UCHAR frequency) {
  return (static_cast<ULONG>(mode) << 16) | frequency;
}
constexpr UCHAR A2dpStreamFormatMode(ULONG format) { return static_cast<UCHAR>(format >> 16); }
constexpr UCHAR A2dpStreamFormatFrequency(ULONG format) { return static_cast<UCHAR>(format & 0xFFFF); }

// SBC frame length in bytes and PCM bytes per frame (codesize) for the
// parameters held in a codec handle.
ULONG A2dpSbcFrameLength(const sbc_t* handle);
ULONG A2dpSbcCodesize(const sbc_t* handle);

// Sink: decodes one media packet received on the stream's media channel and
// hands the PCM of each frame to the SinkStream. Runs on the work-item thread.
void A2dpSinkProcessAudio(A2dpContext* context, const UCHAR* packet, ULONG length);

// Source: takes one contiguous piece of the PCM the render stream wrote (any
// length), encodes it into SBC frames and sends each packet when it is full.
void A2dpSourcePcmIntake(A2dpContext* context, const UCHAR* pcm, ULONG length);

// Source: completes the header of the packet being built and sends it on the
// media channel; the next packet starts empty whatever the send reported.
void A2dpSendMediaPacket(A2dpContext* context);
