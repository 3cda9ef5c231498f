// AVDTP wire constants.
#pragma once

#include "platform/kernel/ntdef.h"

constexpr USHORT AVDTP_PSM = 0x0019;

// Signal identifiers.
// No signal: the pending request once its channels have closed.
constexpr UCHAR AVDTP_NO_SIGNAL = 0x00;
constexpr UCHAR AVDTP_DISCOVER = 0x01;
constexpr UCHAR AVDTP_GET_CAPABILITIES = 0x02;
constexpr UCHAR AVDTP_SET_CONFIGURATION = 0x03;
constexpr UCHAR AVDTP_GET_CONFIGURATION = 0x04;
constexpr UCHAR AVDTP_RECONFIGURE = 0x05;
constexpr UCHAR AVDTP_OPEN = 0x06;
constexpr UCHAR AVDTP_START = 0x07;
constexpr UCHAR AVDTP_CLOSE = 0x08;
constexpr UCHAR AVDTP_SUSPEND = 0x09;
constexpr UCHAR AVDTP_ABORT = 0x0A;
constexpr UCHAR AVDTP_SECURITY_CONTROL = 0x0B;
constexpr UCHAR AVDTP_GET_ALL_CAPABILITIES = 0x0C;
constexpr UCHAR AVDTP_DELAYREPORT = 0x0D;

// Message types (header bits 1..0).
constexpr UCHAR AVDTP_MSG_COMMAND = 0;
constexpr UCHAR AVDTP_MSG_GENERAL_REJECT = 1;
constexpr UCHAR AVDTP_MSG_ACCEPT = 2;
constexpr UCHAR AVDTP_MSG_REJECT = 3;

// Packet types (header bits 3..2).
constexpr UCHAR AVDTP_PKT_SINGLE = 0;
constexpr UCHAR AVDTP_PKT_START = 1;
constexpr UCHAR AVDTP_PKT_CONTINUE = 2;
constexpr UCHAR AVDTP_PKT_END = 3;

// Error codes.
constexpr UCHAR AVDTP_ERR_BAD_HEADER_FORMAT = 0x01;
constexpr UCHAR AVDTP_ERR_BAD_LENGTH = 0x11;
constexpr UCHAR AVDTP_ERR_BAD_ACP_SEID = 0x12;
constexpr UCHAR AVDTP_ERR_SEP_IN_USE = 0x13;
constexpr UCHAR AVDTP_ERR_SEP_NOT_IN_USE = 0x14;
constexpr UCHAR AVDTP_ERR_BAD_SERV_CATEGORY = 0x17;
constexpr UCHAR AVDTP_ERR_BAD_PAYLOAD_FORMAT = 0x18;
constexpr UCHAR AVDTP_ERR_NOT_SUPPORTED_COMMAND = 0x19;
constexpr UCHAR AVDTP_ERR_INVALID_CAPABILITIES = 0x1A;
constexpr UCHAR AVDTP_ERR_BAD_RECOVERY_TYPE = 0x22;
constexpr UCHAR AVDTP_ERR_BAD_MEDIA_TRANSPORT_FORMAT = 0x23;
constexpr UCHAR AVDTP_ERR_BAD_RECOVERY_FORMAT = 0x25;
constexpr UCHAR AVDTP_ERR_BAD_ROHC_FORMAT = 0x26;
constexpr UCHAR AVDTP_ERR_BAD_CP_FORMAT = 0x27;
constexpr UCHAR AVDTP_ERR_BAD_MULTIPLEXING_FORMAT = 0x28;
constexpr UCHAR AVDTP_ERR_UNSUPPORTED_CONFIGURATION = 0x29;
constexpr UCHAR AVDTP_ERR_BAD_STATE = 0x31;

// Service categories.
constexpr UCHAR AVDTP_CAT_MEDIA_TRANSPORT = 1;
constexpr UCHAR AVDTP_CAT_REPORTING = 2;
constexpr UCHAR AVDTP_CAT_RECOVERY = 3;
constexpr UCHAR AVDTP_CAT_CONTENT_PROTECTION = 4;
constexpr UCHAR AVDTP_CAT_HEADER_COMPRESSION = 5;
constexpr UCHAR AVDTP_CAT_MULTIPLEXING = 6;
constexpr UCHAR AVDTP_CAT_MEDIA_CODEC = 7;

constexpr USHORT AVDTP_CP_TYPE_SCMS_T = 0x0002;
constexpr UCHAR AVDTP_MEDIA_TYPE_AUDIO = 0;
constexpr UCHAR AVDTP_CODEC_SBC = 0;
constexpr UCHAR AVDTP_TSEP_SOURCE = 0;
constexpr UCHAR AVDTP_TSEP_SINK = 1;

// Local stream end points.
constexpr UCHAR AVDTP_SEID_SOURCE = 1;
constexpr UCHAR AVDTP_SEID_SINK = 2;
constexpr UCHAR AVDTP_LOCAL_SEP_COUNT = 2;

// Stream states of a local SEP.
enum AvdtpStreamState : ULONG {
  AVDTP_STATE_DETACHED = 0,
  AVDTP_STATE_IDLE = 1,
  AVDTP_STATE_CONFIGURED = 2,
  AVDTP_STATE_OPEN = 3,
  AVDTP_STATE_STREAMING = 4,
  AVDTP_STATE_CLOSING = 5,
  AVDTP_STATE_ABORTING = 6,
};

// Reassembled parameters are limited to one lookaside-sized buffer.
constexpr ULONG AVDTP_MAX_MESSAGE = 1024;
// The advertised capabilities: Media Transport, Media Codec (SBC), Content Protection.
constexpr USHORT AVDTP_LOCAL_CAPS_LENGTH = 14;
// The same without the Content Protection element.
constexpr USHORT AVDTP_LOCAL_CAPS_NO_CP_LENGTH = 10;
// Media Codec element of one SBC configuration, category and length octets included.
constexpr USHORT AVDTP_SBC_CONFIG_LENGTH = 8;
