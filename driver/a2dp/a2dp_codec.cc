// Codec reset, the encoder bitpool of a stream and the stream format.
#include "driver/a2dp/a2dp_codec.h"

#include "driver/a2dp/a2dp_settings.h"
#include "driver/core/trace.h"

namespace {

// RTP header (12) and the SBC payload header (1) come before the first frame.
constexpr ULONG kWriteOffset = 13;
// SCMS-T adds one content-protection header octet.
constexpr ULONG kWriteOffsetScmsT = 14;
// Media packet overhead taken off the packet limit before frames are counted.
constexpr USHORT kPacketOverhead = 16;
// Length of an SBC frame of 16 blocks, eight subbands, joint stereo: 2 x bitpool + 13.
constexpr USHORT kFrameFixedLength = 13;

// The negotiated parameters of the handle, which the library's init and
// reinit overwrite with its defaults.
struct SbcParameters {
  uint8_t frequency;
  uint8_t blocks;
  uint8_t subbands;
  uint8_t mode;
  uint8_t allocation;
  uint8_t bitpool;
};

SbcParameters SaveParameters(const sbc_t& handle) {
  return {handle.frequency, handle.blocks, handle.subbands, handle.mode, handle.allocation, handle.bitpool};
}

void RestoreParameters(sbc_t& handle, const SbcParameters& p) {
  handle.frequency = p.frequency;
  handle.blocks = p.blocks;
  handle.subbands = p.subbands;
  handle.mode = p.mode;
  handle.allocation = p.allocation;
  handle.bitpool = p.bitpool;
  handle.endian = SBC_LE;
}

// Lowers the bitpool just enough to fit one frame more into a packet, while
// the lowered value stays in the upper half of the negotiated range.
UCHAR BitpoolForPacket(USHORT packet_limit, UCHAR min, UCHAR max) {
  const USHORT available = static_cast<USHORT>(packet_limit - kPacketOverhead);
  const USHORT frames = static_cast<USHORT>(available / static_cast<USHORT>(2 * max + kFrameFixedLength) + 1);
  const USHORT lowered = static_cast<USHORT>(static_cast<USHORT>(available / frames - kFrameFixedLength) / 2);
  const UCHAR candidate = static_cast<UCHAR>(lowered);
  const UCHAR middle = static_cast<UCHAR>((min + max) / 2);
  // A packet limit too small for one frame wraps the arithmetic; the encoder
  // must still never run above the negotiated maximum.
  if (candidate < middle || candidate > max) return max;
  return candidate;
}

}  // namespace

namespace {

// The reset itself, with the codec's lock held.
BOOLEAN ResetLocked(A2dpCodecContext* codec, bool content_protection) {
  sbc_t& handle = codec->Handle;
  const SbcParameters negotiated = SaveParameters(handle);
  const int result = codec->CodecReady ? sbc_reinit(&handle, 0) : sbc_init(&handle, 0);
  RestoreParameters(handle, negotiated);
  codec->FramesInPacket = 0;
  codec->WriteOffset = content_protection ? kWriteOffsetScmsT : kWriteOffset;
  if (result < 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "codec %s failed: %d", codec->CodecReady ? "reinit" : "init", result);
    if (!codec->CodecReady) codec->Codesize = 0;
    return FALSE;
  }
  codec->CodecReady = 1;
  codec->Codesize = static_cast<USHORT>(sbc_get_codesize(&handle));
  return TRUE;
}

BOOLEAN Reset(A2dpContext* context, bool empty_remainder) {
  A2dpCodecContext* codec = context->Codec;
  if (codec == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "codec reset without a codec context");
    return FALSE;
  }
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);  // waits for an intake that is encoding
  if (empty_remainder) context->RemainderFill = 0;
  const BOOLEAN done = ResetLocked(codec, context->ContentProtectionActive);
  const ULONG codesize = codec->Codesize, write_offset = codec->WriteOffset;
  KeReleaseSpinLock(&codec->Lock, irql);
  if (done) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "codec reset: codesize %u, write offset %u", codesize,
                write_offset);
  }
  return done;
}

}  // namespace

BOOLEAN A2dpCodecReset(A2dpContext* context) { return Reset(context, false); }

BOOLEAN A2dpCodecResetAtSourceStart(A2dpContext* context) { return Reset(context, true); }

void A2dpCodecFinish(A2dpCodecContext* codec) {
  if (codec == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);
  if (codec->CodecReady) {
    sbc_finish(&codec->Handle);
    codec->CodecReady = 0;
    codec->Codesize = 0;
  }
  KeReleaseSpinLock(&codec->Lock, irql);
}

UCHAR A2dpSetStreamBitpool(A2dpContext* context, USHORT packet_limit) {
  A2dpCodecContext* codec = context->Codec;
  if (codec == nullptr) {
    context->PacketLimit = packet_limit;  // no codec, so no intake to race with
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "no codec context for the stream bitpool");
    return 0;
  }
  const UCHAR min = context->MinBitpool;
  const UCHAR max = context->MaxBitpool;
  UCHAR bitpool;
  if (A2dpSettingPrefer48kHz()) {
    bitpool = max;
  } else if (max <= min) {
    bitpool = min;
  } else {
    bitpool = BitpoolForPacket(packet_limit, min, max);
  }
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);  // the intake reads both
  context->PacketLimit = packet_limit;
  codec->Handle.bitpool = bitpool;
  KeReleaseSpinLock(&codec->Lock, irql);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "packet limit %u, bitpool %u (range %u..%u)", packet_limit, bitpool,
              min, max);
  if (A2dpSettingShowCurrentBitpool()) A2dpSettingWriteBitpool(bitpool);
  return bitpool;
}

ULONG A2dpGetStreamFormat(A2dpContext* context) {
  if (context->Codec == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "no codec context; stream format 0x%08X kept", context->StreamFormat);
    return context->StreamFormat;
  }
  const sbc_t& handle = context->Codec->Handle;
  context->StreamFormat = static_cast<ULONG>(handle.mode) << 16 | handle.frequency;
  return context->StreamFormat;
}
