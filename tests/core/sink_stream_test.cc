// The SinkStream file of the control device: what a block of decoded PCM does
// to the queued reads, and which cleanup ends them.
#include "driver/core/sink_stream.h"
#include "tests/core/core_fixture.h"

namespace core_test {
namespace {

constexpr uint32_t kCancelled = 995;

class SinkStreamTest : public CoreTest {
 protected:
  // The base fixture is set up before the phone is paired, so each test body starts with a paired
  // device and can open the file at once.
  void SetUp() override {
    CoreTest::SetUp();
    PairedPhone();
  }

  // A block from the sink media path, as it calls the SinkStream.
  static void Deliver(size_t length, uint8_t fill) {
    // The buffer is local, so the work set off by the delivery is run to idle before it goes out
    // of scope. On return its effect on the queued reads can be checked.
    Bytes pcm(length, fill);
    SinkStreamDeliver(pcm.data(), static_cast<ULONG>(pcm.size()));
    platform::run_until_idle();
  }
};

// got is the smaller of read and block: a 1024-byte read given a 4096-byte block ends with 1024
// bytes, and a 4096-byte read given 512 ends with 512.
struct BlockCase {
  const char* name;
  uint32_t read;
  size_t block;
  uint32_t got;
};

class BlockLengthTest : public SinkStreamTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(BlockLengthTest, CompletesTheReadWithTheShorterOfBoth) {
  sim::user::SinkStreamFile file;
  ASSERT_EQ(0u, file.open());
  file.read(1, GetParam().read);
  Deliver(GetParam().block, 0x5A);
  const auto reads = file.reads();
  ASSERT_EQ(1u, reads.size());
  ASSERT_TRUE(reads[0].done);
  EXPECT_TRUE(reads[0].succeeded);
  EXPECT_EQ(GetParam().got, reads[0].information);
  EXPECT_EQ(Bytes(GetParam().got, 0x5A), reads[0].data);
}

// The zero-length read still uses up a block and succeeds with no data. Each name becomes part of
// a test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BlockLengthTest,
                         testing::Values(BlockCase{"BlockLongerThanRead", 1024, 4096, 1024},
                                         BlockCase{"BlockShorterThanRead", 4096, 512, 512},
                                         BlockCase{"EqualLengths", 512, 512, 512},
                                         BlockCase{"ZeroLengthRead", 0, 512, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SinkStreamTest, EachBlockCompletesOneReadAndNoneIsKeptForLater) {
  sim::user::SinkStreamFile file;
  ASSERT_EQ(0u, file.open());
  file.read(1, 1024);
  Deliver(512, 1);
  Deliver(512, 2);  // no read pending: dropped
  // Queued after block 2 was delivered. Five seconds of virtual time give a kept block the chance
  // to show up, so a read that is still open proves there was none.
  file.read(1, 1024);
  platform::advance(platform::seconds(5));
  const auto reads = file.reads();
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(Bytes(512, 1), reads[0].data);
  EXPECT_FALSE(reads[1].done);  // the second block is gone
}

TEST_F(SinkStreamTest, ReadsBeforeAnyStreamWaitForData) {
  sim::user::SinkStreamFile file;
  ASSERT_EQ(0u, file.open());
  file.read(3, 1024);
  platform::advance(platform::seconds(60));
  for (const auto& r : file.reads()) EXPECT_FALSE(r.done);
  // One block of 100 bytes ends the first of the three reads with 100 of its 1024 bytes and leaves
  // the next one pending.
  Deliver(100, 7);
  const auto reads = file.reads();
  EXPECT_TRUE(reads[0].done);
  EXPECT_EQ(100u, reads[0].information);
  EXPECT_FALSE(reads[1].done);
}

struct CleanupCase {
  const char* name;
  bool close_sink_stream;  // else the handle opened without the file name
  bool cancels;
};

class CleanupTest : public SinkStreamTest, public testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, OnlyTheSinkStreamsCleanupCancelsTheQueuedReadsOfEveryHandle) {
  sim::user::SinkStreamFile stream;
  sim::user::SinkStreamFile plain(A2DP_CONTROL_DEVICE_NAME);
  ASSERT_EQ(0u, stream.open());
  ASSERT_EQ(0u, plain.open());
  stream.read(1, 1024);
  plain.read(1, 1024);
  (GetParam().close_sink_stream ? stream : plain).close();
  platform::run_until_idle();
  // Both handles are checked against the same flag, since a cleanup here ends the reads of both or
  // of neither.
  for (const auto* file : {&stream, &plain}) {
    const auto r = file->reads().at(0);
    EXPECT_EQ(GetParam().cancels, r.done);
    if (GetParam().cancels) {
      EXPECT_EQ(kCancelled, r.error);
      EXPECT_EQ(0u, r.information);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanupTest,
                         testing::Values(CleanupCase{"SinkStreamHandle", true, true},
                                         CleanupCase{"HandleWithoutFileName", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SinkStreamTest, RemovingTheLastDeviceCancelsTheQueuedReads) {
  sim::user::SinkStreamFile stream;
  ASSERT_EQ(0u, stream.open());
  stream.read(2, 1024);
  world_->unpair(kPhone);
  platform::run_until_idle();
  // Unpairing the phone unloads the driver, and both reads must have ended with the cancel error
  // by then instead of staying pending.
  for (const auto& r : stream.reads()) EXPECT_EQ(kCancelled, r.error);
  EXPECT_FALSE(world_->driver_loaded());
}

}  // namespace
}  // namespace core_test
