// The control codes of \\.\CvnA2dpSn from user mode: buffer checks, replies,
// the link table and the status record with its interface.
#include "tests/core/core_fixture.h"

namespace core_test {
namespace {

// Checks the replies to control requests, mostly for devices that are paired but have no stream.
// Failure shows on two levels: a buffer too small or an unknown code fails the whole request with
// an error and no octets, while a well-formed request for a device that does not exist succeeds
// and carries -1 as its result. The status record keeps its content after it is read and after its
// device is gone; reading it takes its interface away, so that the next post can arrive. Each test
// pairs a device first, because the driver is loaded on the remotes' nodes.
constexpr uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kInvalidParameter = 87;     // ERROR_INVALID_PARAMETER

class ControlTest : public CoreTest {};

// One request by its buffer sizes in octets; refused tells whether the sizes alone must make it
// fail.
struct SizeCase {
  const char* name;
  uint32_t code;
  uint32_t input;
  uint32_t output;
  bool refused;
};

class BufferSizeTest : public ControlTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(BufferSizeTest, BelowTheMinimumIsRefusedWithNothingReturned) {
  PairedPhone();
  const SizeCase& c = GetParam();
  Bytes input(c.input, 0);
  if (c.input >= 16) input = Link(0, 0x0102030405ull);  // no such device: a reply, whatever the code
  const auto reply = sim::user::Control(c.code, input, c.output);
  if (c.refused) {
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(kInsufficientBuffer, reply.error);
    EXPECT_EQ(0u, reply.information);
  } else {
    EXPECT_TRUE(reply.succeeded) << reply.error;
  }
}

// The refused sizes sit one octet below the minimum: 15 for 16, and 3 for 4. LinkListNoInput is
// refused although its output has 16 octets, because the count asked for is read from the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSizeTest,
    testing::Values(SizeCase{"ConnectInput15", IOCTL_A2DP_CONNECT, 15, 16, true},
                    SizeCase{"ConnectOutput15", IOCTL_A2DP_CONNECT, 16, 15, true},
                    SizeCase{"DisconnectInput15", IOCTL_A2DP_DISCONNECT, 15, 16, true},
                    SizeCase{"StatusOutput15", IOCTL_A2DP_GET_STATUS, 0, 15, true},
                    SizeCase{"StatusNoInput", IOCTL_A2DP_GET_STATUS, 0, 16, false},
                    SizeCase{"AbortInput15", IOCTL_A2DP_ABORT, 15, 16, true},
                    SizeCase{"RenderAddressOutput15", IOCTL_A2DP_GET_RENDER_ADDRESS, 0, 15, true},
                    SizeCase{"RenderAddressNoInput", IOCTL_A2DP_GET_RENDER_ADDRESS, 0, 16, false},
                    SizeCase{"SuspendOutput15", IOCTL_A2DP_SUSPEND, 16, 15, true},
                    SizeCase{"ResumeInput15", IOCTL_A2DP_RESUME, 15, 16, true},
                    SizeCase{"SinkFormatInput15", IOCTL_A2DP_GET_SINK_FORMAT, 15, 16, true},
                    SizeCase{"LinkCountsOutput3", IOCTL_A2DP_GET_LINK_COUNTS, 0, 3, true},
                    SizeCase{"LinkCountsNoInput", IOCTL_A2DP_GET_LINK_COUNTS, 0, 4, false},
                    SizeCase{"LinkListNoInput", IOCTL_A2DP_GET_LINK_LIST, 0, 16, true},
                    SizeCase{"LinkStateOutput15", IOCTL_A2DP_GET_LINK_STATE, 16, 15, true},
                    SizeCase{"CloseLinkInput15", IOCTL_A2DP_CLOSE_LINK, 15, 16, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlTest, UnknownCodeIsAnInvalidParameter) {
  PairedPhone();
  for (uint32_t code : {0x222000u, 0x22200Cu, 0x222048u, 0x00000000u}) {
    // Both buffers have 16 octets, enough for the fixed-size requests above, so the error must be
    // the one for the code (87) and not the one for the size (122).
    const auto reply = sim::user::Control(code, Bytes(16, 0), 16);
    EXPECT_FALSE(reply.succeeded) << std::hex << code;
    EXPECT_EQ(kInvalidParameter, reply.error) << std::hex << code;
    EXPECT_EQ(0u, reply.information);
  }
}

TEST_F(ControlTest, StatusBeforeAnyPostIsTheInitialCodeWithAddressZero) {
  PairedPhone();
  const auto reply = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
  ASSERT_TRUE(reply.succeeded);
  EXPECT_EQ(16u, reply.information);
  // Having nothing to report is not an error: the request succeeds with a full record that holds
  // the initial code.
  EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_INITIAL), ResultOf(reply));
  EXPECT_EQ(0, reply.output[4]);
  EXPECT_EQ(0u, AddressOf(reply));
}

TEST_F(ControlTest, EachPostArrivesAnewOnceTheLastWasRead) {
  sim::ScriptedRemote& headset = PairedHeadset();
  // Two connects that fail on a refused signalling channel: each posts 0x2000A006.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The refusal is set up again in each pass, since each connect opens a signalling channel of
    // its own.
    headset.answer_next_open(4);
    Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
    // take() empties the list it returns, so each pass must show exactly one arrival here and one
    // removal after the read. An event left over from the first pass would show in the second.
    EXPECT_EQ("+", events_->take(true, A2DP_ROLE_SOURCE)) << attempt;
    const auto status = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
    EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_OPEN_FAILED), ResultOf(status));
    EXPECT_EQ(kHeadset, AddressOf(status));
    EXPECT_EQ("-", events_->take(true, A2DP_ROLE_SOURCE)) << attempt;  // the read disables it
  }
  // Reading again gives the same record and no event.
  EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_OPEN_FAILED),
            ResultOf(sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16)));
  // The read inside the loop already removed the interface, so this further read has nothing to
  // take away.
  EXPECT_EQ("", events_->take(true, A2DP_ROLE_SOURCE));
}

