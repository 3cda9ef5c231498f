// The initiator: the driver's own commands, their responses, the timers'
// work, source stream control and teardown.
#include <cstring>

#include "driver/a2dp/a2dp_codec.h"
#include "driver/a2dp/a2dp_context.h"
#include "driver/a2dp/a2dp_settings.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_internal.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_signal.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kGetCapabilitiesMinimum = 6;  // one Media Codec element header and codec type, at least
constexpr UCHAR kDiscoverInUse = 0x02;

// Without a current SEP the state reads as DETACHED (0), the lowest value, so the state checks of
// the send functions below refuse to send.
ULONG CurrentState(const AvdtpContext* context) {
  return context->CurrentSep ? context->CurrentSep.load()->StreamState : AVDTP_STATE_DETACHED;
}

// Does nothing without a current SEP; callers need not check for one first.
void SetCurrentState(AvdtpContext* context, ULONG state) {
  if (context->CurrentSep) AvdtpSetStreamState(context, context->CurrentSep, state);
}

bool CurrentIsSource(const AvdtpContext* context) {
  return context->CurrentSep && context->CurrentSep.load()->Seid == AVDTP_SEID_SOURCE;
}

// First octet of the recorded command parameters: the remote SEP's SEID octet.
bool PendingSeidOctet(const AvdtpContext* context, UCHAR* octet) {
  // OPEN and START take their SEID from the previous command instead of RemoteSeid. This works
  // because SET_CONFIGURATION, OPEN, START and SUSPEND all put the remote SEID in the upper six
  // bits of their first octet; the mask clears the two low bits. A pending request without
  // parameters, such as DISCOVER, yields FALSE.
  const AvdtpPendingRequest* pending = context->Pending;
  if (pending == nullptr || pending->Parameters == nullptr || pending->Length == 0) return false;
  *octet = static_cast<UCHAR>(pending->Parameters[0] & 0xFC);
  return true;
}

// Only the last post is read, so a teardown without a reason (a reject, a
// malformed command) must not overwrite the status posted before it with 0.
void PostTeardownReason(PDEVICE_OBJECT device, const AvdtpContext* context) {
  const ULONG reason = context->TeardownReason.load();
  if (reason != 0) A2dpPostStatus(device, reason);
}

BOOLEAN SendToRemoteSeid(AvdtpContext* context, UCHAR signal) {
  // The SEID sits in the upper six bits of its octet: remote SEID 5 is sent as 0x14.
  const UCHAR octet = static_cast<UCHAR>(context->RemoteSeid << 2);
  return AvdtpPrepareSendSignalRequest(context, signal, &octet, 1);
}

}  // namespace

// Every command of the initiator goes out through here. The label, signal and parameters are
// recorded in the one pending request before sending, because AvdtpHandleResponse matches the
// answer against them and PendingSeidOctet reads the parameters back. FALSE means that nothing was
// sent.
BOOLEAN AvdtpPrepareSendSignalRequest(AvdtpContext* context, UCHAR signal, const UCHAR* parameters, ULONG length) {
  AvdtpPendingRequest* pending = context->Pending;
  if (pending == nullptr) return FALSE;
  const UCHAR label = AvdtpTakeLabel();
  // A repeat of the signal still waiting for its answer counts as sent, and the pending request
  // keeps its label so that the answer still matches. A different signal replaces the pending
  // request, after which an answer to the older one is ignored.
  if (pending->Signal == signal && context->ResponseTimer.Armed.load()) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "signal 0x%02X already outstanding", signal);
    return TRUE;
  }
  pending->Label = label;
  pending->Signal = signal;
  if (!AvdtpRecordPendingParameters(context, parameters, length)) return FALSE;
  // The label advances only once the parameters are recorded; a failed allocation leaves it for
  // the next command.
  AvdtpAdvanceLabel(label);
  if (!AvdtpSendSignal(context, label, AVDTP_MSG_COMMAND, signal, parameters, length)) return FALSE;
  // The timer starts only after a successful send, so a failed send is reported by the return
  // value and not by a later timeout as well.
  AvdtpSetTimer(&context->ResponseTimer, AVDTP_RESPONSE_TIMEOUT_MS);
  return TRUE;
}

