// SBC codec negotiation of a role context: the choice of the remote SEP and
// of one configuration, content protection, the codec reset and the encoder
// bitpool. All of it runs on the device's work-item thread.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "platform/kernel/ntdef.h"

// The chosen configuration as A2dpSelectCapabilities returns it: the 16-bit
// value 1 (a Media Transport element, 01 00), then the Media Codec element.
constexpr ULONG A2DP_SELECTED_CONFIG_LENGTH = 10;
constexpr UCHAR A2DP_MIN_BITPOOL = 2;   // lowest bitpool the driver configures
constexpr UCHAR A2DP_MAX_BITPOOL = 53;  // highest bitpool the PC encodes and decodes

// Fills the fields a new role context starts with: the codec context, state
// idle, the maximum bitpool from MaxBitpool and the content-protection
// setting of the role (SinkCpEnabled for the sink role, CpEnabled otherwise).
void A2dpContextInitFields(A2dpContext* context, A2dpCodecContext* codec, bool sink_role);

// Turns a remote Media Codec element (category octet first; it must hold
// capability[1] + 2 octets) into one SBC configuration. On success
// *configuration is a tracked allocation of A2DP_SELECTED_CONFIG_LENGTH octets
// that the caller frees with CVN_FREE, the chosen values are in the codec
// handle and the context's bitpool range becomes the chosen one. The source
// role takes only the render endpoint's sampling frequency (44.1 kHz, 48 kHz
// with Prefer48kHz). A remote whose minimum bitpool lies above the context's
// maximum is configured at that minimum (minimum = maximum) when it is at
// most 53 and within the remote's range. On failure nothing changes: a field
// without a supported value, an element too short for SBC information,
// another codec, a bitpool range with no value the PC can use, or no memory.
BOOLEAN A2dpSelectCapabilities(A2dpContext* context, const UCHAR* capability, PUCHAR* configuration, ULONG* length);

// Picks the first SBC remote SEP of the opposite end-point type and stores
// its configuration as the configuration of the current local SEP.
BOOLEAN A2dpSnkChooseBestRemoteSep(A2dpContext* context, AvdtpRemoteSep** remote_sep);
BOOLEAN A2dpSrcChooseBestRemoteSep(A2dpContext* context, AvdtpRemoteSep** remote_sep);

void A2dpSetContentProtectionActive(A2dpContext* context, bool active);
bool A2dpIsContentProtectionEnabled(const A2dpContext* context);

// Makes the codec ready for the configuration held in the handle: first
// initialisation or reinitialisation (both forget the decoder and encoder
// state), codesize, an empty packet. False when the codec state cannot be
// allocated; the codec then stays not ready.
BOOLEAN A2dpCodecReset(A2dpContext* context);
// The reset of a source stream start: the PCM remainder is emptied first, so
// no PCM of the previous stream is encoded into the new one.
BOOLEAN A2dpCodecResetAtSourceStart(A2dpContext* context);
// Releases the codec's private state (context destruction).
void A2dpCodecFinish(A2dpCodecContext* codec);

// Stores the media channel's packet limit and sets the encoder bitpool for it;
// returns the bitpool set (0 without a codec context).
UCHAR A2dpSetStreamBitpool(A2dpContext* context, USHORT packet_limit);

// (channel-mode code << 16) | sampling-frequency code of the codec handle,
// also stored as the context's stream format.
ULONG A2dpGetStreamFormat(A2dpContext* context);
