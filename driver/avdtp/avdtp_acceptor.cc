// The acceptor: answers every command the remote sends.
#include <cstring>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_internal.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_signal.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"

namespace {

// Signalling packets from the remote are collected into whole messages; answers to the PC's own
// requests go to AvdtpHandleResponse, while commands pass through a switch on the signal to one
// handler. A stream handler checks the SEID and the stream state, moves the SEP on, sends the
// accept and takes the move back when sending fails. Its result decides the fate of the
// connection: a reject that was sent counts as success, but FALSE makes AvdtpProcessSignal tear
// the connection down. The handlers share CurrentSep, the discover timer and OpenAccepted, which
// ties an accepted OPEN to the media channel that follows it.
constexpr UCHAR kDiscoverRecordSize = 2;

BOOLEAN Accept(AvdtpContext* context, UCHAR label, UCHAR signal, const UCHAR* parameters = nullptr,
               ULONG length = 0) {
  return AvdtpSendSignal(context, label, AVDTP_MSG_ACCEPT, signal, parameters, length);
}

// A reject whose parameters are the one error octet.
BOOLEAN Reject(AvdtpContext* context, UCHAR label, UCHAR signal, UCHAR error) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "signal 0x%02X rejected: %s", signal, AvdtpErrorText(error));
  return AvdtpSendSignal(context, label, AVDTP_MSG_REJECT, signal, &error, 1);
}

// A reject whose parameters are a first octet (category or SEID) and the error.
BOOLEAN Reject(AvdtpContext* context, UCHAR label, UCHAR signal, UCHAR first, UCHAR error) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "signal 0x%02X rejected (0x%02X): %s", signal, first,
              AvdtpErrorText(error));
  const UCHAR parameters[2] = {first, error};
  return AvdtpSendSignal(context, label, AVDTP_MSG_REJECT, signal, parameters, sizeof(parameters));
}

// A closing or aborting SEP counts as free, just like an idle one, so DISCOVER can offer it again
// before AvdtpChannelLost has set it idle.
bool InUse(const AvdtpLocalSep& sep) {
  return sep.StreamState == AVDTP_STATE_CONFIGURED || sep.StreamState == AVDTP_STATE_OPEN ||
         sep.StreamState == AVDTP_STATE_STREAMING;
}

// The first octet whose SEID names a local SEP; *seid_octet is that SEID as
// sent back in a reject (SEID << 2, reserved bits clear), or the last one
// examined when none does.
AvdtpLocalSep* FirstNamedSep(AvdtpContext* context, const UCHAR* parameters, ULONG length, UCHAR* seid_octet) {
  // The SEID sits in the upper six bits: octet 0x0C gives SEID 3, and 0x0E gives the same SEID
  // with 0x0C as the octet to send back. An empty list leaves *seid_octet untouched, so callers
  // set it to 0 beforehand and refuse a length of 0.
  for (ULONG i = 0; i < length; ++i) {
    *seid_octet = static_cast<UCHAR>(parameters[i] & 0xFC);
    if (AvdtpLocalSep* sep = AvdtpFindLocalSep(context, parameters[i] >> 2)) return sep;
  }
  return nullptr;
}

using CommandHandler = BOOLEAN (*)(AvdtpContext*, UCHAR, const UCHAR*, ULONG);

BOOLEAN DispatchCommand(AvdtpContext* context) {
  // The handlers get a pointer straight into this buffer, not a copy, so their parameters stay
  // valid only as long as no further packet is reassembled into the context.
  const AvdtpReassembly& r = context->Reassembly;
  CommandHandler handler = nullptr;
  switch (r.Signal) {
    case AVDTP_DISCOVER: handler = AvdtpDiscoverCmd; break;
    case AVDTP_GET_CAPABILITIES: handler = AvdtpGetCapabilitiesCmd; break;
    case AVDTP_SET_CONFIGURATION: handler = AvdtpSetConfCmd; break;
    case AVDTP_OPEN: handler = AvdtpOpenCmd; break;
    case AVDTP_START: handler = AvdtpStartCmd; break;
    case AVDTP_CLOSE: handler = AvdtpCloseCmd; break;
    case AVDTP_SUSPEND: handler = AvdtpSuspendCmd; break;
    case AVDTP_ABORT: handler = AvdtpAbortCmd; break;
    case AVDTP_GET_CONFIGURATION:
    case AVDTP_RECONFIGURE:
    case AVDTP_SECURITY_CONTROL:
      return AvdtpSendGeneralReject(context, r.Label, 0x00);
    default:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "signal 0x%02X not supported", r.Signal);
      return AvdtpSendGeneralReject(context, r.Label, r.Signal);
  }
  return handler(context, r.Label, r.Buffer, r.Length);
}

}  // namespace

