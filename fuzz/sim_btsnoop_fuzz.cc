// Any file into the btsnoop reader. A file it accepts is written back with
// the writer. The writer keeps only what a capture of ours holds (original
// length equal to the included one, no drops, flags from the direction and the
// H4 type, no empty packets), so:
// - a file already in that form must come back octet for octet;
// - any accepted file must come back as one the reader accepts, with the same
//   packets, directions and times, and writing that again changes nothing.
//
// Input: the file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sim/capture/btsnoop.h"
#include "sim/capture/hci_packets.h"

namespace {

using sim::capture::CapturedPacket;

constexpr size_t kLengthOffset = 0, kDropsOffset = 12;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

uint32_t WriterFlags(const CapturedPacket& packet) {
  uint32_t flags = packet.direction == sim::capture::Direction::kReceived ? sim::capture::kFlagReceived : 0;
  const uint8_t type = packet.h4_packet[0];
  if (type == sim::capture::kH4Command || type == sim::capture::kH4Event) flags |= sim::capture::kFlagCommandOrEvent;
  return flags;
}

// True when every record is as the writer would have made it.
bool Canonical(std::span<const uint8_t> file, const std::vector<CapturedPacket>& packets) {
  size_t pos = sim::capture::kFileHeaderSize;
  for (const CapturedPacket& packet : packets) {
    const uint8_t* record = file.data() + pos;
    if (packet.h4_packet.empty() || Be32(record + kLengthOffset) != packet.h4_packet.size() ||
        Be32(record + kDropsOffset) != 0 || packet.flags != WriterFlags(packet)) {
      return false;
    }
    pos += sim::capture::kRecordHeaderSize + packet.h4_packet.size();
  }
  return true;
}

std::vector<uint8_t> WriteBack(const std::vector<CapturedPacket>& packets) {
  sim::capture::MemorySink sink;
  sim::capture::BtsnoopWriter writer(sink);
  for (const CapturedPacket& packet : packets) {
    const bool written = writer.Write(packet.h4_packet, packet.direction, packet.time_us);
    if (written == packet.h4_packet.empty()) std::abort();
  }
  return sink.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the file, so a read past it is caught.
  const std::vector<uint8_t> file(data, data + size);
  const auto packets = sim::capture::ReadBtsnoop(file);
  if (!packets) return 0;
  const std::vector<uint8_t> written = WriteBack(*packets);
  if (Canonical(file, *packets) && written != file) std::abort();

  const auto again = sim::capture::ReadBtsnoop(written);
  if (!again) std::abort();
  size_t kept = 0;
  for (const CapturedPacket& packet : *packets) {
    if (packet.h4_packet.empty()) continue;  // the writer drops these
    if (kept >= again->size()) std::abort();
    const CapturedPacket& back = (*again)[kept++];
    if (back.h4_packet != packet.h4_packet || back.direction != packet.direction || back.time_us != packet.time_us ||
        back.flags != WriterFlags(packet)) {
      std::abort();
    }
  }
  if (kept != again->size() || WriteBack(*again) != written) std::abort();
  return 0;
}