TEST_F(ControlTest, StatusOfARemovedDeviceStaysReadable) {
  // The phone's device keeps the driver loaded when the headset's is removed. With the headset
  // alone the driver would unload, and there would be nothing left to ask.
  PairedPhone();
  sim::ScriptedRemote& headset = PairedHeadset();
  headset.answer_next_open(4);
  Hold(IOCTL_A2DP_CONNECT, A2DP_ROLE_SOURCE, kHeadset);
  world_->remove(kHeadset, Role::kSource);
  const auto status = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
  EXPECT_EQ(static_cast<int32_t>(A2DP_STATUS_OPEN_FAILED), ResultOf(status));
  EXPECT_EQ(kHeadset, AddressOf(status));
}

TEST_F(ControlTest, LinkCountsOfOneSourceAndTwoSinkDevices) {
  PairedHeadset();
  PairedPhone(kPhone);
  PairedPhone(kPhone2);
  const auto reply = sim::user::Control(IOCTL_A2DP_GET_LINK_COUNTS, {}, 4);
  ASSERT_TRUE(reply.succeeded);
  EXPECT_EQ(4u, reply.information);
  uint32_t counts;
  std::memcpy(&counts, reply.output.data(), 4);
  // Sources are counted in the low 16 bits and sinks in the high ones: 2 << 16 | 1 is 0x00020001.
  EXPECT_EQ(0x00020001u, counts);
}

TEST_F(ControlTest, LinkListNeedsRoomForTheCountAskedAndWritesOneEntryPerDevice) {
  PairedPhone(kPhone);
  PairedHeadset();
  // The room needed follows from the count asked, not from the devices present: 3 entries of 16
  // octets need 48, so 32 is refused although two devices would fit in it. With 48 the reply is 2
  // * 16 = 32 octets.
  const auto small = sim::user::Control(IOCTL_A2DP_GET_LINK_LIST, {3}, 32);
  EXPECT_FALSE(small.succeeded);
  EXPECT_EQ(kInsufficientBuffer, small.error);
  const auto reply = sim::user::Control(IOCTL_A2DP_GET_LINK_LIST, {3}, 48);
  ASSERT_TRUE(reply.succeeded);
  ASSERT_EQ(32u, reply.information);
  // The device list is newest first: the headset, then the phone.
  A2dpLinkEntry entries[2];
  std::memcpy(entries, reply.output.data(), sizeof(entries));
  EXPECT_EQ(A2DP_ROLE_SOURCE, entries[0].Role);
  EXPECT_EQ(1, entries[0].State);
  EXPECT_EQ(kHeadset, entries[0].Address);
  EXPECT_EQ(A2DP_ROLE_SINK, entries[1].Role);
  EXPECT_EQ(kPhone, entries[1].Address);
  // Asking for one entry returns one, 16 octets, although two devices exist.
  const auto one = sim::user::Control(IOCTL_A2DP_GET_LINK_LIST, {1}, 16);
  EXPECT_EQ(16u, one.information);
}

