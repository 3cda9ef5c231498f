// Stream states and their effects, the signalling and media channels of a
// context, and the link steps taken when a connection comes up.
#include "driver/a2dp/a2dp_codec.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_endpoint.h"
#include "driver/core/a2dp_reports.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_devinfo.h"
#include "platform/kernel/status.h"

namespace {

// Stream state changes are turned into role states and endpoint notifications here, and channel
// events are turned into stream state changes. An incoming channel is first classified as
// signalling or media, then reported open or lost; the media channel's opening makes the current
// SEP open, and its loss makes it idle. AvdtpSetStreamState is the common path for these moves, so
// its early return on an unchanged state keeps the side effects from repeating. The rest prepares
// the link, by MTU, EDR flag and active mode, and answers queries about the current stream.
constexpr ULONG kNoRoleState = 0;

// A2DP role state entered with each stream state (0: none).
ULONG RoleStateOf(ULONG stream_state) {
  // Closing and aborting already map to the idle role, so the audio side stops while signalling is
  // still finishing. A state not listed leaves the role as it was.
  switch (stream_state) {
    case AVDTP_STATE_IDLE:
    case AVDTP_STATE_CLOSING:
    case AVDTP_STATE_ABORTING:
      return A2DP_STATE_IDLE;
    case AVDTP_STATE_CONFIGURED:
      return A2DP_STATE_CONFIGURED;
    case AVDTP_STATE_OPEN:
      return A2DP_STATE_OPEN;
    case AVDTP_STATE_STREAMING:
      return A2DP_STATE_STREAMING;
    default:
      return kNoRoleState;
  }
}

// CurrentSep is loaded once into the plain pointer parameter, so the null test and the SEID read
// see the same SEP even if another thread changes it.
bool IsSeid(const AvdtpLocalSep* sep, UCHAR seid) { return sep != nullptr && sep->Seid == seid; }

void SourceStreamClosed(AvdtpContext* context) {
  if (IsSeid(context->CurrentSep, AVDTP_SEID_SOURCE) && context->SourceDevice) {
    EndpointStreamClosed(context->SourceDevice);
  }
}

}  // namespace

void AvdtpSetRoleState(A2dpContext* role, ULONG a2dp_state) {
  // Several stream states share one role state; without this test CLOSING followed by IDLE would
  // call A2dpOnStreamIdle twice.
  if (role->State == a2dp_state) return;
  // Stored before the callbacks, so they already find the new state in the role.
  role->State = a2dp_state;
  if (a2dp_state == A2DP_STATE_IDLE) A2dpOnStreamIdle(role->Device);
  if (a2dp_state == A2DP_STATE_OPEN) A2dpOnConnectResult(role->Device, TRUE);
}

void AvdtpSetStreamState(AvdtpContext* context, AvdtpLocalSep* sep, ULONG state) {
  // Callers pass CurrentSep without testing it; with no stream chosen the call ends here with a
  // warning.
  if (context == nullptr || sep == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "stream state %u without context or SEP", state);
    return;
  }
  // Setting the same state again changes nothing, OpenAccepted included.
  if (sep->StreamState == state) return;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "SEID %u: state %u -> %u", sep->Seid, sep->StreamState, state);
  sep->StreamState = state;
  sep->OpenAccepted = 0;  // whatever the SEP waited for, it waits no more
  A2dpContext* role = sep->Tsep == AVDTP_TSEP_SOURCE ? context->SourceA2dp : context->SinkA2dp;
  if (role == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "SEID %u has no role context", sep->Seid);
    return;
  }
  const ULONG role_state = RoleStateOf(state);
  // Runs after StreamState is stored, so the callbacks see stream and role agree.
  if (role_state != kNoRoleState) AvdtpSetRoleState(role, role_state);
  if (state == AVDTP_STATE_OPEN && sep->Seid == AVDTP_SEID_SOURCE && context->SourceDevice) {
    EndpointStreamOpened(context->SourceDevice);
  }
  // Protection was agreed for this one configuration, and AvdtpSetConfCmd sets it anew for the
  // next.
  if (state == AVDTP_STATE_CLOSING || state == AVDTP_STATE_ABORTING) A2dpSetContentProtectionActive(role, false);
}

