// Choice of the remote SEP and of one SBC configuration from a capability.
#include <cstring>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_settings.h"
#include "driver/avdtp/avdtp_defs.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"

namespace {

// Octets of a Media Codec element, category octet first.
constexpr size_t kCategoryOctet = 0;
// Counts the octets that follow it, so a whole element takes this value plus two: a length of 6
// means the element ends at octet 7.
constexpr size_t kLengthOctet = 1;
constexpr size_t kCodecTypeOctet = 3;
constexpr size_t kSbcOctet0 = 4;  // sampling frequency, channel mode
constexpr size_t kSbcOctet1 = 5;  // block length, subbands, allocation method
constexpr size_t kMinBitpoolOctet = 6;
constexpr size_t kMaxBitpoolOctet = 7;
// Media type, codec type and the four SBC octets.
constexpr UCHAR kSbcInfoLength = 6;

// One value of a field: its bit in the SBC information octet and its code in
// the SBC frame header (the handle's encoding).
struct SbcValue {
  // A capability may have several of these bits set in one field; the configuration built from it
  // carries the bit of the one chosen value.
  UCHAR bit;
  UCHAR code;
};

// The count must match the table behind order, because PickValue walks exactly that many entries.
struct SbcField {
  const char* name;
  const SbcValue* order;  // preference order
  size_t count;
};

constexpr SbcValue kFrequencies[] = {
    {0x20, SBC_FREQ_44100}, {0x10, SBC_FREQ_48000}, {0x40, SBC_FREQ_32000}, {0x80, SBC_FREQ_16000}};
// The first two rates are swapped against kFrequencies: a remote offering both (bits 0x30) gets
// 0x10, 48 kHz, from this table and 0x20, 44.1 kHz, from the other.
constexpr SbcValue kFrequencies48[] = {
    {0x10, SBC_FREQ_48000}, {0x20, SBC_FREQ_44100}, {0x40, SBC_FREQ_32000}, {0x80, SBC_FREQ_16000}};
constexpr SbcValue kModes[] = {
    {0x01, SBC_MODE_JOINT_STEREO}, {0x02, SBC_MODE_STEREO}, {0x04, SBC_MODE_DUAL_CHANNEL}, {0x08, SBC_MODE_MONO}};
constexpr SbcValue kBlocks[] = {{0x10, SBC_BLK_16}, {0x20, SBC_BLK_12}, {0x40, SBC_BLK_8}, {0x80, SBC_BLK_4}};
constexpr SbcValue kSubbands[] = {{0x04, SBC_SB_8}, {0x08, SBC_SB_4}};
constexpr SbcValue kAllocations[] = {{0x01, SBC_AM_LOUDNESS}, {0x02, SBC_AM_SNR}};

// The render endpoint's PCM is what the source role encodes, so only its
// rate will do: 44.1 kHz, or 48 kHz with Prefer48kHz.
constexpr SbcValue kEndpoint44[] = {{0x20, SBC_FREQ_44100}};
constexpr SbcValue kEndpoint48[] = {{0x10, SBC_FREQ_48000}};

constexpr SbcField kFrequencyField = {"sampling frequency", kFrequencies, 4};
constexpr SbcField kFrequency48Field = {"sampling frequency", kFrequencies48, 4};
constexpr SbcField kEndpoint44Field = {"sampling frequency", kEndpoint44, 1};
constexpr SbcField kEndpoint48Field = {"sampling frequency", kEndpoint48, 1};
constexpr SbcField kModeField = {"channel mode", kModes, 4};
constexpr SbcField kBlocksField = {"block length", kBlocks, 4};
constexpr SbcField kSubbandsField = {"subbands", kSubbands, 2};
constexpr SbcField kAllocationField = {"allocation method", kAllocations, 2};

// The values chosen from one capability, before any of them is applied.
struct SbcChoice {
  SbcValue frequency;
  SbcValue mode;
  SbcValue blocks;
  SbcValue subbands;
  SbcValue allocation;  // bit 0: none offered, the handle keeps its value
  UCHAR min_bitpool;
  UCHAR max_bitpool;
};

// The first entry of the table whose bit is offered wins, whatever the numeric order of the bits.
// When nothing matches, *value is left untouched and the caller has to deal with it.
bool PickValue(const SbcField& field, UCHAR offered, SbcValue* value) {
  for (size_t i = 0; i < field.count; ++i) {
    if (offered & field.order[i].bit) {
      *value = field.order[i];
      return true;
    }
  }
  return false;
}

// For the fields a configuration cannot do without: a miss is traced and ends the selection.
// Allocation goes through PickValue directly because it may be missing.
bool PickRequired(const SbcField& field, UCHAR offered, SbcValue* value) {
  if (PickValue(field, offered, value)) return true;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no supported %s in offered bits 0x%02X", field.name, offered);
  return false;
}

bool IsSbcElement(const UCHAR* capability) {
  if (capability == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no codec capability");
    return false;
  }
  // The length is tested before an SBC octet is read: 6 or more puts octets 2 to 7 inside the
  // element. A longer element is accepted and its extra octets are ignored.
  if (capability[kCategoryOctet] != AVDTP_CAT_MEDIA_CODEC || capability[kLengthOctet] < kSbcInfoLength) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "codec element category %u length %u holds no SBC information",
                capability[kCategoryOctet], capability[kLengthOctet]);
    return false;
  }
  if (capability[kCodecTypeOctet] != AVDTP_CODEC_SBC) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "codec type 0x%02X is not SBC", capability[kCodecTypeOctet]);
    return false;
  }
  return true;
}