TEST_F(ControlTest, LinkStateWritesTheStateOnlyForAKnownStartedDevice) {
  PairedPhone();
  Bytes entry(16, 0);
  entry[0] = A2DP_ROLE_SINK;
  // A marker that is no real state, so that the test can tell whether the driver wrote octet 1 or
  // left it as it was.
  entry[1] = 0x77;
  std::memcpy(entry.data() + 8, &kPhone, 8);
  auto reply = sim::user::Control(IOCTL_A2DP_GET_LINK_STATE, entry, 16);
  ASSERT_TRUE(reply.succeeded);
  EXPECT_EQ(16u, reply.information);
  EXPECT_EQ(1, reply.output[1]);  // idle
  entry[0] = A2DP_ROLE_SOURCE;    // no such device: byte 1 kept
  reply = sim::user::Control(IOCTL_A2DP_GET_LINK_STATE, entry, 16);
  EXPECT_EQ(0x77, reply.output[1]);
}

TEST_F(ControlTest, RepliesOfTheStreamControls) {
  sim::ScriptedRemote& headset = PairedHeadset();
  struct Case {
    uint32_t code;
    int32_t result;
  };
  // The headset has no stream, and still all three codes answer 1 for its source device. The same
  // address in the sink role has no device and gives -1.
  for (const Case c : {Case{IOCTL_A2DP_SUSPEND, 1}, Case{IOCTL_A2DP_RESUME, 1}, Case{IOCTL_A2DP_CLOSE_LINK, 1}}) {
    const auto reply = sim::user::Control(c.code, Link(A2DP_ROLE_SOURCE, kHeadset), 16);
    EXPECT_EQ(c.result, ResultOf(reply)) << std::hex << c.code;
    EXPECT_EQ(-1, ResultOf(sim::user::Control(c.code, Link(A2DP_ROLE_SINK, kHeadset), 16))) << std::hex << c.code;
  }
  const auto abort = sim::user::Control(IOCTL_A2DP_ABORT, Link(A2DP_ROLE_SOURCE, kHeadset), 16);
  EXPECT_TRUE(abort.succeeded);
  // Abort returns no octets even with 16 offered, so its success is the whole answer.
  EXPECT_EQ(0u, abort.information);
  const auto render = sim::user::Control(IOCTL_A2DP_GET_RENDER_ADDRESS, {}, 16);
  EXPECT_EQ(1, ResultOf(render));
  EXPECT_EQ(0u, AddressOf(render));
  // None of these requests may start a connection as a side effect.
  EXPECT_EQ(0u, headset.pc_opens());
}

TEST_F(ControlTest, SinkFormatIsTheModeAndFrequencyOfTheConfiguration) {
  sim::ScriptedRemote& phone = PairedPhone();
  // Here the phone is the initiator: it opens the signalling channel and configures the PC's sink,
  // and the PC just answers.
  phone.open_avdtp_channel();
  platform::run_until_idle();
  // SET_CONFIGURATION of the PC's sink SEP 2: 48 kHz (0x10) and dual channel (0x04).
  ASSERT_TRUE(phone.send_on(Kind::kSignalling,
                            {0x00, 0x03, 0x08, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x14, 0x15, 0x02, 0x35}));
  platform::run_until_idle();
  // The PC accepts with the phone's label 0 and the same signal, so the configuration is in force
  // before the format is asked for.
  EXPECT_EQ((Bytes{0x02, 0x03}), Next(phone));
  const auto reply = sim::user::Control(IOCTL_A2DP_GET_SINK_FORMAT, Link(A2DP_ROLE_SINK, kPhone), 16);
  EXPECT_EQ(0x00010003, ResultOf(reply));  // dual channel (1) << 16 | 48 kHz (3)
  EXPECT_EQ(kPhone, AddressOf(reply));
  // The headset was not paired in this test, so there is no device to take a format from.
  EXPECT_EQ(-1, ResultOf(sim::user::Control(IOCTL_A2DP_GET_SINK_FORMAT, Link(A2DP_ROLE_SINK, kHeadset), 16)));
}

}  // namespace
}  // namespace core_test
