// AVDTP signalling messages: sending with fragmentation, reassembly,
// general rejects, error texts and the driver-wide transaction label.
#pragma once

#include "driver/avdtp/avdtp_context.h"

// Builds and sends one message on the context's signalling channel.
BOOLEAN AvdtpSendSignal(AvdtpContext* context, UCHAR label, UCHAR message_type, UCHAR signal,
                        const UCHAR* parameters, ULONG length);

constexpr ULONG AVDTP_REASSEMBLY_DROPPED = 0;
constexpr ULONG AVDTP_REASSEMBLY_MORE = 1;
constexpr ULONG AVDTP_REASSEMBLY_COMPLETE = 2;

// Takes one received packet; on COMPLETE the message is in context->Reassembly.
ULONG AvdtpReassemble(AvdtpContext* context, const UCHAR* packet, ULONG length);

// The 2-octet general reject [label << 4 | 1, signal octet].
BOOLEAN AvdtpSendGeneralReject(AvdtpContext* context, UCHAR label, UCHAR signal_octet);

const char* AvdtpErrorText(UCHAR error_code);

// The driver-wide transaction label: the value for the next command (reset
// to 0 first when it reached 16), and the advance once the command is recorded.
UCHAR AvdtpTakeLabel();
void AvdtpAdvanceLabel(UCHAR used_label);