// Runs once per received packet. A message split over several packets has no effect until its last
// one arrives, because the earlier calls return at the reassembly step.
void AvdtpProcessSignal(PDEVICE_OBJECT device, const UCHAR* packet, ULONG length) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "signalling packet for a device without context");
    return;
  }
  // This is no error: a context with one role goes on normally, and handlers meet the absent role
  // as a null pointer.
  if (context->SourceA2dp == nullptr || context->SinkA2dp == nullptr) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AVDTP, "context serves one role only");
  }
  if (length != 0) {
    if (AvdtpReassemble(context, packet, length) != AVDTP_REASSEMBLY_COMPLETE) return;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AVDTP, "signal 0x%02X, message type %u, label %u",
                context->Reassembly.Signal, context->Reassembly.MessageType, context->Reassembly.Label);
    // Accepts and rejects from the remote belong to a request of the PC's own and must not reach
    // the command switch, which looks at the signal alone.
    if (context->Reassembly.MessageType != AVDTP_MSG_COMMAND) {
      AvdtpHandleResponse(device, context);
      return;
    }
    // TRUE covers rejected commands too. FALSE falls through to the teardown below, which an empty
    // packet also reaches.
    if (DispatchCommand(context)) return;
  } else {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "empty signalling packet");
  }
  AvdtpTeardown(device, context);
}

BOOLEAN AvdtpDiscoverCmd(AvdtpContext* context, UCHAR label, const UCHAR*, ULONG) {
  // The remote has begun discovery itself, so the DISCOVER that the PC would send when this timer
  // runs out is no longer wanted.
  AvdtpCancelTimer(&context->DiscoverTimer);
  const ULONG count = context->LocalSepCount;
  // With no local SEPs one octet is still requested, so that a null result can only mean a failed
  // allocation. The accept then goes out with length 0.
  auto* answer = static_cast<UCHAR*>(CVN_ALLOC(count ? count * kDiscoverRecordSize : 1));
  if (answer == nullptr) return FALSE;
  for (ULONG i = 0; i < count; ++i) {
    const AvdtpLocalSep& sep = context->LocalSeps[i];
    // SEID 1 in use gives 1 << 2 | 0x02 = 0x06, and the same SEP when free gives 0x04. In the
    // second octet, media type 0 with Tsep 1 gives 0x08.
    answer[2 * i] = static_cast<UCHAR>(sep.Seid << 2 | (InUse(sep) ? 0x02 : 0x00));
    answer[2 * i + 1] = static_cast<UCHAR>(sep.MediaType << 4 | sep.Tsep << 3);
  }
  const BOOLEAN sent = Accept(context, label, AVDTP_DISCOVER, answer, count * kDiscoverRecordSize);
  CVN_FREE(answer);
  return sent;
}

BOOLEAN AvdtpGetCapabilitiesCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  // Here a missing SEID is answered with a reject and the connection lives on; the stream commands
  // below return FALSE for it and end the connection.
  if (length == 0) return Reject(context, label, AVDTP_GET_CAPABILITIES, AVDTP_ERR_BAD_LENGTH);
  AvdtpLocalSep* sep = AvdtpFindLocalSep(context, parameters[0] >> 2);
  if (sep == nullptr) return Reject(context, label, AVDTP_GET_CAPABILITIES, AVDTP_ERR_BAD_ACP_SEID);
  USHORT answer_length = 0;
  const UCHAR* answer = AvdtpGetCapabilitiesAnswer(context, sep, &answer_length);
  return Accept(context, label, AVDTP_GET_CAPABILITIES, answer, answer_length);
}