BOOLEAN AvdtpSendDiscoverReq(AvdtpContext* context) {
  // The driver now asks by itself, so the wait that would end in AvdtpDiscoverTimeoutWork is over.
  AvdtpCancelTimer(&context->DiscoverTimer);
  return AvdtpPrepareSendSignalRequest(context, AVDTP_DISCOVER, nullptr, 0);
}

BOOLEAN AvdtpSendGetCapabilitiesReq(AvdtpContext* context, UCHAR seid) {
  const UCHAR octet = static_cast<UCHAR>(seid << 2);
  return AvdtpPrepareSendSignalRequest(context, AVDTP_GET_CAPABILITIES, &octet, 1);
}

BOOLEAN AvdtpSendSetConfigurationReq(AvdtpContext* context, AvdtpRemoteSep* remote_sep, bool content_protection) {
  if (context->CurrentSep == nullptr || remote_sep == nullptr) return FALSE;
  UCHAR parameters[AVDTP_SET_CONFIGURATION_MAX];
  const ULONG length =
      AvdtpBuildSetConfiguration(context, remote_sep, context->CurrentSep, content_protection, parameters);
  // Length 0 means that the local SEP has no configuration yet.
  if (length == 0) return FALSE;
  return AvdtpPrepareSendSignalRequest(context, AVDTP_SET_CONFIGURATION, parameters, length);
}

BOOLEAN AvdtpSendOpenReq(AvdtpContext* context) {
  UCHAR octet;
  // CONFIGURED is set when the remote accepts SET_CONFIGURATION, so the pending request still
  // holds that command and its first octet names the remote SEP.
  if (CurrentState(context) != AVDTP_STATE_CONFIGURED || !PendingSeidOctet(context, &octet)) return FALSE;
  return AvdtpPrepareSendSignalRequest(context, AVDTP_OPEN, &octet, 1);
}

BOOLEAN AvdtpSendStartReq(AvdtpContext* context) {
  UCHAR octet;
  if (CurrentState(context) != AVDTP_STATE_OPEN || !PendingSeidOctet(context, &octet)) return FALSE;
  const BOOLEAN sent = AvdtpPrepareSendSignalRequest(context, AVDTP_START, &octet, 1);
  A2dpContext* role = AvdtpCurrentA2dp(context);
  // The codec reset and the bitpool are applied whether or not the send succeeded; the return
  // value reports the send alone. Without a media channel the bitpool is set with an MTU of 0.
  if (CurrentIsSource(context) && role) A2dpCodecResetAtSourceStart(role);
  if (role) A2dpSetStreamBitpool(role, context->Media ? context->Media->OutMtu.load() : 0);
  return sent;
}

BOOLEAN AvdtpSendSuspendReq(AvdtpContext* context) {
  if (CurrentState(context) != AVDTP_STATE_STREAMING) return FALSE;
  return SendToRemoteSeid(context, AVDTP_SUSPEND);
}

BOOLEAN AvdtpSendCloseReq(AvdtpContext* context) {
  // The comparison relies on the order of AvdtpStreamState: OPEN, STREAMING, CLOSING and ABORTING
  // (3 to 6) pass, CONFIGURED (2) and below do not.
  if (CurrentState(context) < AVDTP_STATE_OPEN || CurrentState(context) > AVDTP_STATE_ABORTING) return FALSE;
  return SendToRemoteSeid(context, AVDTP_CLOSE);
}

BOOLEAN AvdtpSendAbortReq(AvdtpContext* context) {
  if (CurrentState(context) <= AVDTP_STATE_IDLE) return FALSE;
  const BOOLEAN sent = SendToRemoteSeid(context, AVDTP_ABORT);
  // The state becomes ABORTING even when the send failed. It changes after the send, and the
  // caller learns from the return value whether an answer can be expected.
  SetCurrentState(context, AVDTP_STATE_ABORTING);
  return sent;
}