// The remote's range, raised to the driver's floor and capped by the
// context's maximum. A remote that cannot go as low as that maximum is run at
// its own minimum, which the PC codes up to 53; only a range without a value
// both sides can use is refused.
bool PickBitpool(const A2dpContext* context, const UCHAR* capability, SbcChoice* choice) {
  const UCHAR remote_min = capability[kMinBitpoolOctet];
  const UCHAR remote_max = capability[kMaxBitpoolOctet];
  // With a context maximum of 36 and a lower floor, a remote range of 2..53 starts at the larger
  // of 2 and the floor and ends at 36. A remote range of 40..53 gives 40 and 36, an empty range
  // that the next step turns into 40..40.
  choice->min_bitpool = remote_min < A2DP_MIN_BITPOOL ? A2DP_MIN_BITPOOL : remote_min;
  choice->max_bitpool = remote_max < context->MaxBitpool ? remote_max : context->MaxBitpool;
  // The comparison with remote_max keeps the exception to values the remote really offers. A range
  // that ends below the driver's floor, or whose minimum exceeds its own maximum, stays empty and
  // is refused below.
  if (choice->min_bitpool > choice->max_bitpool && choice->min_bitpool <= A2DP_MAX_BITPOOL &&
      choice->min_bitpool <= remote_max) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "remote minimum bitpool %u above the maximum %u: bitpool %u",
                remote_min, context->MaxBitpool, choice->min_bitpool);
    choice->max_bitpool = choice->min_bitpool;
  }
  if (choice->min_bitpool > choice->max_bitpool) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no usable bitpool: remote %u..%u, context maximum %u", remote_min,
                remote_max, context->MaxBitpool);
    return false;
  }
  return true;
}

// The role is not stored in the context: it follows from which slot of the signalling context
// points back to it. A context without signalling counts as not being the source.
bool IsSourceRole(const A2dpContext* context) {
  return context->Signalling != nullptr && context->Signalling->SourceA2dp == context;
}

// Reads the registry on each call, so it has to run before ApplyChoice takes the codec's spin
// lock. The result refers to a constant table entry and needs no release.
const SbcField& FrequencyField(const A2dpContext* context) {
  const bool prefer48 = A2dpSettingPrefer48kHz();
  if (IsSourceRole(context)) return prefer48 ? kEndpoint48Field : kEndpoint44Field;
  return prefer48 ? kFrequency48Field : kFrequencyField;
}

