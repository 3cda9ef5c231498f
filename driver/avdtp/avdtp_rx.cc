// The receive path: every packet of the signalling or the media channel is
// copied in the completion and handled on a work-item thread, in order of
// arrival: signalling on the BRB device's thread, which runs all signalling
// work of the remote, media on the thread of the sink-role device whose
// stream it is.
#include <cstring>

#include "driver/a2dp/a2dp_media.h"
#include "driver/avdtp/avdtp_engine.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/trace.h"
#include "driver/transport/cvn_workitem.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

struct AvdtpReceiveBlock {
  BthConnection* Channel;
  ULONG Length;
  UCHAR Packet[BTH_BUFFER_SIZE];
};

bool SinkStreamIsCurrent(const AvdtpContext* context) {
  const AvdtpLocalSep* sep = context->CurrentSep;
  return sep != nullptr && sep->Seid == AVDTP_SEID_SINK;
}

// The device a signalling message is handled for: the current stream's role
// device, or the BRB device without one. Read on the signalling thread, where
// role devices come and go.
PDEVICE_OBJECT StreamDevice(const AvdtpContext* context) {
  PDEVICE_OBJECT owner = context->CurrentSep ? AvdtpGetCurrentStreamDevice(context) : nullptr;
  return owner ? owner : context->BrbDevice.load();
}

void ReceiveWork(PDEVICE_OBJECT device, PVOID data) {
  auto* block = static_cast<AvdtpReceiveBlock*>(data);
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "packet of %u octets without a context", block->Length);
    return;
  }
  if (block->Channel == context->Signalling) {
    AvdtpProcessSignal(StreamDevice(context), block->Packet, block->Length);
    return;
  }
  A2dpContext* sink = context->SinkA2dp;
  if (sink != nullptr && sink->Device == device && SinkStreamIsCurrent(context)) {
    A2dpSinkProcessAudio(sink, block->Packet, block->Length);
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "media packet without a sink stream");
  }
}

}  // namespace

void AvdtpCheckAndProcessRxData(PDEVICE_OBJECT device, BthConnection* channel, const UCHAR* data, ULONG length) {
  if (length > sizeof(AvdtpReceiveBlock::Packet)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet of %u octets dropped", length);
    return;
  }
  AvdtpContext* context = AvdtpGetDeviceContext(device);
  if (context == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet of %u octets without a context: lost", length);
    return;
  }
  PDEVICE_OBJECT target = nullptr;
  if (channel == context->Signalling) {
    target = context->BrbDevice;
  } else if (SinkStreamIsCurrent(context)) {
    target = context->SinkDevice;
  }
  if (target == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "packet of %u octets for no stream dropped", length);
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
  if (!NT_SUCCESS(CvnWiQueueInWorkItem(&A2dpGetDeviceContext(target)->WorkThread, ReceiveWork, target, block, TRUE))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "packet lost: not queued");
    CVN_FREE(block);
  }
}
