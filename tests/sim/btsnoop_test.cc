/*
 * Checks the btsnoop capture format octet by octet, both as written and as read back. Single
 * records are compared with hand-built octets, then BtsnoopWriter sends whole captures to a memory
 * or file sink and ReadBtsnoop turns the octets into packets again. The shared header and epoch
 * constants serve as the expected output and as building blocks for damaged files. The remaining
 * tests cover sinks that cannot be opened or written and captures that must be refused.
 */
#include "sim/capture/btsnoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "sim/capture/hci_packets.h"

namespace sim::capture {
namespace {

using Bytes = std::vector<uint8_t>;

// Numbers in the format are big-endian, unlike the little-endian fields inside the HCI packets it
// carries: 0x03EA is 1002.
const Bytes kHeader{'b',  't',  's',  'n',  'o', 'o', 'p', 0x00,  // magic
                    0x00, 0x00, 0x00, 0x01,                       // version 1
                    0x00, 0x00, 0x03, 0xEA};                      // datalink 1002, H4

// Virtual time 0 is the Unix epoch on btsnoop's scale.
const Bytes kEpoch{0x00, 0xDC, 0xDD, 0xB3, 0x0F, 0x2F, 0x80, 0x00};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Binary mode and stream buffer iterators keep every octet, including those that look like
// whitespace or line ends. A file that cannot be opened gives an empty result, which then fails
// the comparison.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Btsnoop, FileHeader) { EXPECT_EQ(FileHeader(), kHeader); }

// The flags of a record follow from the direction and the H4 packet type.
struct RecordCase {
  const char* name;
  Bytes packet;
  Direction direction;
  // Bit 0 is set for received packets and bit 1 for commands and events, so a received event has
  // 0x03 and a sent ACL packet 0x00.
  uint8_t flags;
};

class BtsnoopRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(BtsnoopRecord, CarriesLengthsFlagsAndTime) {
  const RecordCase& c = GetParam();
  // One octet is enough for the length only while the packets in the table stay under 256 octets.
  const auto length = static_cast<uint8_t>(c.packet.size());
  // Both lengths are the full packet size, H4 type octet included, because nothing is cut off when
  // recording.
  const Bytes expected = Concat({{0x00, 0x00, 0x00, length},                               // original length
                                 {0x00, 0x00, 0x00, length},                               // included length
                                 {0x00, 0x00, 0x00, c.flags},                              // flags
                                 {0x00, 0x00, 0x00, 0x00},                                 // cumulative drops
                                 {0x00, 0xDC, 0xDD, 0xB3, 0x0F, 0x2F, 0x80 + 0x01, 0x02},  // epoch + 0x102 us
                                 c.packet});
  EXPECT_EQ(Record(c.packet, c.direction, 0x0102), expected);
}

// The two ACL rows hold identical octets and differ only in direction, which shows that bit 0
// comes from the argument and not from the packet.
const RecordCase kRecordCases[] = {
    {"EventReceived", {0x04, 0x05, 0x04, 0x00, 0x0B, 0x00, 0x13}, Direction::kReceived, 0x03},
    {"AclSent", {0x02, 0x0B, 0x20, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00}, Direction::kSent, 0x00},
    {"AclReceived", {0x02, 0x0B, 0x20, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00}, Direction::kReceived, 0x01},
    {"CommandSent", {0x01, 0x06, 0x04, 0x03, 0x0B, 0x00, 0x13}, Direction::kSent, 0x02},
};

INSTANTIATE_TEST_SUITE_P(Btsnoop, BtsnoopRecord, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(Btsnoop, TimeIsMicrosecondsAfterTheUnixEpoch) {
  // The time starts at offset 16, after four fields of four octets each: two lengths, the flags
  // and the drops.
  const Bytes record = Record(Bytes{0x02}, Direction::kSent, 0);
  EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 24), kEpoch);
  // 2^32 us later the high word moves.
  const Bytes later = Record(Bytes{0x02}, Direction::kSent, 0x100000000ull);
  // The carry out of the low 32 bits raises 0xB3 to 0xB4 and leaves the low word as it was, so the
  // time must be added in 64 bits.
  EXPECT_EQ(Bytes(later.begin() + 16, later.begin() + 24), (Bytes{0x00, 0xDC, 0xDD, 0xB4, 0x0F, 0x2F, 0x80, 0x00}));
}

TEST(Btsnoop, WholeFileInMemory) {
  MemorySink sink;
  BtsnoopWriter writer(sink);
  // The event is seven octets with its H4 type. The ACL packet below comes to eleven: one for the
  // type, four of ACL header, four of L2CAP header and two of payload.
  EXPECT_TRUE(writer.Write(DisconnectionCompleteEvent(0x000B, kReasonRemoteUserTerminated), Direction::kReceived, 5));
  EXPECT_TRUE(writer.Write(AclPacket(0x000B, 0x0051, Bytes{0x00, 0x01}), Direction::kSent, 1'000'000));
  EXPECT_FALSE(writer.Write(Bytes{}, Direction::kSent, 6)) << "an empty packet is no record";

  const Bytes expected = Concat({
      kHeader,
      // record 1
      {0x00, 0x00, 0x00, 0x07,                          // original length
       0x00, 0x00, 0x00, 0x07,                          // included length
       0x00, 0x00, 0x00, 0x03,                          // received, event
       0x00, 0x00, 0x00, 0x00,                          // drops
       0x00, 0xDC, 0xDD, 0xB3, 0x0F, 0x2F, 0x80, 0x05,  // epoch + 5 us
       0x04, 0x05, 0x04, 0x00, 0x0B, 0x00, 0x13},       // Disconnection Complete
      // record 2
      {0x00, 0x00, 0x00, 0x0B,                          // original length
       0x00, 0x00, 0x00, 0x0B,                          // included length
       0x00, 0x00, 0x00, 0x00,                          // sent, data
       0x00, 0x00, 0x00, 0x00,                          // drops
       0x00, 0xDC, 0xDD, 0xB3, 0x0F, 0x3E, 0xC2, 0x40,  // epoch + 1 s
       0x02, 0x0B, 0x20, 0x06, 0x00,                    // ACL, handle 0x00B, length 6
       0x02, 0x00, 0x51, 0x00,                          // L2CAP length 2, CID 0x0051
       0x00, 0x01},                                     // DISCOVER
  });
  // Comparing the whole buffer also shows that the header is written once and that the refused
  // empty packet left nothing behind.
  EXPECT_EQ(sink.bytes(), expected);
}

TEST(Btsnoop, FileHoldsTheSameBytesAsMemory) {
  // A name of this process's own: other suites may run beside it on the machine.
  const auto path =
      std::filesystem::path(testing::TempDir()) / ("same_bytes_" + std::to_string(getpid()) + ".btsnoop");
  std::string error;
  auto file = FileSink::Open(path, &error);
  ASSERT_NE(file, nullptr) << error;
  MemorySink memory;
  // Each writer puts its own file header into its sink, so the two outputs can be compared from
  // the first octet.
  BtsnoopWriter to_file(*file);
  BtsnoopWriter to_memory(memory);
  for (uint64_t t = 0; t < 3; ++t) {
    const Packet packet = ConnectionRequest(0x000B, static_cast<uint8_t>(t + 1), kPsmAvdtp, 0x0040);
    EXPECT_TRUE(to_file.Write(packet, Direction::kSent, t));
    to_memory.Write(packet, Direction::kSent, t);
  }
  // Readable while the sink is still open: every record is flushed.
  EXPECT_EQ(ReadFile(path), memory.bytes());
  // Destroying the sink closes the file, and the second comparison shows that closing adds or
  // loses nothing.
  file.reset();
  EXPECT_EQ(ReadFile(path), memory.bytes());
  std::filesystem::remove(path);
}

TEST(Btsnoop, OpenReportsWhyTheFileCannotBeCreated) {
  const auto path = std::filesystem::path(testing::TempDir()) / "no_such_folder" / "x.btsnoop";
  std::string error;
  // Open does not create missing folders. It returns null, and the error text holds both the path
  // and the system's reason.
  EXPECT_EQ(FileSink::Open(path, &error), nullptr);
  EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // The error pointer is optional, so a failure without one must still just return null.
  EXPECT_EQ(FileSink::Open(path, nullptr), nullptr);
}

// /dev/full opens normally but fails writes for lack of space, which separates a write failure
// from an open failure.
TEST(Btsnoop, FullDiskStopsTheWriter) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = FileSink::Open("/dev/full", nullptr);
  ASSERT_NE(file, nullptr);
  BtsnoopWriter writer(*file);
  // No packet has been written yet, so it is the file header that failed, already during
  // construction. The failure has to reach the writer at once and not wait in a buffer.
  EXPECT_FALSE(writer.ok());
  EXPECT_NE(writer.error().find("/dev/full"), std::string::npos) << writer.error();
  // The error sticks: a later packet is refused as well.
  EXPECT_FALSE(writer.Write(AclPacket(0x000B, 0x0040, {}), Direction::kSent, 0));
}

