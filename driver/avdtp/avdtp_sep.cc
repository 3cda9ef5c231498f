/*
 * Keeps the tables of local and remote stream end points and builds or checks the parameters that
 * describe them. The two local SEPs get their own capability buffers at init, and these answer the
 * remote's queries and supply part of SET_CONFIGURATION. For the remote's SEPs, capability lists
 * are parsed into codec elements, which the search by codec type then reads to record the chosen
 * SEP and its SEID in the context. The context owns these buffers, and the free functions clear
 * their pointers.
 */
#include "driver/avdtp/avdtp_sep.h"

#include <cstring>

#include "driver/a2dp/a2dp_context.h"
#include "driver/a2dp/a2dp_settings.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

// Media Transport; Media Codec SBC: all frequencies given per SEP, every channel
// mode, blocks 4-16, eight subbands, loudness, bitpool 2..53; SCMS-T.
constexpr UCHAR kSourceCaps[AVDTP_LOCAL_CAPS_LENGTH] = {
    0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00};
constexpr UCHAR kSinkCaps[AVDTP_LOCAL_CAPS_LENGTH] = {
    0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xF5, 0x02, 0x35, 0x04, 0x02, 0x02, 0x00};
// Counted from the start of the whole capability list: two octets of Media Transport, then the
// category, length, media type and codec type of the codec element.
constexpr size_t kSbcFrequencyOctet = 6;
// The upper four bits select the sampling frequency; the channel modes in the lower four are the
// same in both values.
constexpr UCHAR kSource44100 = 0x2F;
constexpr UCHAR kSource48000 = 0x1F;
constexpr size_t kCodecTypeOctet = 3;  // in a Media Codec element

// A role that is not present counts as having content protection disabled.
bool CpEnabledOf(const A2dpContext* a2dp) { return a2dp != nullptr && a2dp->ContentProtectionEnabled; }

}  // namespace

