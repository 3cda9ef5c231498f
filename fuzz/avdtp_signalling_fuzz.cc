// Signalling packets from a remote: reassembly, then the walks a complete
// message meets (capability elements, the SET_CONFIGURATION check). A message
// that completes is sent again and must reassemble to the same parameters.
//
// Input: one MTU octet pair, then packets as [length][bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/a2dp/a2dp_context.h"
#include "driver/avdtp/avdtp_sep.h"
#include "driver/avdtp/avdtp_signal.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"

namespace {
std::vector<std::vector<UCHAR>> g_sent;
}

NTSTATUS BthSend(PDEVICE_OBJECT, BthConnection* connection, const void* data, ULONG length, BOOLEAN) {
  if (length > connection->OutMtu) std::abort();
  const auto* bytes = static_cast<const UCHAR*>(data);
  g_sent.emplace_back(bytes, bytes + length);
  return STATUS_PENDING;
}

namespace {

struct Remote {
  BthConnection signalling{};
  A2dpContext source{};
  A2dpContext sink{};
  std::unique_ptr<AvdtpContext> context = std::make_unique<AvdtpContext>();

  explicit Remote(USHORT mtu) {
    signalling.ChannelHandle = &signalling;
    signalling.OutMtu = mtu;
    context->Signalling = &signalling;
    context->SourceA2dp = &source;
    context->SinkA2dp = &sink;
    sink.ContentProtectionEnabled = true;
    if (NT_SUCCESS(AvdtpLocalSepInit(context.get()))) context->LocalSepCount = AVDTP_LOCAL_SEP_COUNT;
  }
  ~Remote() { AvdtpLocalSepFree(context.get()); }
};

void WalkMessage(AvdtpContext* context) {
  const AvdtpReassembly& r = context->Reassembly;
  PUCHAR codec = nullptr;
  UCHAR scms_t = 0;
  AvdtpParseCapabilityElement(context, r.Buffer, r.Length, &codec, &scms_t);
  if (codec) CVN_FREE(codec);
  AvdtpLocalSep* sep = nullptr;
  if (AvdtpCheckSetConfiguration(context, r.Buffer, r.Length, &sep) == 0 && r.Length > 2) {
    AvdtpParseCapabilityElement(context, r.Buffer + 2, r.Length - 2, &sep->Configuration, &scms_t);
  }
}

void RoundTrip(const AvdtpReassembly& message, USHORT mtu) {
  Remote echo(mtu < 48 ? 48 : mtu);
  g_sent.clear();
  if (!AvdtpSendSignal(echo.context.get(), message.Label, message.MessageType, message.Signal, message.Buffer,
                       message.Length)) {
    return;  // too long for this MTU's packet count
  }
  ULONG result = AVDTP_REASSEMBLY_DROPPED;
  for (const auto& packet : g_sent) {
    result = AvdtpReassemble(echo.context.get(), packet.data(), static_cast<ULONG>(packet.size()));
  }
  const AvdtpReassembly& back = echo.context->Reassembly;
  if (result != AVDTP_REASSEMBLY_COMPLETE || back.Length != message.Length || back.Signal != message.Signal ||
      back.Label != message.Label || std::memcmp(back.Buffer, message.Buffer, message.Length) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const USHORT mtu = static_cast<USHORT>(data[0] | data[1] << 8);
  {
    Remote remote(672);
    size_t p = 2;
    while (p < size) {
      const size_t n = data[p++];
      if (n > size - p) break;
      // A copy of exactly the packet, so a read past it is caught.
      std::vector<UCHAR> packet(data + p, data + p + n);
      p += n;
      const ULONG result = AvdtpReassemble(remote.context.get(), packet.data(), static_cast<ULONG>(packet.size()));
      if (result == AVDTP_REASSEMBLY_COMPLETE) {
        WalkMessage(remote.context.get());
        // General rejects never complete; message types 0, 2, 3 are sent back.
        if (remote.context->Reassembly.MessageType != AVDTP_MSG_GENERAL_REJECT) {
          RoundTrip(remote.context->Reassembly, mtu);
        }
      }
    }
  }
  if (platform::pool::live_blocks_total() != 0) std::abort();
  return 0;
}