// Times come back relative to virtual time 0, so the 7 and 9 passed to Write return unchanged and
// not as btsnoop timestamps.
TEST(Btsnoop, ReadBackGivesEveryPacket) {
  MemorySink sink;
  BtsnoopWriter writer(sink);
  const Packet event = ConnectionCompleteEvent(kHciSuccess, 0x000B, 0x1122334455ull);
  const Packet acl = AclPacket(0x000B, 0x0040, Bytes{1, 2, 3});
  writer.Write(event, Direction::kReceived, 7);
  writer.Write(acl, Direction::kSent, 9);

  const auto packets = ReadBtsnoop(sink.bytes());
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[0].h4_packet, event);
  EXPECT_EQ((*packets)[0].direction, Direction::kReceived);
  EXPECT_EQ((*packets)[0].flags, kFlagReceived | kFlagCommandOrEvent);
  EXPECT_EQ((*packets)[0].time_us, 7u);
  EXPECT_EQ((*packets)[1].h4_packet, acl);
  EXPECT_EQ((*packets)[1].direction, Direction::kSent);
  EXPECT_EQ((*packets)[1].time_us, 9u);
  // A header with no records is a valid capture of zero packets, unlike the empty file among the
  // bad cases.
  EXPECT_EQ(ReadBtsnoop(kHeader)->size(), 0u);
}

