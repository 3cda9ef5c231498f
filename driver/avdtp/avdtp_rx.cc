// The receive path: every packet of the signalling or the media channel is
// copied in the completion and handled on the work-item thread of the device
// that owns the current stream, in order of arrival.
#include <cstring>

#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_workitem.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

struct AvdtpReceiveBlock {
  BthConnection* Channel;
  ULONG Length;
  UCHAR Packet[BTH_BUFFER_SIZE];
};

void ReceiveWork(PDEVICE_OBJECT device, PVOID data) {
  auto* block = static_cast<AvdtpReceiveBlock*>(data);
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "packet of %u octets without a context", block->Length);
    return;
  }
  if (block->Channel == context->Signalling) {
    AvdtpProcessSignal(device, block->Packet, block->Length);
  } else if (context->SinkA2dp != nullptr) {
    A2dpSinkProcessAudio(context->SinkA2dp, block->Packet, block->Length);
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "media packet without a sink-role context");
  }
}

PDEVICE_OBJECT OwnerOfStream(PDEVICE_OBJECT device, const AvdtpContext* context) {
  if (context == nullptr) return device;
  PDEVICE_OBJECT owner = context->CurrentSep ? AvdtpGetCurrentStreamDevice(context) : context->BrbDevice;
  return owner ? owner : device;
}

}  // namespace

void AvdtpCheckAndProcessRxData(PDEVICE_OBJECT device, BthConnection* channel, const UCHAR* data, ULONG length) {
  if (length > sizeof(AvdtpReceiveBlock::Packet)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet of %u octets dropped", length);
    return;
  }
  PDEVICE_OBJECT owner = OwnerOfStream(device, AvdtpGetDeviceContext(device));
  CvnWorkItemThread* thread = A2dpGetDeviceContext(owner)->WorkThread;
  if (thread == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet lost: no work-item thread");
    return;
  }
  auto* block = static_cast<AvdtpReceiveBlock*>(CVN_ALLOC(sizeof(AvdtpReceiveBlock)));
  if (block == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet lost: no memory");
    return;
  }
  block->Channel = channel;
  block->Length = length;
  if (length) std::memcpy(block->Packet, data, length);
  if (!NT_SUCCESS(CvnWiQueueInWorkItem(thread, ReceiveWork, owner, block, TRUE))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet lost: not queued");
    CVN_FREE(block);
  }
}
