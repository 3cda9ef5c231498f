// The per-remote AVDTP context and its stream lifecycle: the driver-wide list
// of contexts, the attach and detach of role devices, stream states and their
// effects, the signalling and media channels and the link steps taken when a
// connection comes up.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/transport/cvn_workitem.h"

// The driver-wide list of contexts.
NTSTATUS AvdtpQueueCheckAndInit();
void AvdtpQueueRelease();
LONG AvdtpQueueCount();  // contexts listed

// Finds the context of the remote, or creates and initialises it, and puts
// the role device into it. A device that joins waits for the first one's
// initialisation. A failed initialisation is returned to every device that
// attached, the context is unlinked and freed and *context stays null.
NTSTATUS AvdtpInitEx(PDEVICE_OBJECT device, BTH_ADDR address, A2dpContext* a2dp, BOOLEAN sink_role,
                     AvdtpContext** context);
NTSTATUS AvdtpInit(PDEVICE_OBJECT device, AvdtpContext* context);
// The role device leaves; the last one frees the context. Clears the slot.
// Stops the device's own work-item thread first. A device that does not
// carry the BRBs is detached on the BRB device's thread, in order with the
// signalling; the BRB device's own departure runs while no signalling runs
// and hands the signalling over to the other role's device (see
// MoveBrbDevice). Detaches of the two role devices are serialised.
void AvdtpDetach(PDEVICE_OBJECT device, BOOLEAN sink_role, AvdtpContext** slot);
// Queues signalling work of the context (connect, close, teardown) on the
// thread that runs all its signalling: the BRB device's.
NTSTATUS AvdtpQueueWork(AvdtpContext* context, PCVN_WORKITEM_ROUTINE routine, PDEVICE_OBJECT device, PVOID data,
                        BOOLEAN free_data);
// Surprise removal: the device's context is never found again.
void AvdtpMarkRemoved(PDEVICE_OBJECT device);
void AvdtpContextFree(AvdtpContext* context);

// The context of a role device (through its A2DP context), or null.
AvdtpContext* AvdtpGetDeviceContext(PDEVICE_OBJECT device);

void AvdtpSetStreamState(AvdtpContext* context, AvdtpLocalSep* sep, ULONG state);
// The A2DP role state that follows a stream state, with its reports to the
// driver core: idle (and closing, aborting) reports the stream idle, open the
// connection opened. Setting the state it already has does nothing.
void AvdtpSetRoleState(A2dpContext* role, ULONG a2dp_state);
void AvdtpCloseChannels(PDEVICE_OBJECT device, AvdtpContext* context);

// Classification of an incoming L2CAP connection; may switch *channel to the
// media record.
constexpr ULONG AVDTP_CHANNEL_SIGNALLING = 1;
constexpr ULONG AVDTP_CHANNEL_MEDIA = 2;
constexpr ULONG AVDTP_CHANNEL_REFUSE = 3;
ULONG AvdtpClassifyIncomingChannel(PDEVICE_OBJECT device, BthConnection** channel);
void AvdtpIncomingChannelOpened(PDEVICE_OBJECT device, BthConnection* channel);
void AvdtpChannelLost(PDEVICE_OBJECT device, BthConnection* channel);
// After the remote accepted OPEN: the media channel with the flush timeout;
// the current SEP goes to open when it came up with a handle.
NTSTATUS AvdtpOpenMediaChannel(AvdtpContext* context);

// Asks for active mode unless the link is active or getting there.
void AvdtpCheckLinkMode(PDEVICE_OBJECT device);
// Preferred MTU and EDR flag from the remote's LMP features.
void AvdtpUpdateLinkFeatures(AvdtpContext* context);

BOOLEAN AvdtpIsMediaChannelOpen(const AvdtpContext* context);
PDEVICE_OBJECT AvdtpGetCurrentStreamDevice(const AvdtpContext* context);
BOOLEAN AvdtpIsSourceStreaming(PDEVICE_OBJECT device);

// The context's timers: arm for a relative time, cancel.
void AvdtpSetTimer(AvdtpTimer* timer, ULONG milliseconds);
void AvdtpCancelTimer(AvdtpTimer* timer);
// For the expiry work: true once for the arming that expired, false when an
// answer, a cancel or a new arming came after the expiry (its cause is gone).
BOOLEAN AvdtpTakeTimerExpiry(AvdtpTimer* timer);
constexpr ULONG AVDTP_RESPONSE_TIMEOUT_MS = 9000;
constexpr ULONG AVDTP_IDLE_SUSPEND_MS = 1000;
constexpr ULONG AVDTP_DISCOVER_TIMEOUT_MS = 6000;
NTSTATUS AvdtpTimersAlloc(PDEVICE_OBJECT device, AvdtpContext* context);
// DPCs get the device as their context (again after the BRB device moved).
void AvdtpTimersRetarget(AvdtpContext* context, PDEVICE_OBJECT device);
void AvdtpTimersFree(AvdtpContext* context);

// Every received packet, from the receive completion: copied and queued on
// the work-item thread of the device that owns the current stream.
void AvdtpCheckAndProcessRxData(PDEVICE_OBJECT device, BthConnection* channel, const UCHAR* data, ULONG length);