void AvdtpCloseChannels(PDEVICE_OBJECT, AvdtpContext* context) {
  AvdtpCancelTimer(&context->ResponseTimer);
  // The outstanding request ends with its channels: a later teardown must
  // abort its own stream, not take a finished ABORT for one still in flight.
  if (context->Pending) context->Pending->Signal = AVDTP_NO_SIGNAL;
  // The endpoint hears of the end while the channels still exist, before the closes below.
  SourceStreamClosed(context);
  // A null handle means the channel never opened or is already gone. Media goes first, while the
  // signalling channel that controls it is still up.
  if (context->Media->ChannelHandle) BthCloseChannel(context->BrbDevice, context->Media);
  if (context->Signalling->ChannelHandle) BthCloseChannel(context->BrbDevice, context->Signalling);
  for (PDEVICE_OBJECT role : {context->SourceDevice.load(), context->SinkDevice.load()}) {
    if (role == nullptr) continue;
    // These are called directly, not through AvdtpSetRoleState, so both roles are told even when
    // their recorded state is idle already.
    A2dpOnConnectResult(role, FALSE);
    A2dpOnStreamIdle(role);
  }
}

ULONG AvdtpClassifyIncomingChannel(PDEVICE_OBJECT device, BthConnection** channel) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  // The caller passes the signalling connection for any incoming channel; when the answer is
  // media, *channel is switched to the media connection below.
  if (context == nullptr || *channel != context->Signalling) return AVDTP_CHANNEL_REFUSE;
  // An open signalling handle is what tells the second channel from the first.
  if (context->Signalling->ChannelHandle != nullptr) {
    // A second channel is the media channel only of the stream whose OPEN
    // the PC accepted; any other would open a SEP nothing configured.
    const AvdtpLocalSep* sep = context->CurrentSep;
    if (sep == nullptr || sep->StreamState != AVDTP_STATE_CONFIGURED || !sep->OpenAccepted) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "second channel refused: no stream waits for its media channel");
      return AVDTP_CHANNEL_REFUSE;
    }
    *channel = context->Media;
    return AVDTP_CHANNEL_MEDIA;
  }
  context->TeardownReason = 0;  // a reason belongs to the connection it ended
  // Done while the channel is still being classified, so that PreferredMtu is set before the
  // channel is reported open.
  AvdtpUpdateLinkFeatures(context);
  // Gives the remote time to begin by itself. AvdtpDiscoverCmd and an accepted AvdtpSetConfCmd
  // cancel the timer.
  AvdtpSetTimer(&context->DiscoverTimer, AVDTP_DISCOVER_TIMEOUT_MS);
  return AVDTP_CHANNEL_SIGNALLING;
}

void AvdtpIncomingChannelOpened(PDEVICE_OBJECT device, BthConnection* channel) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  // This completes the OPEN accepted earlier: the SEP goes from configured to open here, not when
  // the command is answered.
  if (context != nullptr && channel == context->Media) {
    AvdtpSetStreamState(context, context->CurrentSep, AVDTP_STATE_OPEN);
  }
}

void AvdtpChannelLost(PDEVICE_OBJECT device, BthConnection* channel) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) return;
  // A media connection whose handle is already null has nothing left to lose, so a late report
  // does not disturb the current SEP.
  if (channel == context->Media && channel->ChannelHandle != nullptr) {
    SourceStreamClosed(context);
    // Also the last step of a CLOSE from the remote, taking the SEP from CLOSING to IDLE.
    AvdtpSetStreamState(context, context->CurrentSep, AVDTP_STATE_IDLE);
  } else if (channel == context->Signalling) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "remote dropped the signalling channel");
    // Without a media channel nothing carries a stream set up on this
    // channel any more: left configured, the SEP would stay in use for good,
    // and an answer or a DISCOVER still awaited would, on timing out, tear
    // down the remote's next connection.
    if (context->Media->ChannelHandle == nullptr) {
      AvdtpCancelTimer(&context->ResponseTimer);
      AvdtpCancelTimer(&context->DiscoverTimer);
      if (context->Pending) context->Pending->Signal = AVDTP_NO_SIGNAL;
      // All local SEPs are visited, since one other than CurrentSep may have been left in a state
      // above idle.
      for (UCHAR i = 0; i < context->LocalSepCount; ++i) {
        AvdtpLocalSep* sep = &context->LocalSeps[i];
        if (sep->StreamState > AVDTP_STATE_IDLE) AvdtpSetStreamState(context, sep, AVDTP_STATE_IDLE);
      }
    }
  }
}