// Fills only *choice. The context and the codec handle stay as they were, so a refusal at any
// field leaves no half-applied configuration.
bool ChooseSbc(const A2dpContext* context, const UCHAR* capability, SbcChoice* choice) {
  const UCHAR octet0 = capability[kSbcOctet0];
  const UCHAR octet1 = capability[kSbcOctet1];
  // Octet 0 holds the frequencies in its upper four bits and the channel modes in its lower four.
  // The table bits already lie within the mask; masking makes the trace show this field alone.
  if (!PickRequired(FrequencyField(context), octet0 & 0xF0, &choice->frequency)) {
    if (IsSourceRole(context)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "the render endpoint runs at %s",
                  A2dpSettingPrefer48kHz() ? "48 kHz" : "44.1 kHz");
    }
    return false;
  }
  if (!PickRequired(kModeField, octet0 & 0x0F, &choice->mode) ||
      !PickRequired(kBlocksField, octet1 & 0xF0, &choice->blocks) ||
      !PickRequired(kSubbandsField, octet1 & 0x0C, &choice->subbands)) {
    return false;
  }
  if (!PickValue(kAllocationField, octet1 & 0x03, &choice->allocation)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_A2DP, "no allocation method offered; configured without one");
    // A zero bit adds nothing to the configuration octet and tells ApplyChoice to skip the
    // handle's allocation.
    choice->allocation = {0, 0};
  }
  return PickBitpool(context, capability, choice);
}

void WriteConfiguration(const SbcChoice& choice, PUCHAR out) {
  out[0] = AVDTP_CAT_MEDIA_TRANSPORT;  // the 16-bit value 1, low octet first
  out[1] = 0x00;
  out[2] = AVDTP_CAT_MEDIA_CODEC;
  out[3] = kSbcInfoLength;
  out[4] = AVDTP_MEDIA_TYPE_AUDIO << 4;
  out[5] = AVDTP_CODEC_SBC;
  out[6] = choice.frequency.bit | choice.mode.bit;
  out[7] = choice.blocks.bit | choice.subbands.bit | choice.allocation.bit;
  out[8] = choice.min_bitpool;
  out[9] = choice.max_bitpool;
}

// Precondition: context->Codec is not null, which A2dpSelectCapabilities checks first. The
// handle's fields change together under the lock, so an encoder never sees a mix of two
// configurations.
void ApplyChoice(A2dpContext* context, const SbcChoice& choice) {
  A2dpCodecContext* codec = context->Codec;
  sbc_t& handle = codec->Handle;
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);  // an intake may still be encoding
  handle.frequency = choice.frequency.code;
  handle.mode = choice.mode.code;
  handle.blocks = choice.blocks.code;
  handle.subbands = choice.subbands.code;
  if (choice.allocation.bit != 0) handle.allocation = choice.allocation.code;
  // Encoding runs at the upper end of the agreed range; the sink path replaces this value with the
  // bitpool found in each packet.
  handle.bitpool = choice.max_bitpool;
  KeReleaseSpinLock(&codec->Lock, irql);
  context->MinBitpool = choice.min_bitpool;
  // Until now this field held the cap that PickBitpool read; from here on it holds the negotiated
  // upper end.
  context->MaxBitpool = choice.max_bitpool;
}

// The local SEP's configuration buffer to write into: the one it holds when
// that is an SBC configuration's size (the buffer is sized by its length
// octet), else a new one.
PUCHAR ConfigurationBuffer(const AvdtpLocalSep* sep) {
  if (sep->Configuration != nullptr && sep->Configuration[kLengthOctet] + 2u == AVDTP_SBC_CONFIG_LENGTH) {
    return sep->Configuration;
  }
  // The new buffer is not attached to the SEP here. The caller compares the pointer with
  // sep->Configuration to know whether it owns the buffer.
  auto* buffer = static_cast<PUCHAR>(CVN_ALLOC(AVDTP_SBC_CONFIG_LENGTH));
  if (buffer == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no configuration buffer for SEID %u", sep->Seid);
  }
  return buffer;
}

