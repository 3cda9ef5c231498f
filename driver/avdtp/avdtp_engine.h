// The AVDTP signalling engine: the acceptor that answers the remote's
// commands and the initiator that sends the driver's own, with their
// response matching, timers, source stream control and teardown.
#pragma once

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_context.h"
#include "driver/core/a2dp_reports.h"
#include "platform/kernel/io.h"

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

// Timer expiries, queued by the DPCs on the device's work-item thread; the
// data is the AvdtpContext.
void AvdtpResponseTimeoutWork(PDEVICE_OBJECT device, PVOID context);
void AvdtpIdleSuspendWork(PDEVICE_OBJECT device, PVOID context);
void AvdtpDiscoverTimeoutWork(PDEVICE_OBJECT device, PVOID context);
