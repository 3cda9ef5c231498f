// The btsnoop capture file (datalink 1002, HCI UART H4): the 16-octet file
// header, one record per packet, and the sinks it goes to. Timestamps come from
// the caller (the platform clock), never from the system clock, so a
// deterministic run writes a byte-identical file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::capture {

constexpr char kBtsnoopMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', '\0'};
constexpr uint32_t kBtsnoopVersion = 1;
constexpr uint32_t kDatalinkH4 = 1002;
constexpr size_t kFileHeaderSize = 16;
constexpr size_t kRecordHeaderSize = 24;
// Record flags: bit 0 the direction, bit 1 set for commands and events.
constexpr uint32_t kFlagReceived = 0x1;
constexpr uint32_t kFlagCommandOrEvent = 0x2;
// btsnoop counts microseconds from midnight, 1 January of year 0; this is the
// Unix epoch on that scale. Record times are microseconds since the Unix
// epoch, so virtual time 0 shows as 1970-01-01 00:00:00 UTC.
constexpr uint64_t kUnixEpochMicros = 0x00DCDDB30F2F8000;

// As seen from the PC: kSent is host to controller, kReceived controller to host.
enum class Direction : uint8_t { kSent = 0, kReceived = 1 };

// Pure formatting.
std::vector<uint8_t> FileHeader();
// One record for a complete H4 packet; the flags follow from its H4 type.
std::vector<uint8_t> Record(std::span<const uint8_t> h4_packet, Direction direction, uint64_t time_us);

// Where the file's octets go.
class Sink {
 public:
  virtual ~Sink() = default;
  // False when the octets could not all be stored; error() then says why.
  virtual bool Append(std::span<const uint8_t> bytes) = 0;
  virtual const std::string& error() const = 0;
};

// Keeps the whole file in memory, for tests and for checking a session.
class MemorySink final : public Sink {
 public:
  bool Append(std::span<const uint8_t> bytes) override;
  const std::string& error() const override { return error_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string error_;
};

// A file on disk, created or truncated. Every append is flushed, so the file is
// readable up to the last packet while the session runs or after it stops.
class FileSink final : public Sink {
 public:
  // Null when the file cannot be created; *error (when given) then says why.
  static std::unique_ptr<FileSink> Open(const std::filesystem::path& path, std::string* error);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool Append(std::span<const uint8_t> bytes) override;
  const std::string& error() const override { return error_; }

 private:
  FileSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_;
  std::string path_;
  std::string error_;
};

// Writes the file header at construction and one record per packet. The sink
// is not owned and must outlive the writer. Not thread-safe: HciTrace
// serialises its callers.
class BtsnoopWriter {
 public:
  explicit BtsnoopWriter(Sink& sink);

  // False for an empty packet (nothing written), and for every packet once
  // the sink has failed. time_us is microseconds since the Unix epoch.
  bool Write(std::span<const uint8_t> h4_packet, Direction direction, uint64_t time_us);
  bool ok() const { return ok_; }
  const std::string& error() const { return sink_.error(); }

 private:
  Sink& sink_;
  bool ok_;
};

// A record read back from a capture.
struct CapturedPacket {
  Direction direction;
  uint32_t flags;
  uint64_t time_us;  // since the Unix epoch
  std::vector<uint8_t> h4_packet;
};

// Reads a whole H4 btsnoop file; nullopt when the header is not one, or any
// record is cut short, claims more octets than it holds or is dated before
// the Unix epoch (which no capture of ours is).
std::optional<std::vector<CapturedPacket>> ReadBtsnoop(std::span<const uint8_t> file);

}  // namespace sim::capture
