#include "driver/avdtp/avdtp_signal.h"

#include <atomic>
#include <cstring>

#include "driver/core/trace.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {

constexpr UCHAR kSingleHeader = 2;    // header, signal
constexpr UCHAR kStartHeader = 3;     // header, NOSP, signal
constexpr UCHAR kFragmentHeader = 1;  // header
constexpr ULONG kMaxPackets = 255;    // NOSP is one octet
constexpr UCHAR kLabelCount = 16;

// Holds 0 to 16; 16 means the next take wraps to 0.
std::atomic<UCHAR> g_AvdtpLabel{0};

// The label fills the upper four bits, so label 5, packet type 0 and message type 2 give 0x52.
// Only the message type is masked here; callers pass a label below 16.
UCHAR Header(UCHAR label, UCHAR packet_type, UCHAR message_type) {
  return static_cast<UCHAR>((label << 4) | (packet_type << 2) | (message_type & 3));
}

bool SendPacket(AvdtpContext* context, const UCHAR* packet, ULONG length) {
  NTSTATUS status = BthSend(context->BrbDevice, context->Signalling, packet, length, FALSE);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "signalling send of %u octets failed: %s (0x%08X)", length,
                NtStatusName(status), status);
    return false;
  }
  return true;
}

}  // namespace

// TRUE means that every packet was sent. When a later fragment fails, the earlier ones are already
// out and the rest is not sent. The parameters may be null only with length 0.
BOOLEAN AvdtpSendSignal(AvdtpContext* context, UCHAR label, UCHAR message_type, UCHAR signal,
                        const UCHAR* parameters, ULONG length) {
  const ULONG mtu = context->Signalling ? context->Signalling->OutMtu.load() : 0;
  if (mtu == 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "signal 0x%02X not sent: no outgoing MTU", signal);
    return FALSE;
  }
  label &= 0x0F;
  signal &= 0x3F;
  // Checked before anything is allocated or sent, so no start packet goes out for a message that
  // could not be finished.
  if (length + kSingleHeader > mtu) {
    // A start packet must carry at least one octet and NOSP must fit its octet.
    const ULONG first = mtu > kStartHeader ? mtu - kStartHeader : 0;
    const ULONG per_packet = mtu - kFragmentHeader;
    // Rounds up: 100 octets at MTU 48 put 45 in the start packet and leave 55 at 47 each, so 3
    // packets. The test for first == 0 also keeps an MTU of 1 from dividing by zero.
    const ULONG packets = first == 0 ? 0 : 1 + (length - first + per_packet - 1) / per_packet;
    if (packets == 0 || packets > kMaxPackets) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "signal 0x%02X of %u octets cannot be fragmented for MTU %u",
                  signal, length, mtu);
      return FALSE;
    }
  }
  // Reused for each fragment and freed at the end, so a send must be done with the data when it
  // returns.
  auto* packet = static_cast<UCHAR*>(CVN_ALLOC(mtu));
  if (packet == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AVDTP, "no packet buffer for signal 0x%02X", signal);
    return FALSE;
  }
  bool sent;
  if (length + kSingleHeader <= mtu) {
    packet[0] = Header(label, AVDTP_PKT_SINGLE, message_type);
    packet[1] = signal;
    if (length) std::memcpy(packet + kSingleHeader, parameters, length);
    sent = SendPacket(context, packet, length + kSingleHeader);
  } else {
    const ULONG first = mtu - kStartHeader;
    const ULONG per_packet = mtu - kFragmentHeader;
    const ULONG packets = 1 + (length - first + per_packet - 1) / per_packet;
    packet[0] = Header(label, AVDTP_PKT_START, message_type);
    packet[1] = static_cast<UCHAR>(packets);
    packet[2] = signal;
    std::memcpy(packet + kStartHeader, parameters, first);
    sent = SendPacket(context, packet, mtu);
    ULONG offset = first;
    // Runs at least once, because a message too long for a single packet is also longer than the
    // start packet's share. Thus an end packet follows unless a send fails.
    while (sent && offset < length) {
      const ULONG remaining = length - offset;
      const bool last = remaining + kFragmentHeader <= mtu;
      const ULONG chunk = last ? remaining : per_packet;
      packet[0] = Header(label, last ? AVDTP_PKT_END : AVDTP_PKT_CONTINUE, message_type);
      std::memcpy(packet + kFragmentHeader, parameters + offset, chunk);
      sent = SendPacket(context, packet, chunk + kFragmentHeader);
      offset += chunk;
    }
  }
  CVN_FREE(packet);
  return sent ? TRUE : FALSE;
}