void AvdtpConnectWorker(PDEVICE_OBJECT device, PVOID data) {
  auto* context = static_cast<AvdtpContext*>(data);
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  const bool sink_role = dev->A2dpRole == A2DP_ROLE_SINK;
  const A2dpContext* other = sink_role ? context->SourceA2dp : context->SinkA2dp;
  // One context serves both roles and has one current SEP. CurrentSep is left untouched on this
  // path, so CLOSE applies to the stream it already names, and this connection attempt ends
  // without opening a channel.
  if (other && other->State.load() > 2) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "other role connected: closing its stream");
    AvdtpSendCloseReq(context);
    return;
  }
  // LocalSeps[0] is the source and LocalSeps[1] the sink, as AvdtpLocalSepInit fills them. The SEP
  // must be current before SetCurrentState below, which does nothing without one.
  context->CurrentSep = &context->LocalSeps[sink_role ? 1 : 0];
  const NTSTATUS status = BthOpenChannel(context->BrbDevice, AVDTP_PSM, FALSE, context->Signalling);
  if (!NT_SUCCESS(status)) {
    A2dpPostStatus(device, status == STATUS_ACCESS_DENIED ? A2DP_STATUS_ACCESS_DENIED : A2DP_STATUS_OPEN_FAILED);
    A2dpOnConnectResult(device, false);
    return;
  }
  // A successful status without a channel handle also counts as a failed connect, but no status is
  // posted for it.
  if (context->Signalling->ChannelHandle == nullptr) {
    A2dpOnConnectResult(device, false);
    return;
  }
  context->TeardownReason = 0;  // a reason belongs to the connection it ended
  SetCurrentState(context, AVDTP_STATE_IDLE);
  AvdtpCheckLinkMode(context->BrbDevice);
  AvdtpUpdateLinkFeatures(context);
  AvdtpSendDiscoverReq(context);
}

// Starts the capability walk: the remote's SEPs are put in a new table and the first is asked for
// its capabilities. The later ones follow from AvdtpGetCapabilitiesResp, one per answer. FALSE
// makes the caller tear the connection down.
BOOLEAN AvdtpDisconverResp(AvdtpContext* context, const UCHAR* parameters, ULONG length) {
  // The old table goes first, so an empty or unusable answer leaves no SEPs of an earlier
  // discovery behind.
  AvdtpFreeRemoteSeps(context);
  // Each record takes two octets and an odd last octet is ignored: 5 octets give 2 records. The
  // remainder keeps the count at 127 or less, within a UCHAR.
  const UCHAR records = static_cast<UCHAR>((length % 256) / 2);
  if (records == 0) return FALSE;
  auto* table = static_cast<AvdtpRemoteSep*>(CVN_ALLOC(sizeof(AvdtpRemoteSep) * records));
  if (table == nullptr) return FALSE;
  UCHAR count = 0;
  for (UCHAR i = 0; i < records; ++i) {
    const UCHAR first = parameters[2 * i], second = parameters[2 * i + 1];
    // SEPs in use are left out, so the table can hold fewer entries than it has room for. For a
    // free one, octets 0x04 0x08 give SEID 1, media type 0 and Tsep 1, a sink.
    if (first & kDiscoverInUse) continue;
    AvdtpRemoteSep& sep = table[count++];
    sep.Seid = first >> 2;
    sep.MediaType = second >> 4;
    sep.Tsep = (second >> 3) & 1;
  }
  if (count == 0) {
    CVN_FREE(table);
    return FALSE;
  }
  context->RemoteSeps = table;
  context->RemoteSepCount = count;
  // The index names the next SEP to ask; entry 0 is asked right below.
  context->GetCapabilitiesIndex = 1;  // this remote's walk starts over
  return AvdtpSendGetCapabilitiesReq(context, table[0].Seid);
}

