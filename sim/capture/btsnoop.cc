/*
 * Turns H4 packets into btsnoop octets and back. BtsnoopWriter appends the file header to its sink
 * on construction, then formats each packet with Record and appends it in one call; the first
 * failed append ends the writing for good. ReadBtsnoop walks the same layout with Cursor and
 * returns either all the records or nothing.
 */
#include "sim/capture/btsnoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/capture/byte_writer.h"
#include "sim/capture/hci_packets.h"

namespace sim::capture {
namespace {

constexpr uint32_t kNoDrops = 0;

bool IsCommandOrEvent(std::span<const uint8_t> h4_packet) {
  return !h4_packet.empty() && (h4_packet[0] == kH4Command || h4_packet[0] == kH4Event);
}

// Pulls big-endian fields from a file, failing once the file is too short.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Subtracting keeps a huge n from wrapping the sum pos_ + n. It relies on pos_ never passing the
  // end, which holds while reads follow a successful Have().
  bool Have(size_t n) const { return bytes_.size() - pos_ >= n; }
  bool AtEnd() const { return pos_ == bytes_.size(); }
  // Callers check Have() first.
  uint64_t Be(size_t octets) {
    uint64_t value = 0;
    // Each octet shifts the earlier ones up: 00 00 03 EA becomes 0x3EA, which is 1002.
    for (size_t i = 0; i < octets; ++i) value = (value << 8) | bytes_[pos_++];
    return value;
  }
  // The result is a view into the caller's file, so ReadBtsnoop copies it into the packet it
  // returns.
  std::span<const uint8_t> Take(size_t n) {
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> FileHeader() {
  return ByteWriter(kFileHeaderSize)
      .Bytes(std::span(reinterpret_cast<const uint8_t*>(kBtsnoopMagic), sizeof(kBtsnoopMagic)))
      .Be32(kBtsnoopVersion)
      .Be32(kDatalinkH4)
      .Take();
}

std::vector<uint8_t> Record(std::span<const uint8_t> h4_packet, Direction direction, uint64_t time_us) {
  uint32_t flags = direction == Direction::kReceived ? kFlagReceived : 0;
  // A received event thus carries 3, a sent command 2 and sent ACL data 0.
  if (IsCommandOrEvent(h4_packet)) flags |= kFlagCommandOrEvent;
  const auto length = static_cast<uint32_t>(h4_packet.size());
  return ByteWriter(kRecordHeaderSize + h4_packet.size())
      .Be32(length)  // original length
      .Be32(length)  // included length: packets are never cut
      .Be32(flags)
      .Be32(kNoDrops)
      .Be64(kUnixEpochMicros + time_us)
      .Bytes(h4_packet)
      .Take();
}

bool MemorySink::Append(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

std::unique_ptr<FileSink> FileSink::Open(const std::filesystem::path& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot create capture " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it. From here on file_ is never
  // null, which the destructor's fclose needs.
  return std::unique_ptr<FileSink>(new FileSink(file, path.string()));
}

FileSink::~FileSink() { std::fclose(file_); }

bool FileSink::Append(std::span<const uint8_t> bytes) {
  // A failed write may leave part of a record in the file, and a record appended after it could
  // not be found by a reader.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0) {
    error_ = "cannot write capture " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

BtsnoopWriter::BtsnoopWriter(Sink& sink) : sink_(sink), ok_(sink.Append(FileHeader())) {}

bool BtsnoopWriter::Write(std::span<const uint8_t> h4_packet, Direction direction, uint64_t time_us) {
  // An empty packet leaves ok_ alone, so later packets are still written.
  if (!ok_ || h4_packet.empty()) return false;
  ok_ = sink_.Append(Record(h4_packet, direction, time_us));
  return ok_;
}

std::optional<std::vector<CapturedPacket>> ReadBtsnoop(std::span<const uint8_t> file) {
  const std::vector<uint8_t> header = FileHeader();
  // The size test comes first because std::equal reads 16 octets of the file without checking its
  // end.
  if (file.size() < kFileHeaderSize || !std::equal(header.begin(), header.end(), file.begin())) {
    return std::nullopt;
  }
  Cursor in(file.subspan(kFileHeaderSize));
  std::vector<CapturedPacket> packets;
  while (!in.AtEnd()) {
    if (!in.Have(kRecordHeaderSize)) return std::nullopt;
    const uint64_t original_length = in.Be(4);
    const uint64_t included_length = in.Be(4);
    const auto flags = static_cast<uint32_t>(in.Be(4));
    in.Be(4);  // cumulative drops
    const uint64_t time = in.Be(8);
    // These tests guard the lines below: Take needs the octets to be there, and an earlier time
    // would wrap the unsigned subtraction.
    if (included_length > original_length || !in.Have(included_length) || time < kUnixEpochMicros) {
      return std::nullopt;
    }
    const auto data = in.Take(included_length);
    packets.push_back({(flags & kFlagReceived) ? Direction::kReceived : Direction::kSent, flags,
                       time - kUnixEpochMicros, std::vector<uint8_t>(data.begin(), data.end())});
  }
  return packets;
}

}  // namespace sim::capture