namespace {

void AbandonMessage(AvdtpReassembly& r, const char* why) {
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "partial message (label %u, signal 0x%02X) abandoned: %s", r.Label,
              r.Signal, why);
  r.InProgress = 0;
  r.Length = 0;
}

// Leaves the reassembly record alone; a caller that gives up the partial message calls
// AbandonMessage first.
ULONG Drop(const char* why, UCHAR header, ULONG length) {
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_AVDTP, "signalling packet dropped (header 0x%02X, %u octets): %s", header,
              length, why);
  return AVDTP_REASSEMBLY_DROPPED;
}

// The packet count includes the packet now being handled, which Append then counts off.
void BeginMessage(AvdtpReassembly& r, UCHAR header, USHORT packets, UCHAR signal) {
  r.InProgress = 1;
  r.PacketsRemaining = packets;
  r.Label = header >> 4;
  r.MessageType = header & 3;
  r.Signal = signal & 0x3F;
  r.Length = 0;
}

ULONG Append(AvdtpReassembly& r, UCHAR header, const UCHAR* data, ULONG count) {
  if (r.Length + count > AVDTP_MAX_MESSAGE) return Drop("message exceeds 1024 octets", header, count);
  std::memcpy(r.Buffer + r.Length, data, count);
  r.Length += count;
  r.LastHeader = header;
  // With 3 announced, the start leaves 2, the continue leaves 1 and the end completes. A single
  // packet begins with 1 and completes at once.
  if (r.PacketsRemaining < 2) {
    r.InProgress = 0;
    return AVDTP_REASSEMBLY_COMPLETE;
  }
  --r.PacketsRemaining;
  return AVDTP_REASSEMBLY_MORE;
}

}  // namespace

// Takes no lock, so calls for one context must not overlap. A completed message stays in the
// record until the next one begins.
ULONG AvdtpReassemble(AvdtpContext* context, const UCHAR* packet, ULONG length) {
  AvdtpReassembly& r = context->Reassembly;
  if (length == 0) return Drop("empty", 0, 0);
  const UCHAR header = packet[0];
  const UCHAR label = header >> 4;
  switch ((header >> 2) & 3) {
    case AVDTP_PKT_SINGLE:
      if (length < kSingleHeader) return Drop("single packet too short", header, length);
      if (r.InProgress) {
        // The packet is refused, but so is the broken message before it, so
        // the remote's next message gets through.
        AbandonMessage(r, "single packet arrived");
        return Drop("message in progress", header, length);
      }
      // Tested after the progress check, so a general reject arriving in the middle of a message
      // still abandons that message.
      if ((header & 3) == AVDTP_MSG_GENERAL_REJECT) return Drop("general reject", header, length);
      BeginMessage(r, header, 1, packet[1]);
      return Append(r, header, packet + kSingleHeader, length - kSingleHeader);
    case AVDTP_PKT_START:
      if (length < kStartHeader) return Drop("start packet too short", header, length);
      if (r.InProgress) {
        AbandonMessage(r, "start packet arrived");
        return Drop("message in progress", header, length);
      }
      BeginMessage(r, header, packet[1], packet[2]);
      return Append(r, header, packet + kStartHeader, length - kStartHeader);
    case AVDTP_PKT_CONTINUE:
      if (!r.InProgress) return Drop("continue without message", header, length);
      // A foreign label costs only this packet; the message in progress can still be completed.
      if (label != r.Label) return Drop("continue with another label", header, length);
      // The last announced packet must be an end packet, so a continue is refused once one
      // remains.
      if (r.PacketsRemaining <= 1) {
        AbandonMessage(r, "more packets than announced");
        return Drop("continue past the announced count", header, length);
      }
      return Append(r, header, packet + kFragmentHeader, length - kFragmentHeader);
    default:  // end
      if (!r.InProgress) return Drop("end without message", header, length);
      if (label != r.Label) return Drop("end with another label", header, length);
      if (r.PacketsRemaining > 1) {
        // A packet of this message was lost; the end closes it all the same.
        AbandonMessage(r, "end before the announced count");
        return Drop("end too early", header, length);
      }
      return Append(r, header, packet + kFragmentHeader, length - kFragmentHeader);
  }
}