BOOLEAN AvdtpGetCapabilitiesResp(AvdtpContext* context, const UCHAR* parameters, ULONG length) {
  UCHAR octet;
  // The answer does not say which SEP it describes; the SEID comes from the command that asked for
  // it.
  if (length < kGetCapabilitiesMinimum || !PendingSeidOctet(context, &octet)) return FALSE;
  AvdtpRemoteSep* record = nullptr;
  for (UCHAR i = 0; i < context->RemoteSepCount; ++i) {
    if (context->RemoteSeps[i].Seid == octet >> 2) record = &context->RemoteSeps[i];
  }
  if (record == nullptr) return FALSE;
  // The record keeps its own copy because parameters points into the reassembly buffer, which
  // later messages reuse. An earlier copy is freed only once the new one exists.
  auto* copy = static_cast<PUCHAR>(CVN_ALLOC(length));
  if (copy == nullptr) return FALSE;
  std::memcpy(copy, parameters, length);
  if (record->Capabilities) CVN_FREE(record->Capabilities);
  record->Capabilities = copy;
  record->CapabilitiesLength = static_cast<USHORT>(length);
  // A SEP answering without a Media Codec element stays in the walk; the
  // remote SEP choice skips it.
  AvdtpParseCapabilityElement(context, parameters, length, &record->CodecElement, &record->ScmsTSupported);

  // With three SEPs the index starts at 1: the first answer asks entry 1, the second asks entry 2,
  // and the third finds the index at 3 and goes on to the choice.
  if (context->GetCapabilitiesIndex < context->RemoteSepCount) {
    const UCHAR next = context->RemoteSeps[context->GetCapabilitiesIndex++].Seid;
    return AvdtpSendGetCapabilitiesReq(context, next);
  }
  context->GetCapabilitiesIndex = 1;
  AvdtpRemoteSep* chosen = nullptr;
  A2dpContext* role = AvdtpCurrentA2dp(context);
  if (role == nullptr) return FALSE;
  const BOOLEAN ok =
      CurrentIsSource(context) ? A2dpSrcChooseBestRemoteSep(role, &chosen) : A2dpSnkChooseBestRemoteSep(role, &chosen);
  if (!ok || chosen == nullptr) return FALSE;
  // SCMS-T is used only if the remote offers it and the role has it enabled. The role is told
  // before the command goes out, so both work with the same choice.
  const bool content_protection = chosen->ScmsTSupported && A2dpIsContentProtectionEnabled(role);
  A2dpSetContentProtectionActive(role, content_protection);
  return AvdtpSendSetConfigurationReq(context, chosen, content_protection);
}

