// The AVDTP signalling engine: the acceptor that answers the remote's
// commands and the initiator that sends the driver's own, with their
// response matching, timers, source stream control and teardown.
#pragma once

#include "driver/avdtp/avdtp_context.h"
#include "platform/kernel/io.h"

// Status codes reported to the driver core.
constexpr ULONG A2DP_STATUS_WATCHDOG = 0x2000A002;
constexpr ULONG A2DP_STATUS_NO_RESPONSE = 0x2000A003;
constexpr ULONG A2DP_STATUS_REMOTE_CLOSED = 0x2000A004;
constexpr ULONG A2DP_STATUS_REJECTED = 0x2000A005;
constexpr ULONG A2DP_STATUS_OPEN_FAILED = 0x2000A006;
constexpr ULONG A2DP_STATUS_ACCESS_DENIED = 0x2000A007;

// Acceptor.
void AvdtpProcessSignal(PDEVICE_OBJECT device, const UCHAR* packet, ULONG length);
BOOLEAN AvdtpDiscoverCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpGetCapabilitiesCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpSetConfCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpOpenCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpStartCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpCloseCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpSuspendCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpAbortCmd(AvdtpContext* context, UCHAR label, const UCHAR* parameters, ULONG length);

// Initiator.
BOOLEAN AvdtpPrepareSendSignalRequest(AvdtpContext* context, UCHAR signal, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpSendDiscoverReq(AvdtpContext* context);
BOOLEAN AvdtpSendGetCapabilitiesReq(AvdtpContext* context, UCHAR seid);
BOOLEAN AvdtpSendSetConfigurationReq(AvdtpContext* context, AvdtpRemoteSep* remote_sep, bool content_protection);
BOOLEAN AvdtpSendOpenReq(AvdtpContext* context);
BOOLEAN AvdtpSendStartReq(AvdtpContext* context);
BOOLEAN AvdtpSendSuspendReq(AvdtpContext* context);
BOOLEAN AvdtpSendCloseReq(AvdtpContext* context);
BOOLEAN AvdtpSendAbortReq(AvdtpContext* context);
// A complete response in the context's reassembly state.
void AvdtpHandleResponse(PDEVICE_OBJECT device, AvdtpContext* context);
BOOLEAN AvdtpDisconverResp(AvdtpContext* context, const UCHAR* parameters, ULONG length);
BOOLEAN AvdtpGetCapabilitiesResp(AvdtpContext* context, const UCHAR* parameters, ULONG length);

// Work items (device, AvdtpContext).
void AvdtpConnectWorker(PDEVICE_OBJECT device, PVOID context);
void AvdtpCloseStreamWorker(PDEVICE_OBJECT device, PVOID context);
void AvdtpTeardownWorker(PDEVICE_OBJECT device, PVOID context);

// Source stream control, in the caller's thread.
void AvdtpRenderRun(AvdtpContext* context);
void AvdtpRenderStop(AvdtpContext* context);
void AvdtpPauseRequest(AvdtpContext* context);
void AvdtpResumeRequest(AvdtpContext* context);

void AvdtpTeardown(PDEVICE_OBJECT device, AvdtpContext* context);
void AvdtpDisconnect(PDEVICE_OBJECT device, AvdtpContext* context);
void AvdtpCloseStream(PDEVICE_OBJECT device, AvdtpContext* context);

// Timer expiry work, on the device's work-item thread.
void AvdtpResponseTimeoutWork(PDEVICE_OBJECT device, AvdtpContext* context);
void AvdtpIdleSuspendWork(PDEVICE_OBJECT device, AvdtpContext* context);
void AvdtpDiscoverTimeoutWork(PDEVICE_OBJECT device, AvdtpContext* context);

// The context's three timers.
enum AvdtpTimerKind { AVDTP_TIMER_RESPONSE = 0, AVDTP_TIMER_IDLE_SUSPEND = 1, AVDTP_TIMER_DISCOVER = 2 };
// Response 9 s, idle suspend 1 s (never while Prefer48kHz is on), discover 6 s.
void AvdtpArmTimer(AvdtpContext* context, AvdtpTimerKind timer);
void AvdtpCancelTimer(AvdtpContext* context, AvdtpTimerKind timer);
bool AvdtpTimerArmed(AvdtpContext* context, AvdtpTimerKind timer);
