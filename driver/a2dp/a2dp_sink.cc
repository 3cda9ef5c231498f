// Sink media path: each media packet on the stream's media channel is cut
// into SBC frames, and the PCM of every frame that decodes goes to the
// SinkStream. No PCM is queued here; the service does the buffering.
#include <sbc/sbc.h>

#include "driver/a2dp/a2dp_media.h"
#include "driver/core/sink_stream.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"

namespace {

// The third octet of an SBC frame is its bitpool.
constexpr ULONG kFrameBitpoolOffset = 2;
// The payload header and the first frame's octets up to its bitpool.
constexpr ULONG kMinPayload = 1 + kFrameBitpoolOffset;
// SBC media payload header: only the frame count is used.
constexpr UCHAR kPayloadFrameCountMask = 0x0F;
// The PCM of the largest frame (16 blocks, eight subbands, two channels), so
// that a frame of any shape the stream turns to fits.
constexpr size_t kScratchSize = 512;

struct SbcShape {
  ULONG subbands;
  ULONG blocks;
  ULONG channels;
};

SbcShape ShapeOf(const sbc_t* handle) {
  return {handle->subbands == SBC_SB_8 ? 8u : 4u, 4u * ((handle->blocks & 3u) + 1u),
          handle->mode == SBC_MODE_MONO ? 1u : 2u};
}

// An SBC frame starts with this octet.
constexpr UCHAR kSbcSyncword = 0x9C;

// The parameters the decoder may write into the handle.
struct SbcParameters {
  UCHAR frequency, blocks, subbands, mode, allocation, bitpool, endian;
};

SbcParameters SaveParameters(const sbc_t* h) {
  return {h->frequency, h->blocks, h->subbands, h->mode, h->allocation, h->bitpool, h->endian};
}

void RestoreParameters(sbc_t* h, const SbcParameters& p) {
  h->frequency = p.frequency;
  h->blocks = p.blocks;
  h->subbands = p.subbands;
  h->mode = p.mode;
  h->allocation = p.allocation;
  h->bitpool = p.bitpool;
  h->endian = p.endian;
}

bool SameShape(const SbcParameters& a, const SbcParameters& b) {
  return a.frequency == b.frequency && a.blocks == b.blocks && a.subbands == b.subbands && a.mode == b.mode &&
         a.allocation == b.allocation;
}

// Frame header octet 1: frequency 7..6, blocks 5..4, mode 3..2, allocation 1,
// subbands 0; octet 2: the bitpool.
SbcParameters HeaderParameters(const UCHAR* frame, UCHAR endian) {
  const UCHAR h = frame[1];
  return {static_cast<UCHAR>(h >> 6), static_cast<UCHAR>((h >> 4) & 3u), static_cast<UCHAR>(h & 1u),
          static_cast<UCHAR>((h >> 2) & 3u), static_cast<UCHAR>((h >> 1) & 1u), frame[kFrameBitpoolOffset], endian};
}

// The length the frame's own header gives.
ULONG OwnLength(const UCHAR* frame, UCHAR endian) {
  sbc_t shape{};
  RestoreParameters(&shape, HeaderParameters(frame, endian));
  return A2dpSbcFrameLength(&shape);
}

// Undoes a failed decode: the decoder set itself up from a first frame that
// then failed, so it starts over with the parameters it had.
void UndoFailedDecode(sbc_t* handle, const SbcParameters& before) {
  if (!SameShape(SaveParameters(handle), before)) sbc_reinit(handle, 0);
  RestoreParameters(handle, before);
}

ssize_t Decode(sbc_t* handle, const UCHAR* frame, ULONG length, UCHAR* pcm, size_t* written) {
  *written = 0;
  return sbc_decode(handle, frame, length, pcm, kScratchSize, written);
}

// Decodes the frame at `offset` of a packet with `available` octets left
// from there, cut at `cut` octets, and delivers its PCM. Returns the octets
// the frame takes: its own length when it decoded, else the cut length.
//
// After a codec reset the decoder sets up its synthesis state from the first
// frame it is given, even one that then fails; a broken first frame would
// garble the whole stream. Such a frame is kept from the decoder when it has
// no sync word, and undone when it failed after changing the stream's shape.
// A well-formed frame longer than the cut (the remote streams another shape
// than configured, or a higher bitpool) is decoded again at the length its
// header gives, and its shape is adopted only when it then decodes.
// *delivered is the PCM the frame produced, for the caller to pass on.
ULONG DecodeFrame(sbc_t* handle, const UCHAR* frame, ULONG cut, ULONG available, UCHAR* pcm, ULONG offset,
                  ULONG* delivered) {
  *delivered = 0;
  if (frame[0] != kSbcSyncword) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "frame at offset %u failed to decode: no sync word", offset);
    return cut;
  }
  const SbcParameters before = SaveParameters(handle);
  size_t written = 0;
  ssize_t result = Decode(handle, frame, cut, pcm, &written);
  if (result <= 0) {
    UndoFailedDecode(handle, before);
    const ULONG own = OwnLength(frame, before.endian);
    if (own > cut && own <= available) {
      // Another shape needs a decoder set up for it: the frame becomes the
      // first one after a reset, so a failure leaves nothing of it behind.
      if (!SameShape(HeaderParameters(frame, before.endian), before)) sbc_reinit(handle, 0);
      result = Decode(handle, frame, own, pcm, &written);
      if (result > 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "frame at offset %u of %u octets, not %u: followed", offset,
                    own, cut);
      } else {
        UndoFailedDecode(handle, before);
      }
    }
  }
  if (result <= 0) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "frame at offset %u failed to decode: %zd", offset, result);
    return cut;
  }
  // Only what the frame produced: a frame smaller than the stream's leaves
  // the rest of the scratch buffer unwritten.
  *delivered = static_cast<ULONG>(written);
  return static_cast<ULONG>(result);
}

}  // namespace