namespace {

BOOLEAN OpenAccepted(AvdtpContext* context) {
  const NTSTATUS status = AvdtpOpenMediaChannel(context);
  // Without a media channel the connect is reported as failed and the stream aborted. When the
  // ABORT goes out, TRUE keeps the caller from starting a teardown as well; the answer to the
  // ABORT, or its timeout, closes the channels.
  if (!NT_SUCCESS(status) || context->Media->ChannelHandle == nullptr) {
    A2dpOnConnectResult(context->BrbDevice, false);
    return AvdtpSendAbortReq(context);
  }
  // A source always starts the stream itself. A sink does so only if the setting asks for it;
  // otherwise the stream stays OPEN and no command is sent.
  if (CurrentIsSource(context) || A2dpSettingSinkSendStartCmd()) return AvdtpSendStartReq(context);
  return TRUE;
}

// Takes the next step after an accepted command. On connect the chain is DISCOVER,
// GET_CAPABILITIES for each SEP, SET_CONFIGURATION, OPEN and, where OpenAccepted sends it, START.
// FALSE means the chain cannot go on and leads to a teardown.
BOOLEAN AcceptAction(PDEVICE_OBJECT device, AvdtpContext* context, UCHAR signal) {
  const AvdtpReassembly& r = context->Reassembly;
  switch (signal) {
    case AVDTP_DISCOVER:
      return AvdtpDisconverResp(context, r.Buffer, r.Length);
    case AVDTP_GET_CAPABILITIES:
      return AvdtpGetCapabilitiesResp(context, r.Buffer, r.Length);
    case AVDTP_SET_CONFIGURATION:
      // The state must be CONFIGURED before AvdtpSendOpenReq, which refuses any other state.
      SetCurrentState(context, AVDTP_STATE_CONFIGURED);
      if (A2dpContext* role = AvdtpCurrentA2dp(context)) A2dpCodecReset(role);
      return AvdtpSendOpenReq(context);
    case AVDTP_OPEN:
      return OpenAccepted(context);
    case AVDTP_START:
      if (CurrentState(context) != AVDTP_STATE_STREAMING) SetCurrentState(context, AVDTP_STATE_STREAMING);
      if (CurrentIsSource(context)) {
        // A pause requested while START was outstanding only set SuspendRequested, because the
        // state was not yet STREAMING; its SUSPEND is sent now. Without a pause, a stream that
        // nobody renders to gets the idle timer.
        if (context->SuspendRequested) {
          AvdtpSendSuspendReq(context);
        } else if (!context->RenderActive) {
          AvdtpArmIdleSuspend(context);
        }
      }
      return TRUE;
    case AVDTP_SUSPEND:
      SetCurrentState(context, AVDTP_STATE_OPEN);
      // Rendering may have begun, or the pause been withdrawn, while SUSPEND was outstanding.
      // Neither could send START in the STREAMING state, so it is sent here.
      if (!context->SuspendRequested && context->RenderActive) AvdtpSendStartReq(context);
      return TRUE;
    case AVDTP_CLOSE:
    case AVDTP_ABORT:
      SetCurrentState(context, signal == AVDTP_CLOSE ? AVDTP_STATE_CLOSING : AVDTP_STATE_ABORTING);
      AvdtpCloseChannels(device, context);
      // The SEP returns to IDLE, where it can be configured again, only after its channels are
      // closed.
      SetCurrentState(context, AVDTP_STATE_IDLE);
      return TRUE;
    default:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "accept of signal 0x%02X ignored", signal);
      return TRUE;
  }
}

// The error octet of a received reject, by the layout of its signal.
bool RejectError(UCHAR signal, const AvdtpReassembly& r, UCHAR* error) {
  switch (signal) {
    case AVDTP_DISCOVER:
    case AVDTP_GET_CAPABILITIES:
    case AVDTP_GET_ALL_CAPABILITIES:
    case AVDTP_OPEN:
      if (r.Length < 1) return false;
      *error = r.Buffer[0];
      return true;
    default:
      // Rejects of SET_CONFIGURATION, START and SUSPEND carry a service category or a SEID first,
      // so the error is the second octet.
      if (r.Length < 2) return false;
      *error = r.Buffer[1];
      return true;
  }
}

BOOLEAN RejectAction(AvdtpContext* context, UCHAR signal) {
  UCHAR error = 0;
  if (!RejectError(signal, context->Reassembly, &error)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "reject of signal 0x%02X too short", signal);
    return FALSE;
  }
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "signal 0x%02X rejected by the remote: %s (0x%02X)", signal,
              AvdtpErrorText(error), error);
  // A rejected START is harmless if the stream is already running, and a rejected SUSPEND if it is
  // not: the wanted state holds. Other rejects return FALSE and end in a teardown.
  if (signal == AVDTP_START) return CurrentState(context) == AVDTP_STATE_STREAMING;
  if (signal == AVDTP_SUSPEND) return CurrentState(context) != AVDTP_STATE_STREAMING;
  return FALSE;
}

}  // namespace