NTSTATUS AvdtpLocalSepInit(AvdtpContext* context) {
  static const UCHAR* const kCaps[AVDTP_LOCAL_SEP_COUNT] = {kSourceCaps, kSinkCaps};
  for (UCHAR i = 0; i < AVDTP_LOCAL_SEP_COUNT; ++i) {
    AvdtpLocalSep& sep = context->LocalSeps[i];
    // SEID is index plus one, so the source is SEID 1 at index 0 and the sink SEID 2 at index 1.
    // Other code indexes LocalSeps by role and depends on this order.
    sep.Seid = static_cast<UCHAR>(i + 1);
    sep.Tsep = i == 0 ? AVDTP_TSEP_SOURCE : AVDTP_TSEP_SINK;
    sep.MediaType = AVDTP_MEDIA_TYPE_AUDIO;
    sep.Configuration = nullptr;
    sep.CapabilitiesLength = AVDTP_LOCAL_CAPS_LENGTH;
    sep.StreamState = AVDTP_STATE_IDLE;
    sep.OpenAccepted = 0;
    // Each SEP needs a writable copy because AvdtpGetCapabilitiesAnswer changes the frequency
    // octet in place.
    sep.Capabilities = static_cast<PUCHAR>(CVN_ALLOC(AVDTP_LOCAL_CAPS_LENGTH));
    if (sep.Capabilities == nullptr) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no capability buffer for SEID %u", sep.Seid);
      AvdtpLocalSepFree(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(sep.Capabilities, kCaps[i], AVDTP_LOCAL_CAPS_LENGTH);
  }
  return STATUS_SUCCESS;
}

void AvdtpLocalSepFree(AvdtpContext* context) {
  for (auto& sep : context->LocalSeps) {
    if (sep.Configuration) CVN_FREE(sep.Configuration);
    if (sep.Capabilities) CVN_FREE(sep.Capabilities);
    sep.Configuration = nullptr;
    sep.Capabilities = nullptr;
  }
}

AvdtpLocalSep* AvdtpFindLocalSep(AvdtpContext* context, UCHAR seid) {
  seid &= 0x3F;
  // The count is capped at the size of the array. SEID 0 finds nothing, since local SEIDs start at
  // 1.
  const UCHAR count = context->LocalSepCount < AVDTP_LOCAL_SEP_COUNT ? context->LocalSepCount : AVDTP_LOCAL_SEP_COUNT;
  for (UCHAR i = 0; i < count; ++i) {
    if (context->LocalSeps[i].Seid == seid) return &context->LocalSeps[i];
  }
  return nullptr;
}

// Walks a list of elements, each a category, a length n and n octets. The slot receives an
// allocated copy of the codec element, header included, which the caller's record then owns. If no
// codec element is found or memory runs out, the slot keeps its old value.
void AvdtpParseCapabilityElement(AvdtpContext* context, const UCHAR* elements, ULONG length,
                                 PUCHAR* configuration_slot, UCHAR* scms_t) {
  *scms_t = 0;
  if (elements == nullptr || length < 2) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "capability list of %u octets has no element", length);
    return;
  }
  const bool cp_enabled = CpEnabledOf(context->SourceA2dp) || CpEnabledOf(context->SinkA2dp);
  PUCHAR codec = nullptr;
  ULONG p = 0;
  while (p + 2 <= length) {
    const UCHAR category = elements[p];
    const ULONG n = elements[p + 1];
    // Checked before the element's contents are read. In a 10-octet list, an element at 2 with n =
    // 6 ends exactly at 10 and passes; n = 7 stops the walk, and elements found before it still
    // count.
    if (p + 2 + n > length) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "element category %u at %u runs past the end (%u octets)",
                  category, p, length);
      break;
    }
    switch (category) {
      case AVDTP_CAT_MEDIA_CODEC: {
        auto* copy = static_cast<PUCHAR>(CVN_ALLOC(n + 2));
        if (copy == nullptr) {
          TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no buffer for a %u-octet codec element", n + 2);
          if (codec) CVN_FREE(codec);
          return;
        }
        std::memcpy(copy, elements + p, n + 2);
        // If the list has several codec elements, the last one wins.
        if (codec) CVN_FREE(codec);
        codec = copy;
        break;
      }
      case AVDTP_CAT_CONTENT_PROTECTION:
        // The protection type is little-endian: octets 0x02 0x00 give 0x0002. With content
        // protection disabled in both roles, the remote's support is not reported.
        if (cp_enabled && n == 2 && (elements[p + 2] | elements[p + 3] << 8) == AVDTP_CP_TYPE_SCMS_T) *scms_t = 1;
        break;
      case AVDTP_CAT_MEDIA_TRANSPORT:
      case AVDTP_CAT_REPORTING:
      case AVDTP_CAT_RECOVERY:
      case AVDTP_CAT_HEADER_COMPRESSION:
      case AVDTP_CAT_MULTIPLEXING:
        break;
      default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "unknown service category %u skipped", category);
        break;
    }
    p += 2 + n;
  }
  if (codec == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "no Media Codec element in %u octets", length);
    return;
  }
  // The old element is freed only now that its replacement exists.
  if (*configuration_slot) CVN_FREE(*configuration_slot);
  *configuration_slot = codec;
}

// Takes the first fitting SEP in table order and stores its SEID for later commands. Without a
// match both the choice and RemoteSeid are cleared.
BOOLEAN AvdtpFindRemoteSep(AvdtpContext* context, UCHAR tsep, UCHAR media_type, UCHAR codec_type,
                           AvdtpRemoteSep** record) {
  for (UCHAR i = 0; i < context->RemoteSepCount; ++i) {
    AvdtpRemoteSep& remote = context->RemoteSeps[i];
    if (remote.Tsep != tsep || remote.MediaType != media_type) continue;
    // The codec type is octet 3 of the element; a shorter element names none.
    if (remote.CodecElement == nullptr || remote.CodecElement[1] + 2u <= kCodecTypeOctet) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "remote SEID %u has no codec element", remote.Seid);
      continue;
    }
    if (remote.CodecElement[kCodecTypeOctet] != codec_type) {
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "remote SEID %u codec 0x%02X skipped", remote.Seid,
                  remote.CodecElement[kCodecTypeOctet]);
      continue;
    }
    *record = &remote;
    // Points into the RemoteSeps table, so it is valid only as long as that table.
    context->ChosenRemoteSep = &remote;
    context->RemoteSeid = remote.Seid;
    return TRUE;
  }
  context->ChosenRemoteSep = nullptr;
  context->RemoteSeid = 0;
  return FALSE;
}

void AvdtpFreeRemoteSeps(AvdtpContext* context) {
  if (context->RemoteSeps != nullptr) {
    for (UCHAR i = 0; i < context->RemoteSepCount; ++i) {
      // The buffers of each record go before the table that holds their pointers.
      if (context->RemoteSeps[i].Capabilities) CVN_FREE(context->RemoteSeps[i].Capabilities);
      if (context->RemoteSeps[i].CodecElement) CVN_FREE(context->RemoteSeps[i].CodecElement);
    }
    CVN_FREE(context->RemoteSeps);
  }
  context->RemoteSeps = nullptr;
  context->ChosenRemoteSep = nullptr;
  context->RemoteSepCount = 0;
}

