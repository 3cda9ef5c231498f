// Indications of the Bluetooth stack: a remote connecting to our server or
// dropping a channel. They arrive at up to dispatch level and only queue work
// on the owner's work-item thread.
#include <cstring>

#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_l2cap.h"
#include "driver/transport/cvn_workitem.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

// Each indication carries its own copy of the parameters, so a second
// connect arriving before the first is answered does not overwrite it.
struct BthIndicationWork {
  BthConnection* Connection;
  INDICATION_PARAMETERS Parameters;
};

// Answers one remote connect on the owner's thread. Acceptance needs a classification other than
// refuse, a record without a channel, its Busy flag and a reserve for the later close; if one is
// lacking, a refusal is sent with the same BRB.
void AcceptWork(PDEVICE_OBJECT device, PVOID data) {
  auto* work = static_cast<BthIndicationWork*>(data);
  BthConnection* record = work->Connection;
  BthBasicContext* context = record->Basic;
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  PBRB brb = BthAllocateBrb(context, BRB_L2CA_OPEN_CHANNEL_RESPONSE);
  // Tested together, so whichever of the two was obtained is given back.
  if (irp == nullptr || brb == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "remote connection dropped: no memory for the answer");
    if (irp) IoFreeIrp(irp);
    if (brb) BthFreeBrb(context, brb);
    return;
  }
  struct BRB_L2CA_OPEN_CHANNEL& answer = brb->BrbL2caOpenChannel;
  answer.ChannelHandle = work->Parameters.ConnectionHandle;
  answer.BtAddress = work->Parameters.BtAddress;
  answer.Response = CONNECT_RSP_RESULT_SUCCESS;
  answer.ChannelFlags = 0;
  BthFillChannelConfig(&answer, context, FALSE);
  answer.ReferenceObject = device;

  // The record is passed by address, so classification can point it at another one. From here on,
  // CallbackContext included, the record as it stands after this call counts.
  const ULONG kind = AvdtpClassifyIncomingChannel(device, &record);
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_BTH, "remote connection classified as %u", kind);
  bool accept = kind != AVDTP_CHANNEL_REFUSE && record->ChannelHandle == nullptr;
  if (accept) {
    // BthOpenChannel and BthCloseChannel take the same flag, so an open or close under way on this
    // record turns the connect into a refusal instead of a race for its handle.
    BOOLEAN expected = FALSE;
    accept = record->Busy.compare_exchange_strong(expected, TRUE);
  }
  // A channel the driver could not close is not taken.
  if (accept && record->Close.Brb == nullptr &&
      !NT_SUCCESS(BthReserveRequest(device, context, BRB_L2CA_CLOSE_CHANNEL, &record->Close))) {
    // Given back here because the release further down runs only for an accepted connect.
    record->Busy = FALSE;
    accept = false;
  }
  if (!accept) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_BTH, "remote connection refused (kind %u)", kind);
    answer.Response = CONNECT_RSP_RESULT_NO_RESOURCES;
  }
  answer.CallbackContext = record;
  BthPrepareBrbIrp(irp, brb);
  KEVENT event;
  const NTSTATUS status = BthSyncSubmit(device, irp, brb, &event);
  if (accept) {
    if (NT_SUCCESS(status) && answer.ChannelHandle != nullptr) {
      // BthTakeAcceptedChannel closes the channel itself when receiving cannot start, so AVDTP
      // hears only of channels that can receive.
      if (NT_SUCCESS(BthTakeAcceptedChannel(device, record, answer))) AvdtpIncomingChannelOpened(device, record);
    } else {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "accept failed: %s (0x%08X)", NtStatusName(status), status);
      // No channel came about, so the close set aside for it is not needed.
      BthReleaseReserve(context, &record->Close);
    }
    // Cleared only after AVDTP has been told: until then BthCloseChannel on this record is
    // skipped.
    record->Busy = FALSE;
  }
  IoFreeIrp(irp);
  BthFreeBrb(context, brb);
}

void DisconnectWork(PDEVICE_OBJECT device, PVOID data) {
  auto* work = static_cast<BthIndicationWork*>(data);
  BthConnection* record = work->Connection;
  // The record may carry a newer channel by now; only its own loss counts.
  if (record->ChannelHandle != work->Parameters.ConnectionHandle) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "disconnect of a channel no longer held");
    return;
  }
  // AVDTP learns of the loss while the record still holds its handle and limits; the close then
  // clears them.
  AvdtpChannelLost(device, record);
  BthCloseChannel(device, record);
}

void QueueIndication(BthConnection* record, PCVN_WORKITEM_ROUTINE routine, PINDICATION_PARAMETERS parameters) {
  // The record shows just the latest indication; the work routines read the copy in their own work
  // item.
  record->IndicationData = *parameters;
  // The owner is the BRB device: its thread is the one that runs all
  // signalling work of the remote.
  PDEVICE_OBJECT owner = record->Owner;
  if (owner == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "indication dropped: no owner");
    return;
  }
  auto* work = static_cast<BthIndicationWork*>(CVN_ALLOC(sizeof(BthIndicationWork)));
  if (work == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "indication dropped: no memory");
    return;
  }
  work->Connection = record;
  work->Parameters = *parameters;
  // Once queued, the routine may already be running on the other thread, so work is not touched
  // again here; only a refused item is freed.
  const NTSTATUS status = CvnWiQueueInWorkItem(&A2dpGetDeviceContext(owner)->WorkThread, routine, owner, work, TRUE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_BTH, "indication dropped: %s (0x%08X)", NtStatusName(status), status);
    CVN_FREE(work);
  }
}

}  // namespace

// The context is the record given as IndicationCallbackContext at server registration or as
// CallbackContext at open or accept. It must therefore outlive both the registration and the
// channel.
void BthIndicationCallback(PVOID context, INDICATION_CODE indication, PINDICATION_PARAMETERS parameters) {
  auto* record = static_cast<BthConnection*>(context);
  switch (indication) {
    case IndicationRemoteConnect:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "remote connect, PSM 0x%04X",
                  parameters->Parameters.Connect.Request.PSM);
      // The work runs after this callback has returned, so the parameters are copied rather than
      // pointed to.
      QueueIndication(record, AcceptWork, parameters);
      break;
    case IndicationRemoteDisconnect:
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_BTH, "remote disconnect, reason %u",
                  parameters->Parameters.Disconnect.Reason);
      QueueIndication(record, DisconnectWork, parameters);
      break;
    case IndicationAddReference:
    case IndicationReleaseReference:
    case IndicationRemoteConfigRequest:
    case IndicationRemoteConfigResponse:
    case IndicationFreeExtraOptions:
    case IndicationRecvPacket:
    case IndicationPairDevice:
    case IndicationUnpairDevice:
    case IndicationUnpersonalizeDevice:
      TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_BTH, "indication %u", static_cast<unsigned>(indication));
      break;
    default:
      break;
  }
}