// The signal octet goes out unmasked, unlike in AvdtpSendSignal.
BOOLEAN AvdtpSendGeneralReject(AvdtpContext* context, UCHAR label, UCHAR signal_octet) {
  const UCHAR packet[2] = {Header(label & 0x0F, AVDTP_PKT_SINGLE, AVDTP_MSG_GENERAL_REJECT), signal_octet};
  if (context->Signalling == nullptr) return FALSE;
  return SendPacket(context, packet, sizeof(packet)) ? TRUE : FALSE;
}

const char* AvdtpErrorText(UCHAR error_code) {
  switch (error_code) {
    case AVDTP_ERR_BAD_HEADER_FORMAT: return "Bad Header Format";
    case AVDTP_ERR_BAD_LENGTH: return "Bad Packet Lenght";
    case AVDTP_ERR_BAD_ACP_SEID: return "Bad Acceptor SEID";
    case AVDTP_ERR_SEP_IN_USE: return "Stream End Point in Use";
    case AVDTP_ERR_SEP_NOT_IN_USE: return "Stream End Point Not in Use";
    case AVDTP_ERR_BAD_SERV_CATEGORY: return "Bad Service Category";
    case AVDTP_ERR_BAD_PAYLOAD_FORMAT: return "Bad Payload format";
    case AVDTP_ERR_NOT_SUPPORTED_COMMAND: return "Command Not Supported";
    case AVDTP_ERR_INVALID_CAPABILITIES: return "Invalid Capabilities";
    case AVDTP_ERR_BAD_RECOVERY_TYPE: return "Bad Recovery Type";
    case AVDTP_ERR_BAD_MEDIA_TRANSPORT_FORMAT: return "Bad Media Transport Format";
    case AVDTP_ERR_BAD_RECOVERY_FORMAT: return "Bad Recovery Format";
    case AVDTP_ERR_BAD_ROHC_FORMAT: return "Bad Header Compression Format";
    case AVDTP_ERR_BAD_CP_FORMAT: return "Bad Content Protetion Format";
    case AVDTP_ERR_BAD_MULTIPLEXING_FORMAT: return "Bad Multiplexing Format";
    case AVDTP_ERR_UNSUPPORTED_CONFIGURATION: return "Configuration not supported";
    case AVDTP_ERR_BAD_STATE: return "Bad State";
    default: return "Unknow error";
  }
}

// Does not reserve the label: until AvdtpAdvanceLabel runs, another call returns the same value.
UCHAR AvdtpTakeLabel() {
  UCHAR label = g_AvdtpLabel.load();
  if (label >= kLabelCount) {
    label = 0;
    g_AvdtpLabel.store(0);
  }
  return label;
}

// Using 15 stores 16, which the next take turns into 0.
void AvdtpAdvanceLabel(UCHAR used_label) { g_AvdtpLabel.store(static_cast<UCHAR>(used_label + 1)); }