bool AvdtpSepCpEnabled(const AvdtpContext* context, const AvdtpLocalSep* sep) {
  return CpEnabledOf(sep->Seid == AVDTP_SEID_SOURCE ? context->SourceA2dp : context->SinkA2dp);
}

const UCHAR* AvdtpGetCapabilitiesAnswer(AvdtpContext* context, AvdtpLocalSep* sep, USHORT* length) {
  if (sep->Seid == AVDTP_SEID_SOURCE) {
    // Set for every answer, so a changed Prefer48kHz setting takes effect without a new init. The
    // sink's octet is never changed.
    sep->Capabilities[kSbcFrequencyOctet] = A2dpSettingPrefer48kHz() ? kSource48000 : kSource44100;
  }
  *length = AvdtpSepCpEnabled(context, sep) ? AVDTP_LOCAL_CAPS_LENGTH : AVDTP_LOCAL_CAPS_NO_CP_LENGTH;
  return sep->Capabilities;
}

// Writes the two SEIDs, Media Transport, the codec configuration and, if asked, SCMS-T: 12 octets,
// or 16 with SCMS-T, which parameters must have room for. Remote SEID 5 and local SEID 1 give 0x14
// 0x04 at the start. A result of 0 means there is nothing to send.
ULONG AvdtpBuildSetConfiguration(AvdtpContext* context, const AvdtpRemoteSep* remote, const AvdtpLocalSep* local,
                                 bool content_protection, UCHAR* parameters) {
  static constexpr UCHAR kScmsT[] = {AVDTP_CAT_CONTENT_PROTECTION, 0x02, 0x02, 0x00};
  if (local->Configuration == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "SEID %u has no configuration to send", local->Seid);
    return 0;
  }
  parameters[0] = static_cast<UCHAR>(remote->Seid << 2);
  parameters[1] = static_cast<UCHAR>(local->Seid << 2);
  context->RemoteSeid = remote->Seid;
  std::memcpy(parameters + 2, local->Capabilities, 2);  // Media Transport
  std::memcpy(parameters + 4, local->Configuration, AVDTP_SBC_CONFIG_LENGTH);
  ULONG length = 4 + AVDTP_SBC_CONFIG_LENGTH;
  if (content_protection) {
    std::memcpy(parameters + length, kScmsT, sizeof(kScmsT));
    length += sizeof(kScmsT);
  }
  return length;
}

// Returns 0 and sets the SEP if the command can be taken, otherwise the error code for the reject
// with the SEP left null. The SEID is checked before the rest, so a one-octet command for an
// unknown SEP gets BAD_ACP_SEID and not BAD_LENGTH.
UCHAR AvdtpCheckSetConfiguration(AvdtpContext* context, const UCHAR* parameters, ULONG length,
                                 AvdtpLocalSep** sep) {
  *sep = nullptr;
  if (length == 0) return AVDTP_ERR_BAD_LENGTH;
  AvdtpLocalSep* local = AvdtpFindLocalSep(context, parameters[0] >> 2);
  if (local == nullptr) return AVDTP_ERR_BAD_ACP_SEID;
  if (local->StreamState == AVDTP_STATE_CONFIGURED || local->StreamState == AVDTP_STATE_OPEN ||
      local->StreamState == AVDTP_STATE_STREAMING) {
    return AVDTP_ERR_SEP_IN_USE;
  }
  // Without the INT SEID octet the command cannot be taken.
  if (length < 2) return AVDTP_ERR_BAD_LENGTH;
  // Media Transport carries no data, so its length must be 0. It is checked only as the first
  // element, after the two SEID octets.
  if (length >= 4 && parameters[2] == AVDTP_CAT_MEDIA_TRANSPORT && parameters[3] != 0) {
    return AVDTP_ERR_BAD_MEDIA_TRANSPORT_FORMAT;
  }
  const A2dpContext* role = local->Seid == AVDTP_SEID_SOURCE ? context->SourceA2dp : context->SinkA2dp;
  // A SEP whose role is not present cannot stream and is reported as in use.
  if (role == nullptr) return AVDTP_ERR_SEP_IN_USE;
  *sep = local;
  return 0;
}