BOOLEAN AvdtpSetConfCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  AvdtpLocalSep* sep = nullptr;
  // The code below reads the parameters at fixed offsets: the local SEID in octet 0, the remote's
  // in octet 1 and the capabilities from octet 2. Nothing that relies on them may move above this
  // check, which also supplies sep.
  const UCHAR error = AvdtpCheckSetConfiguration(context, parameters, length, &sep);
  if (error != 0) return Reject(context, label, AVDTP_SET_CONFIGURATION, 0x00, error);
  A2dpContext* role = AvdtpRoleOfSep(context, sep);

  context->CurrentSep = sep;
  context->RemoteSeid = parameters[1] >> 2;
  AvdtpFreeRemoteSeps(context);
  // Later OPEN and START requests address the remote's SEP through this copy.
  const UCHAR int_seid = static_cast<UCHAR>((parameters[1] >> 2) << 2);
  if (!AvdtpRecordPendingParameters(context, &int_seid, 1)) return FALSE;

  // The old element is released and the pointer cleared before parsing, because the parser is
  // handed the pointer's address. If it finds no codec element, null remains instead of a pointer
  // to freed memory.
  if (sep->Configuration) CVN_FREE(sep->Configuration);
  sep->Configuration = nullptr;
  UCHAR scms_t = 0;
  AvdtpParseCapabilityElement(context, parameters + 2, length - 2, &sep->Configuration, &scms_t);
  A2dpSetContentProtectionActive(role, scms_t != 0);

  PUCHAR selected = nullptr;
  ULONG selected_length = 0;
  // The selection reads sep->Configuration, so that element must live until this call is over. The
  // selected buffer belongs to this function from here on and is freed on both paths that follow.
  if (!A2dpSelectCapabilities(role, sep->Configuration, &selected, &selected_length)) {
    return Reject(context, label, AVDTP_SET_CONFIGURATION, 0x00, AVDTP_ERR_INVALID_CAPABILITIES);
  }
  auto* configuration = static_cast<PUCHAR>(CVN_ALLOC(AVDTP_SBC_CONFIG_LENGTH));
  if (configuration == nullptr) {
    CVN_FREE(selected);
    return FALSE;
  }
  std::memcpy(configuration, selected + 2, AVDTP_SBC_CONFIG_LENGTH);  // less the Media Transport octets
  CVN_FREE(selected);
  // The parsed element gives way to the codec part of the selection, so the SEP ends up owning a
  // single buffer of AVDTP_SBC_CONFIG_LENGTH octets.
  if (sep->Configuration) CVN_FREE(sep->Configuration);
  sep->Configuration = configuration;
  // The state changes before the accept leaves, so that the remote cannot act on the accept while
  // the SEP still counts as idle.
  AvdtpSetStreamState(context, sep, AVDTP_STATE_CONFIGURED);
  if (!Accept(context, label, AVDTP_SET_CONFIGURATION)) {
    AvdtpSetStreamState(context, sep, AVDTP_STATE_IDLE);
    AvdtpSendDiscoverReq(context);
    return FALSE;
  }
  // The remote drives this connection: a DISCOVER of the PC's own would
  // find the remote's SEP in use and tear the new stream down.
  AvdtpCancelTimer(&context->DiscoverTimer);
  A2dpCodecReset(role);
  return TRUE;
}

BOOLEAN AvdtpOpenCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  AvdtpLocalSep* sep = AvdtpFindLocalSep(context, parameters[0] >> 2);
  if (sep == nullptr) return Reject(context, label, AVDTP_OPEN, AVDTP_ERR_BAD_ACP_SEID);
  // A second OPEN for a stream that is already open or streaming gets BAD_STATE. One repeated
  // while the media channel is still awaited passes, as the SEP is then still configured.
  if (sep->StreamState != AVDTP_STATE_CONFIGURED) return Reject(context, label, AVDTP_OPEN, AVDTP_ERR_BAD_STATE);
  // The SEP becomes open when the remote opens the media channel; only now
  // is a second channel of the remote taken as that channel.
  sep->OpenAccepted = 1;
  if (!Accept(context, label, AVDTP_OPEN)) {
    // With the flag withdrawn, AvdtpClassifyIncomingChannel again refuses a second channel from
    // the remote.
    sep->OpenAccepted = 0;
    return FALSE;
  }
  return TRUE;
}