// Files that are not whole captures.
struct BadFileCase {
  const char* name;
  Bytes file;
};

class BtsnoopBadFile : public testing::TestWithParam<BadFileCase> {};

// The whole capture is refused, even if some records before the damage could be read.
TEST_P(BtsnoopBadFile, IsRefused) { EXPECT_FALSE(ReadBtsnoop(GetParam().file).has_value()); }

// A complete 24-octet record header promising two octets of data. The cases below cut it short or
// supply only one of the two.
const Bytes kRecordHead{0x00, 0x00, 0x00, 0x02,  // original length
                        0x00, 0x00, 0x00, 0x02,  // included length
                        0x00, 0x00, 0x00, 0x00,  // flags
                        0x00, 0x00, 0x00, 0x00,  // drops
                        0x00, 0xDC, 0xDD, 0xB3, 0x0F, 0x2F, 0x80, 0x00};

// These vectors are filled at run time in order of definition, so the table must stay below
// kHeader, kEpoch and kRecordHead. Each row breaks one rule: IncludedAboveOriginal does supply its
// two octets but gives the original length as 1, and BeforeTheEpoch is well formed apart from a
// time of zero, which would go below zero once the epoch is subtracted.
const BadFileCase kBadFiles[] = {
    {"Empty", {}},
    {"ShortHeader", Bytes(kHeader.begin(), kHeader.end() - 1)},
    {"OtherDatalink", Concat({Bytes(kHeader.begin(), kHeader.end() - 1), {0xE9}})},
    {"RecordHeaderCut", Concat({kHeader, Bytes(kRecordHead.begin(), kRecordHead.end() - 1)})},
    {"DataCut", Concat({kHeader, kRecordHead, {0x02}})},
    {"IncludedAboveOriginal",
     Concat({kHeader, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, kEpoch, {0x02, 0x00}})},
    {"HugeIncludedLength",
     Concat({kHeader, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, kEpoch})},
    {"BeforeTheEpoch", Concat({kHeader, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes(8), {0x02}})},
};

INSTANTIATE_TEST_SUITE_P(Btsnoop, BtsnoopBadFile, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim::capture