NTSTATUS AvdtpOpenMediaChannel(AvdtpContext* context) {
  const NTSTATUS status = BthOpenChannel(context->BrbDevice, AVDTP_PSM, TRUE, context->Media);
  // Both tests count: success without a handle does not open the stream. On failure the SEP keeps
  // its state and the caller gets the status.
  if (NT_SUCCESS(status) && context->Media->ChannelHandle != nullptr) {
    AvdtpSetStreamState(context, context->CurrentSep, AVDTP_STATE_OPEN);
  }
  return status;
}

void AvdtpCheckLinkMode(PDEVICE_OBJECT device) {
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr || context->L2cap == nullptr) return;
  BTH_LINK_MODE mode = AclModeActive;
  NTSTATUS status = BthQueryAclMode(context->BrbDevice, context->L2cap, &mode);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "ACL mode not read: %s (0x%08X)", NtStatusName(status), status);
    return;
  }
  if (mode == AclModeActive || mode == AclModeEnterActive) return;
  if (mode == AclModeDisconnected) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "ACL link disconnected");
    return;
  }
  status = BthEnterActiveMode(context->BrbDevice, context->L2cap);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "active mode refused: %s (0x%08X)", NtStatusName(status), status);
}

void AvdtpUpdateLinkFeatures(AvdtpContext* context) {
  const ULONGLONG features = BthGetRadioInfo(A2dpGetDeviceContext(context->BrbDevice)->Pdo, context->RemoteAddress);
  // The larger MTU needs 3 Mb/s support. A remote with the 2 Mb/s bit alone keeps BTH_DEFAULT_MTU,
  // yet counts as EDR in the flag below.
  if (context->L2cap) context->L2cap->PreferredMtu = (features & LMP_EDR_ACL_3M) ? BTH_EDR3_MTU : BTH_DEFAULT_MTU;
  const BOOLEAN edr = (features & (LMP_EDR_ACL_2M | LMP_EDR_ACL_3M)) != 0;
  for (PDEVICE_OBJECT role : {context->SourceDevice.load(), context->SinkDevice.load()}) {
    if (role) A2dpGetDeviceContext(role)->Edr = edr;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AVDTP, "LMP features %016llX, EDR %u",
              static_cast<unsigned long long>(features), edr);
}

BOOLEAN AvdtpIsMediaChannelOpen(const AvdtpContext* context) {
  return context != nullptr && context->Media != nullptr && context->Media->ChannelHandle != nullptr;
}

// The choice follows the SEID of the current SEP, not the devices present, so the result can be
// null even with a stream chosen if that role has no device.
PDEVICE_OBJECT AvdtpGetCurrentStreamDevice(const AvdtpContext* context) {
  if (IsSeid(context->CurrentSep, AVDTP_SEID_SOURCE)) return context->SourceDevice;
  if (IsSeid(context->CurrentSep, AVDTP_SEID_SINK)) return context->SinkDevice;
  return nullptr;
}

BOOLEAN AvdtpIsSourceStreaming(PDEVICE_OBJECT device) {
  const AvdtpContext* context = AvdtpGetDeviceContext(device);
  // An accepted START is not enough: the PC must be rendering too, so a source stream waiting for
  // its idle suspend gives FALSE.
  return context != nullptr && IsSeid(context->CurrentSep, AVDTP_SEID_SOURCE) && context->RenderActive.load() &&
         context->CurrentSep.load()->StreamState == AVDTP_STATE_STREAMING;
}