BOOLEAN AvdtpStartCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  if (A2dpContext* stream = AvdtpCurrentA2dp(context)) {
    // The bitpool follows the MTU of the media channel, and is set before the command is checked,
    // so even a START that is then rejected updates it. An MTU of 0 stands for no media
    // connection.
    A2dpSetStreamBitpool(stream, context->Media ? context->Media->OutMtu.load() : 0);
  }
  UCHAR seid_octet = 0;
  AvdtpLocalSep* sep = FirstNamedSep(context, parameters, length, &seid_octet);
  UCHAR error = 0;
  if (sep == nullptr) {
    error = AVDTP_ERR_BAD_ACP_SEID;
  } else if (sep->StreamState != AVDTP_STATE_OPEN) {
    error = AVDTP_ERR_BAD_STATE;
  }
  if (error != 0) {
    // A refused START is also reported to the device as a failed connection, which the other
    // handlers do not do on a reject.
    A2dpOnConnectResult(context->BrbDevice, false);
    return Reject(context, label, AVDTP_START, seid_octet, error);
  }
  AvdtpSetStreamState(context, sep, AVDTP_STATE_STREAMING);
  // The link is brought out of a low-power mode before the accept invites media. A failure there
  // is merely logged and does not stop the START.
  AvdtpCheckLinkMode(context->BrbDevice);
  if (!Accept(context, label, AVDTP_START)) {
    AvdtpSetStreamState(context, sep, AVDTP_STATE_OPEN);
    return FALSE;
  }
  // The remote may start the PC's source when the PC has nothing to play. A suspend already wanted
  // is sent at once; otherwise the idle timer gives rendering a second to begin. Both come after
  // the accept, so the remote gets its answer before a new command.
  if (context->CurrentSep && context->CurrentSep.load()->Seid == AVDTP_SEID_SOURCE) {
    if (context->SuspendRequested) {
      AvdtpSendSuspendReq(context);
    } else if (!context->RenderActive) {
      AvdtpArmIdleSuspend(context);
    }
  }
  return TRUE;
}

BOOLEAN AvdtpCloseCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  AvdtpLocalSep* sep = AvdtpFindLocalSep(context, parameters[0] >> 2);
  if (sep == nullptr) return Reject(context, label, AVDTP_CLOSE, AVDTP_ERR_BAD_ACP_SEID);
  if (sep->StreamState != AVDTP_STATE_OPEN && sep->StreamState != AVDTP_STATE_STREAMING) {
    return Reject(context, label, AVDTP_CLOSE, AVDTP_ERR_BAD_STATE);
  }
  // AvdtpSetStreamState overwrites the state, so the old one, open or streaming, is kept for the
  // way back.
  const ULONG previous = sep->StreamState;
  AvdtpSetStreamState(context, sep, AVDTP_STATE_CLOSING);
  if (!Accept(context, label, AVDTP_CLOSE)) {
    AvdtpSetStreamState(context, sep, previous);
    return FALSE;
  }
  // The SEP stays in CLOSING here; AvdtpChannelLost makes it idle once the media channel goes. The
  // status is posted only after the accept went out, so a failed answer does not report a close.
  A2dpPostStatus(AvdtpReportDevice(context), A2DP_STATUS_REMOTE_CLOSED);
  return TRUE;
}

BOOLEAN AvdtpSuspendCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  UCHAR seid_octet = 0;
  AvdtpLocalSep* sep = FirstNamedSep(context, parameters, length, &seid_octet);
  if (sep == nullptr) return Reject(context, label, AVDTP_SUSPEND, seid_octet, AVDTP_ERR_BAD_ACP_SEID);
  if (sep->StreamState != AVDTP_STATE_STREAMING) {
    return Reject(context, label, AVDTP_SUSPEND, seid_octet, AVDTP_ERR_BAD_STATE);
  }
  // Returning to OPEN runs the same entry effects as the first opening, including the connect
  // result and, for the source, EndpointStreamOpened.
  AvdtpSetStreamState(context, sep, AVDTP_STATE_OPEN);
  if (!Accept(context, label, AVDTP_SUSPEND)) {
    AvdtpSetStreamState(context, sep, AVDTP_STATE_STREAMING);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN AvdtpAbortCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length) {
  if (length == 0) return FALSE;
  AvdtpLocalSep* sep = AvdtpFindLocalSep(context, parameters[0] >> 2);
  if (sep == nullptr) return Reject(context, label, AVDTP_ABORT, AVDTP_ERR_BAD_ACP_SEID);
  // No state is refused here, so an ABORT is accepted even for an idle SEP.
  const ULONG previous = sep->StreamState;
  AvdtpSetStreamState(context, sep, AVDTP_STATE_ABORTING);
  if (!Accept(context, label, AVDTP_ABORT)) {
    AvdtpSetStreamState(context, sep, previous);
    return FALSE;
  }
  // Unlike CLOSE, this does not wait for the media channel to go. The role became idle with
  // ABORTING already, so AvdtpSetRoleState returns early and its idle callback does not run twice.
  AvdtpSetStreamState(context, sep, AVDTP_STATE_IDLE);
  A2dpPostStatus(AvdtpReportDevice(context), A2DP_STATUS_REMOTE_CLOSED);
  return TRUE;
}