// On success the SEP holds the new codec element and *remote_sep points to the entry found in the
// signalling context; on failure *remote_sep is null and the SEP keeps its configuration.
BOOLEAN ChooseBestRemoteSep(A2dpContext* context, UCHAR remote_tsep, AvdtpRemoteSep** remote_sep) {
  *remote_sep = nullptr;
  AvdtpContext* signalling = context->Signalling;
  if (signalling == nullptr || signalling->CurrentSep == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no current local SEP to configure");
    return FALSE;
  }
  AvdtpRemoteSep* remote = nullptr;
  if (!AvdtpFindRemoteSep(signalling, remote_tsep, AVDTP_MEDIA_TYPE_AUDIO, AVDTP_CODEC_SBC, &remote)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no SBC remote SEP of type %u", remote_tsep);
    return FALSE;
  }
  AvdtpLocalSep* sep = signalling->CurrentSep;
  // Obtained before the selection because A2dpSelectCapabilities changes the codec handle: running
  // out of memory here leaves the handle as it was.
  PUCHAR buffer = ConfigurationBuffer(sep);
  if (buffer == nullptr) return FALSE;
  PUCHAR selected = nullptr;
  ULONG length = 0;
  if (!A2dpSelectCapabilities(context, remote->CodecElement, &selected, &length)) {
    // Only a newly allocated buffer is freed; the SEP's own buffer stays attached to it.
    if (buffer != sep->Configuration) CVN_FREE(buffer);
    return FALSE;
  }
  // Skips the two octets of the transport element, since the SEP stores the codec element alone,
  // starting at its category octet.
  std::memcpy(buffer, selected + 2, AVDTP_SBC_CONFIG_LENGTH);
  CVN_FREE(selected);
  // The old buffer goes only after the new one is filled. When the SEP's buffer was reused, the
  // copy above has already updated it in place.
  if (buffer != sep->Configuration) {
    if (sep->Configuration) CVN_FREE(sep->Configuration);
    sep->Configuration = buffer;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_A2DP, "remote SEID %u chosen for SEID %u", remote->Seid, sep->Seid);
  *remote_sep = remote;
  return TRUE;
}

}  // namespace

// Must run before anything takes the codec's lock, which is initialised here. Of the handle only
// the PCM byte order is set; the stream parameters come later from ApplyChoice. A null codec is
// accepted.
void A2dpContextInitFields(A2dpContext* context, A2dpCodecContext* codec, bool sink_role) {
  context->Codec = codec;
  context->State = A2DP_STATE_IDLE;
  context->MaxBitpool = A2dpSettingMaxBitpool();
  context->ContentProtectionEnabled = sink_role ? A2dpSettingSinkCpEnabled() : A2dpSettingCpEnabled();
  if (codec != nullptr) {
    KeInitializeSpinLock(&codec->Lock);
    codec->Handle.endian = SBC_LE;
  }
}

// On success the caller owns *configuration and releases it with CVN_FREE; on failure the outputs
// are null and 0.
BOOLEAN A2dpSelectCapabilities(A2dpContext* context, const UCHAR* capability, PUCHAR* configuration, ULONG* length) {
  *configuration = nullptr;
  *length = 0;
  if (context->Codec == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "context has no codec");
    return FALSE;
  }
  SbcChoice choice{};
  if (!IsSbcElement(capability) || !ChooseSbc(context, capability, &choice)) return FALSE;
  // Allocated before ApplyChoice, so that a failure cannot leave the handle set to a configuration
  // the caller never received.
  auto* out = static_cast<PUCHAR>(CVN_ALLOC(A2DP_SELECTED_CONFIG_LENGTH));
  if (out == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_A2DP, "no buffer for the chosen configuration");
    return FALSE;
  }
  WriteConfiguration(choice, out);
  ApplyChoice(context, choice);
  *configuration = out;
  *length = A2DP_SELECTED_CONFIG_LENGTH;
  return TRUE;
}

// The remote end must have the opposite role: a local sink looks for a source.
BOOLEAN A2dpSnkChooseBestRemoteSep(A2dpContext* context, AvdtpRemoteSep** remote_sep) {
  return ChooseBestRemoteSep(context, AVDTP_TSEP_SOURCE, remote_sep);
}

BOOLEAN A2dpSrcChooseBestRemoteSep(A2dpContext* context, AvdtpRemoteSep** remote_sep) {
  return ChooseBestRemoteSep(context, AVDTP_TSEP_SINK, remote_sep);
}

// The flag moves the payload header by one octet, from a 13-octet to a 14-octet header.
// A2dpSendMediaPacket reads it more than once per packet, so it must not change in between.
void A2dpSetContentProtectionActive(A2dpContext* context, bool active) {
  A2dpCodecContext* codec = context->Codec;
  // Without a codec there is no lock to take, and the source intake returns before it reads the
  // flag.
  if (codec == nullptr) {
    context->ContentProtectionActive = active;
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&codec->Lock, &irql);  // the intake reads it for each packet header
  context->ContentProtectionActive = active;
  KeReleaseSpinLock(&codec->Lock, irql);
}

// Reports the setting captured at initialisation, not whether the current stream uses content
// protection.
bool A2dpIsContentProtectionEnabled(const A2dpContext* context) { return context->ContentProtectionEnabled; }