void AvdtpHandleResponse(PDEVICE_OBJECT device, AvdtpContext* context) {
  const AvdtpReassembly& r = context->Reassembly;
  // The label is in the upper four bits and the message type in the lowest two: header 0x52 is
  // label 5, type 2, an accept.
  const UCHAR label = r.LastHeader >> 4, type = r.LastHeader & 3;
  const AvdtpPendingRequest* pending = context->Pending;
  // An answer must match both label and signal of the pending request. Late answers to a replaced
  // command, or those arriving after the channels closed, change nothing.
  if (pending == nullptr || pending->Signal == AVDTP_NO_SIGNAL || label != pending->Label ||
      r.Signal != pending->Signal) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "response label %u signal 0x%02X matches no request", label,
                r.Signal);
    return;
  }
  switch (type) {
    case AVDTP_MSG_GENERAL_REJECT:
      A2dpPostStatus(device, A2DP_STATUS_REMOTE_CLOSED);
      return;
    case AVDTP_MSG_ACCEPT:
      // The timer is cancelled before the next step because the capability walk sends
      // GET_CAPABILITIES again: with the timer still armed, AvdtpPrepareSendSignalRequest would
      // take it for a repeat and not send it.
      AvdtpCancelTimer(&context->ResponseTimer);
      if (!AcceptAction(device, context, r.Signal)) AvdtpTeardown(device, context);
      return;
    case AVDTP_MSG_REJECT:
      AvdtpCancelTimer(&context->ResponseTimer);
      if (!RejectAction(context, r.Signal)) {
        A2dpPostStatus(device, A2DP_STATUS_REJECTED);
        AvdtpTeardown(device, context);
      }
      return;
    default:
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "command where a response was due ignored");
      return;
  }
}

void AvdtpRenderRun(AvdtpContext* context) {
  // The flag is set in every state. If START cannot be sent now, the accept handlers of START and
  // SUSPEND read it later and act on it.
  context->RenderActive = 1;
  AvdtpCancelTimer(&context->IdleSuspendTimer);
  if (CurrentState(context) == AVDTP_STATE_OPEN && !context->SuspendRequested) AvdtpSendStartReq(context);
}

void AvdtpRenderStop(AvdtpContext* context) {
  context->RenderActive = 0;
  // The stream is not suspended at once: a new AvdtpRenderRun before the expiry cancels the timer
  // and the stream runs on.
  if (CurrentState(context) == AVDTP_STATE_STREAMING) AvdtpArmIdleSuspend(context);
}

void AvdtpPauseRequest(AvdtpContext* context) {
  if (!CurrentIsSource(context)) return;
  if (context->SuspendRequested) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "pause already requested");
    return;
  }
  // Outside STREAMING the request is only remembered: it holds back START in AvdtpRenderRun and is
  // carried out once an outstanding START is accepted.
  context->SuspendRequested = 1;
  if (CurrentState(context) == AVDTP_STATE_STREAMING) AvdtpSendSuspendReq(context);
}

void AvdtpResumeRequest(AvdtpContext* context) {
  if (!CurrentIsSource(context)) return;
  if (!context->SuspendRequested) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "resume without a pause");
    return;
  }
  context->SuspendRequested = 0;
  if (CurrentState(context) == AVDTP_STATE_OPEN) {
    // START is sent even when nothing renders; the idle timer then suspends the stream again if no
    // rendering begins.
    AvdtpSendStartReq(context);
    if (!context->RenderActive) AvdtpArmIdleSuspend(context);
  }
}

// Works in up to two passes. The first sends ABORT and returns, leaving the channels open for the
// answer, whose accept closes them. If the ABORT cannot be sent, or was already pending because it
// was rejected or timed out, the channels are closed here without the remote's answer.
void AvdtpTeardown(PDEVICE_OBJECT device, AvdtpContext* context) {
  PostTeardownReason(device, context);
  const AvdtpPendingRequest* pending = context->Pending;
  if (!(pending && pending->Signal == AVDTP_ABORT) && AvdtpSendAbortReq(context)) return;
  AvdtpCloseChannels(device, context);
  const A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  if (device == context->SourceDevice || device == context->SinkDevice) {
    AvdtpSetStreamState(context, &context->LocalSeps[dev->A2dpRole == A2DP_ROLE_SINK ? 1 : 0], AVDTP_STATE_IDLE);
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "teardown for a device of neither role");
  }
}

// Closes the channels at once without an ABORT, and resets the SEPs of both roles, not just the
// current one.
void AvdtpDisconnect(PDEVICE_OBJECT device, AvdtpContext* context) {
  PostTeardownReason(device, context);
  AvdtpCloseChannels(device, context);
  for (UCHAR i = 0; i < context->LocalSepCount; ++i) {
    AvdtpSetStreamState(context, &context->LocalSeps[i], AVDTP_STATE_IDLE);
  }
}

