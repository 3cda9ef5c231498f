// Stream end points: the two local SEPs with their advertised capabilities,
// the remote SEP table, and the service capability element walk.
#pragma once

#include "driver/avdtp/avdtp_context.h"

// Fills both local records (capabilities allocated, no configuration, idle).
// Fails with STATUS_INSUFFICIENT_RESOURCES and leaves nothing allocated when a
// capability buffer cannot be had; the context must not be used then.
NTSTATUS AvdtpLocalSepInit(AvdtpContext* context);
// Frees the configuration and capability buffers of both local records.
void AvdtpLocalSepFree(AvdtpContext* context);

AvdtpLocalSep* AvdtpFindLocalSep(AvdtpContext* context, UCHAR seid);

// Walks service capability elements. A Media Codec element found replaces
// the buffer in *configuration_slot; *scms_t tells whether a usable SCMS-T
// Content Protection element was present.
void AvdtpParseCapabilityElement(AvdtpContext* context, const UCHAR* elements, ULONG length,
                                 PUCHAR* configuration_slot, UCHAR* scms_t);

// First remote SEP of the type and media type whose codec element names the
// codec; it becomes the chosen remote SEP.
BOOLEAN AvdtpFindRemoteSep(AvdtpContext* context, UCHAR tsep, UCHAR media_type, UCHAR codec_type,
                           AvdtpRemoteSep** record);
void AvdtpFreeRemoteSeps(AvdtpContext* context);

// Content-protection-enabled setting of the role that owns the SEP.
bool AvdtpSepCpEnabled(const AvdtpContext* context, const AvdtpLocalSep* sep);

// The GET_CAPABILITIES answer for a local SEP: its capabilities, without the
// Content Protection element when the role's setting is off. For SEID 1 the
// advertised frequency follows the Prefer48kHz setting.
const UCHAR* AvdtpGetCapabilitiesAnswer(AvdtpContext* context, AvdtpLocalSep* sep, USHORT* length);

constexpr ULONG AVDTP_SET_CONFIGURATION_MAX = 16;
// SET_CONFIGURATION parameters for the remote SEP from the configuration of
// the local SEP; returns the length (12, or 16 with content protection), 0
// when the local SEP holds no configuration.
ULONG AvdtpBuildSetConfiguration(AvdtpContext* context, const AvdtpRemoteSep* remote, const AvdtpLocalSep* local,
                                 bool content_protection, UCHAR* parameters);

// Checks a received SET_CONFIGURATION before its codec is judged. Returns 0
// and the SEP, or the error code of the reject.
UCHAR AvdtpCheckSetConfiguration(AvdtpContext* context, const UCHAR* parameters, ULONG length,
                                 AvdtpLocalSep** sep);