ULONG A2dpSbcFrameLength(const sbc_t* handle) {
  const SbcShape s = ShapeOf(handle);
  const ULONG bitpool = handle->bitpool;
  ULONG bits;
  switch (handle->mode & 3u) {
    case SBC_MODE_MONO:
    case SBC_MODE_DUAL_CHANNEL:
      bits = s.blocks * s.channels * bitpool;
      break;
    case SBC_MODE_STEREO:
      bits = s.blocks * bitpool;
      break;
    default:  // joint stereo: one join bit per subband
      bits = s.subbands + s.blocks * bitpool;
      break;
  }
  return 4 + (4 * s.subbands * s.channels) / 8 + (bits + 7) / 8;
}

ULONG A2dpSbcCodesize(const sbc_t* handle) {
  const SbcShape s = ShapeOf(handle);
  return s.subbands * s.blocks * s.channels * 2;
}

// The decoding runs on the sink-role device's thread, its codec's reset and
// configuration on the thread of the remote's signalling (another device's
// when the source-role device carries the BRBs): the decoder holds the
// codec's lock while it touches the handle, and lets go of it to pass PCM on.
void A2dpSinkProcessAudio(A2dpContext* context, const UCHAR* packet, ULONG length) {
  A2dpCodecContext* codec = context->Codec;
  if (codec == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "media packet of %u octets before stream configuration: dropped",
                length);
    return;
  }
  const ULONG header = A2dpMediaHeaderSize(context);
  if (length < header + kMinPayload) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "media packet of %u octets too short for header %u: dropped", length,
                header);
    return;
  }
  auto* pcm = static_cast<UCHAR*>(CVN_ALLOC(kScratchSize));
  if (pcm == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no PCM buffer of %u octets: packet dropped",
                static_cast<ULONG>(kScratchSize));
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);
  if (!codec->CodecReady) {
    KeReleaseSpinLock(&codec->Lock, irql);
    CVN_FREE(pcm);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "media packet of %u octets before stream configuration: dropped",
                length);
    return;
  }
  const ULONG declared = packet[header - 1] & kPayloadFrameCountMask;
  sbc_t* handle = &codec->Handle;
  handle->bitpool = packet[header + kFrameBitpoolOffset];
  // Whatever the bitpool octet says, a frame is at most 1032 octets (dual
  // channel, bitpool 255): the cutting below cannot overflow.
  ULONG frame_length = A2dpSbcFrameLength(handle);
  if (length != header + declared * frame_length) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "media packet length %u differs from frame length %u x %u frames",
                length, frame_length, declared);
  }
  // Cut by the frame length, never by the declared count; a short tail is
  // ignored. A frame that decodes gives its own length, and the stream's
  // shape and bitpool from then on.
  for (ULONG offset = header; length - offset >= frame_length;) {
    ULONG delivered = 0;
    offset += DecodeFrame(handle, packet + offset, frame_length, length - offset, pcm, offset, &delivered);
    frame_length = A2dpSbcFrameLength(handle);
    if (delivered == 0) continue;
    KeReleaseSpinLock(&codec->Lock, irql);
    SinkStreamDeliver(pcm, delivered);
    KeAcquireSpinLock(&codec->Lock, &irql);
    if (!codec->CodecReady) break;       // finished meanwhile
    frame_length = A2dpSbcFrameLength(handle);  // or reset to another shape
  }
  KeReleaseSpinLock(&codec->Lock, irql);
  CVN_FREE(pcm);
}