void AvdtpCloseStream(PDEVICE_OBJECT, AvdtpContext* context) {
  // Without an open media channel there is no stream to close, and the signalling channel stays as
  // it is.
  if (context->Media && context->Media->ChannelHandle) AvdtpSendCloseReq(context);
}

void AvdtpCloseStreamWorker(PDEVICE_OBJECT device, PVOID data) {
  AvdtpCloseStream(device, static_cast<AvdtpContext*>(data));
}

void AvdtpTeardownWorker(PDEVICE_OBJECT device, PVOID data) { AvdtpTeardown(device, static_cast<AvdtpContext*>(data)); }

// Each expiry work first checks that what armed its timer still holds: an
// answer processed after the DPC, or a DISCOVER seen, ends it.
void AvdtpResponseTimeoutWork(PDEVICE_OBJECT device, PVOID data) {
  auto* context = static_cast<AvdtpContext*>(data);
  if (!AvdtpTakeTimerExpiry(&context->ResponseTimer)) return;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no response to signal 0x%02X",
              context->Pending ? context->Pending->Signal : 0);
  // The reason must be stored before the teardown, which posts it.
  context->TeardownReason = A2DP_STATUS_NO_RESPONSE;
  AvdtpTeardown(device, context);
}

void AvdtpIdleSuspendWork(PDEVICE_OBJECT, PVOID data) {
  auto* context = static_cast<AvdtpContext*>(data);
  if (!AvdtpTakeTimerExpiry(&context->IdleSuspendTimer)) return;
  // Rendering may have started again between the expiry and this work, so the flag is read afresh.
  const bool rendering = context->RenderActive.load() != 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "idle-suspend timer expired, render %s",
              rendering ? "running" : "stopped");
  if (!rendering) AvdtpSendSuspendReq(context);
}

void AvdtpDiscoverTimeoutWork(PDEVICE_OBJECT, PVOID data) {
  auto* context = static_cast<AvdtpContext*>(data);
  if (!AvdtpTakeTimerExpiry(&context->DiscoverTimer)) return;
  const PDEVICE_OBJECT brb = context->BrbDevice;
  // The null check matters: without a BRB device, a missing sink device would compare equal and
  // select the sink SEP.
  const bool sink = brb != nullptr && brb == context->SinkDevice;
  context->CurrentSep = &context->LocalSeps[sink ? 1 : 0];
  AvdtpSendDiscoverReq(context);
}

BOOLEAN AvdtpRecordPendingParameters(AvdtpContext* context, const UCHAR* parameters, ULONG length) {
  AvdtpPendingRequest* pending = context->Pending;
  if (pending == nullptr) return FALSE;
  // The length is compared with that of the last record, not with the buffer's size: 12 octets,
  // then 1, then 2 allocates again for the 2. The old buffer is freed before the copy, so
  // parameters must not point into it; callers pass a local octet or array.
  if (length > pending->Length || pending->Parameters == nullptr) {
    if (pending->Parameters) CVN_FREE(pending->Parameters);
    pending->Parameters = nullptr;
    pending->Length = 0;
    if (length != 0) {
      pending->Parameters = static_cast<PUCHAR>(CVN_ALLOC(length));
      // Pointer and length are already cleared here, so a failed allocation leaves an empty record
      // and not a dangling one.
      if (pending->Parameters == nullptr) return FALSE;
    }
  }
  if (length) std::memcpy(pending->Parameters, parameters, length);
  pending->Length = static_cast<USHORT>(length);
  return TRUE;
}

void AvdtpArmIdleSuspend(AvdtpContext* context) {
  // With Prefer48kHz the stream is never suspended for idleness.
  if (A2dpSettingPrefer48kHz()) return;
  AvdtpSetTimer(&context->IdleSuspendTimer, AVDTP_IDLE_SUSPEND_MS);
}
