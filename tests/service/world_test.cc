// The service as the virtual PC runs it beside the driver: the world builds
// the PC with the package installed, remotes find the PC by SDP, and the
// service follows the driver's links through device notifications and
// drives them through the control device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "include/cvn_a2dp_control.h"
#include "platform/bth/local_services.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/device_control_log.h"
#include "sim/avdtp/capabilities.h"
#include "sim/avdtp/peer_profile.h"
#include "sim/avdtp/signal_codec.h"
#include "sim/remotes/avdtp_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "tests/support/library_app.h"
#include "tests/support/virtual_time.h"

namespace {

using platform::ms;
using platform::seconds;
using sim::avdtp::SbcInfo;
using sim::avdtp::StreamState;

constexpr BTH_ADDR kPhone = 0x5C5181A1B2C3;
constexpr BTH_ADDR kHeadset = 0x0025DB112233;
constexpr int64_t kAirDelayNs = 1'000'000;
constexpr uint32_t kStopped = 1, kStopPending = 3, kRunning = 4;
constexpr uint32_t kStopControl = 1;

std::vector<uint8_t> LinkRequest(uint8_t role, BTH_ADDR address) {
  A2dpLinkRequest r{};
  r.Role = role;
  r.Address = address;
  std::vector<uint8_t> bytes(sizeof(r));
  std::memcpy(bytes.data(), &r, sizeof(r));
  return bytes;
}

std::vector<uint8_t> LinkEntry(uint8_t role, BTH_ADDR address) {
  A2dpLinkEntry e{};
  e.Role = role;
  e.Address = address;
  std::vector<uint8_t> bytes(sizeof(e));
  std::memcpy(bytes.data(), &e, sizeof(e));
  return bytes;
}

A2dpLinkRequest Reply(const platform::win32::DeviceControl& request) {
  A2dpLinkRequest r{};
  std::memcpy(&r, request.output.data(), std::min(request.output.size(), sizeof(r)));
  return r;
}

class ServiceInWorldTest : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    trace_.reset();  // one capture at a time
    trace_ = std::make_unique<platform::trace::UserModeCapture>();
  }

  void TearDown() override {
    app_.reset();
    for (auto& r : remotes_) world_->remove_remote(r.get());
    request_.reset();
    world_.reset();
    remotes_.clear();
    trace_.reset();
    VirtualTimeTest::TearDown();
  }

  void MakeWorld(bool install_at_start = true, std::string capture = "") {
    sim::world::ServiceOptions service;
    service.present = true;
    service.install_at_start = install_at_start;
    world_ = std::make_unique<sim::world::World>(
        sim::world::Options{false, {{"AutoConnect", 0}}, std::move(capture), kAirDelayNs}, service);
    ASSERT_TRUE(world_->ok()) << world_->error();
  }

  // A phone that looks the PC up (unless it knows the PC already), then
  // connects and starts streaming to it.
  sim::AvdtpRemote& AddPhone(BTH_ADDR address = kPhone, std::vector<uint8_t> sbc = sim::avdtp::TypicalSbcInfo(),
                             bool looks_up_pc = true) {
    sim::RemoteIdentity id;
    id.address = address;
    id.name = "Virtual Phone";
    id.class_of_device = sim::kCodSmartphone;
    id.offers_audio_source = true;
    id.looks_up_pc = looks_up_pc;
    auto profile = sim::avdtp::PhoneProfile();
    profile.seps[0].codec_info = std::move(sbc);
    return Add(id, profile);
  }

  // A headset the PC connects to; silent from OPEN on, so the PC's attempt stays configured.
  sim::AvdtpRemote& AddStuckHeadset() {
    sim::RemoteIdentity id;
    id.address = kHeadset;
    id.name = "Virtual Headset";
    id.class_of_device = sim::kCodHeadset;
    id.offers_audio_sink = true;
    auto profile = sim::avdtp::HeadsetProfile();
    profile.silence = sim::avdtp::SilenceRule{sim::avdtp::kOpen, false};
    return Add(id, profile);
  }

  sim::AvdtpRemote& Add(const sim::RemoteIdentity& id, const sim::avdtp::PeerProfile& profile) {
    remotes_.push_back(std::make_unique<sim::AvdtpRemote>(id, profile));
    world_->add_remote(remotes_.back().get());
    EXPECT_FALSE(world_->pair(id.address).empty());
    return *remotes_.back();
  }

  bool RunUntilStreaming(sim::AvdtpRemote& remote) {
    return platform::run_until([&] { return remote.peer().stream_state() == StreamState::kStreaming; },
                               seconds(30));
  }

  // The PC connects to the headset from a program of its own; the driver holds the request.
  void ConnectHeadsetUntilConfigured(sim::AvdtpRemote& headset) {
    request_ = std::make_unique<sim::user::PendingRequest>(IOCTL_A2DP_CONNECT, LinkRequest(A2DP_ROLE_SOURCE, kHeadset), 16);
    ASSERT_TRUE(platform::run_until([&] { return headset.peer().stream_state() == StreamState::kConfigured; },
                                    seconds(5)));
    platform::advance(ms(10));  // the accept reaches the PC, which sends OPEN and waits
    const auto state = sim::user::Control(IOCTL_A2DP_GET_LINK_STATE, LinkEntry(A2DP_ROLE_SOURCE, kHeadset), 16);
    ASSERT_EQ(16u, state.output.size());
    ASSERT_EQ(4, state.output[1]);
  }

  std::vector<platform::win32::DeviceControl> ServiceRequests(uint32_t code) {
    auto all = log_.of_service(L"CvnBtAudioServ");
    std::erase_if(all, [&](const platform::win32::DeviceControl& r) { return r.code != code; });
    return all;
  }

  // A user-defined control, as the library in a logged-on user's program sends it.
  void LibraryControl(uint32_t code) { EXPECT_EQ(0u, world_->control_service(code, false)); }

  std::vector<uint32_t> States() { return world_->service_states(); }

  std::unique_ptr<platform::trace::UserModeCapture> trace_;
  platform::win32::DeviceControlLog log_;
  std::unique_ptr<sim::world::World> world_;
  std::vector<std::unique_ptr<sim::AvdtpRemote>> remotes_;
  std::unique_ptr<sim::user::PendingRequest> request_;
  std::unique_ptr<LibraryApp> app_;
};

TEST_F(ServiceInWorldTest, APhoneFindsThePcBySdpStreamsAndLeavesWithTheServiceInCharge) {
  MakeWorld();
  ASSERT_EQ(kRunning, world_->service_state());
  ASSERT_EQ(4u, platform::bth::local::records().size());
  sim::AvdtpRemote& phone = AddPhone();
  phone.start();
  ASSERT_TRUE(RunUntilStreaming(phone));
  platform::run_until_idle();
  ASSERT_EQ(sim::AvdtpRemote::Lookup::kFound, phone.lookup());
  EXPECT_EQ(0x0019, phone.pc_service()->psm);
  // The stream's open reached the service as the interface's arrival; it asked
  // the driver for the format and began the session with it.
  EXPECT_TRUE(trace_->contains("arrival link role 1 address 5C5181A1B2C3"));
  const auto formats = ServiceRequests(IOCTL_A2DP_GET_SINK_FORMAT);
  ASSERT_EQ(1u, formats.size());
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, kPhone), formats[0].input);
  ASSERT_EQ(16u, formats[0].output.size());
  EXPECT_EQ(2, formats[0].output[0]);  // 44.1 kHz
  EXPECT_EQ(3, formats[0].output[2]);  // joint stereo
  EXPECT_TRUE(trace_->contains("sink session 5C5181A1B2C3: 44100 Hz, 2 channels"));
  world_->remove_remote(&phone);
  remotes_.clear();
  platform::run_until_idle();
  EXPECT_TRUE(trace_->contains("removal link role 1 address 5C5181A1B2C3"));
  EXPECT_TRUE(trace_->contains("sink session ends"));
}

TEST_F(ServiceInWorldTest, TheSinkFormatCodesTheDriverReportsBecomeTheSessionsRateAndChannels) {
  struct Case {
    uint8_t frequency, mode;
    const char* session;
  };
  const Case cases[] = {
      {SbcInfo::k44100, SbcInfo::kJointStereo, "44100 Hz, 2 channels"},
      {SbcInfo::k48000, SbcInfo::kMono, "48000 Hz, 1 channels"},
      {SbcInfo::k48000, SbcInfo::kDual, "48000 Hz, 2 channels"},
      {SbcInfo::k44100, SbcInfo::kStereo, "44100 Hz, 2 channels"},
  };
  MakeWorld();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    auto info = sim::avdtp::TypicalSbcInfo();
    info[0] = c.frequency | c.mode;
    sim::AvdtpRemote& phone = AddPhone(kPhone, info);
    phone.start();
    ASSERT_TRUE(RunUntilStreaming(phone));
    platform::run_until_idle();
    EXPECT_EQ(1u, trace_->count(std::string("sink session 5C5181A1B2C3: ") + c.session));
    world_->remove_remote(&phone);
    remotes_.clear();
    platform::run_until_idle();
    trace_.reset();  // one capture at a time
    trace_ = std::make_unique<platform::trace::UserModeCapture>();
  }
}

// No library has named an address: the switch acts on address 0. It first
// disconnects the phone that plays, then connects address 0, which the
// driver refuses (-1): the link is idle again, so a second switch connects
// once more instead of finding it still connecting.
TEST_F(ServiceInWorldTest, ASwitchToTheSinkRoleDisconnectsThePlayingPhoneAndARefusedConnectLeavesTheLinkIdle) {
  MakeWorld();
  sim::AvdtpRemote& phone = AddPhone();
  phone.start();
  ASSERT_TRUE(RunUntilStreaming(phone));
  platform::run_until_idle();
  LibraryControl(144);
  ASSERT_TRUE(platform::run_until([&] { return ServiceRequests(IOCTL_A2DP_CONNECT).size() == 1 &&
                                                ServiceRequests(IOCTL_A2DP_CONNECT)[0].completed; },
                                  seconds(30)));
  platform::run_until_idle();
  const auto disconnects = ServiceRequests(IOCTL_A2DP_DISCONNECT);
  ASSERT_EQ(1u, disconnects.size());
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, kPhone), disconnects[0].input);
  ASSERT_TRUE(disconnects[0].completed);
  EXPECT_EQ(0, Reply(disconnects[0]).Result);
  EXPECT_NE(StreamState::kStreaming, phone.peer().stream_state());
  EXPECT_TRUE(trace_->contains("removal link role 1 address 5C5181A1B2C3"));
  const auto connect = ServiceRequests(IOCTL_A2DP_CONNECT)[0];
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, 0), connect.input);
  EXPECT_LE(disconnects[0].completed_ns, connect.issued_ns);  // the other sink first, then the connect
  EXPECT_EQ(-1, Reply(connect).Result);
  LibraryControl(144);
  ASSERT_TRUE(platform::run_until([&] { return ServiceRequests(IOCTL_A2DP_CONNECT).size() == 2; }, seconds(30)));
  EXPECT_FALSE(trace_->contains("is already a sink link"));
}

// Links the driver holds when the service starts come from its link list:
// a streaming one (5) is connected and closed at the stop, one being set up
// (4) is connecting and is not.
TEST_F(ServiceInWorldTest, TheLinkListAtStartTakesStreamingAsConnectedAndConfiguredAsConnecting) {
  MakeWorld(false);
  sim::AvdtpRemote& phone = AddPhone(kPhone, sim::avdtp::TypicalSbcInfo(), false);
  phone.start();
  ASSERT_TRUE(RunUntilStreaming(phone));
  sim::AvdtpRemote& headset = AddStuckHeadset();
  ConnectHeadsetUntilConfigured(headset);
  ASSERT_TRUE(world_->install_service());
  const auto lists = ServiceRequests(IOCTL_A2DP_GET_LINK_LIST);
  ASSERT_EQ(1u, lists.size());
  ASSERT_EQ(32u, lists[0].output.size());
  EXPECT_EQ(4, lists[0].output[1]);   // the headset, configured
  EXPECT_EQ(5, lists[0].output[17]);  // the phone, streaming
  const int64_t stop = platform::now_ns();
  world_->stop_service();
  const auto closes = ServiceRequests(IOCTL_A2DP_CLOSE_LINK);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, kPhone), closes[0].input);
  EXPECT_LT(closes[0].issued_ns - stop, seconds(1));  // nothing in flight: no wait
  // The driver really closed the phone's stream.
  EXPECT_TRUE(platform::run_until([&] { return phone.peer().stream_state() == StreamState::kIdle; }, seconds(5)));
  EXPECT_EQ(StreamState::kConfigured, headset.peer().stream_state());
}

// A link still connecting when the service stops (the headset never opens)
// holds the stop at most 20 s; then the connected links are closed anyway.
TEST_F(ServiceInWorldTest, AConnectStillInFlightHoldsTheStopAtMostTwentySeconds) {
  MakeWorld(false);
  sim::AvdtpRemote& phone = AddPhone(kPhone, sim::avdtp::TypicalSbcInfo(), false);
  phone.start();
  ASSERT_TRUE(RunUntilStreaming(phone));
  sim::AvdtpRemote& headset = AddStuckHeadset();
  ConnectHeadsetUntilConfigured(headset);
  ASSERT_TRUE(world_->install_service());
  // Any change of a link makes the service look at the connecting one: a
  // disconnect the library asks for (address 0) does.
  LibraryControl(145);
  platform::run_until_idle();
  ASSERT_EQ(1u, ServiceRequests(IOCTL_A2DP_DISCONNECT).size());
  const int64_t stop = platform::now_ns();
  EXPECT_EQ(0u, world_->control_service(kStopControl, true));
  ASSERT_TRUE(platform::run_until([&] { return world_->service_state() == kStopped; }, seconds(60)));
  const auto closes = ServiceRequests(IOCTL_A2DP_CLOSE_LINK);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, kPhone), closes[0].input);
  EXPECT_EQ(seconds(20), closes[0].issued_ns - stop);
  EXPECT_TRUE(trace_->contains("a connect still in flight after 20000 ms"));
  world_->stop_service();
}

// A device that offers both roles and plays from the PC: the library's sink
// connect for it makes the service disconnect the source link, wait 5 s and
// connect the sink role, which the driver answers when the stream opens.
TEST_F(ServiceInWorldTest, ASinkConnectForASourceLinkDisconnectsItWaitsFiveSecondsAndConnects) {
  MakeWorld();
  sim::RemoteIdentity id;
  id.address = kPhone;
  id.name = "Virtual Phone";
  id.class_of_device = sim::kCodSmartphone;
  id.offers_audio_source = true;
  id.offers_audio_sink = true;
  auto profile = sim::avdtp::PhoneProfile();
  profile.start_when_open = false;
  auto sink = sim::avdtp::HeadsetProfile().seps[0];
  sink.seid = 2;
  profile.seps.push_back(sink);
  Add(id, profile);
  // The PC streams to it first (a program's connect of the source role).
  request_ = std::make_unique<sim::user::PendingRequest>(IOCTL_A2DP_CONNECT, LinkRequest(A2DP_ROLE_SOURCE, kPhone), 16);
  ASSERT_TRUE(platform::run_until([&] { return trace_->contains("arrival link role 0 address 5C5181A1B2C3"); },
                                  seconds(30)));
  app_ = std::make_unique<LibraryApp>();
  EXPECT_EQ(1, app_->call("A2dpCmdSinkConnect", {kPhone}));
  ASSERT_TRUE(platform::run_until(
      [&] {
        const auto connects = ServiceRequests(IOCTL_A2DP_CONNECT);
        return !connects.empty() && connects[0].completed;
      },
      seconds(60)));
  const auto disconnects = ServiceRequests(IOCTL_A2DP_DISCONNECT);
  ASSERT_EQ(1u, disconnects.size());
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SOURCE, kPhone), disconnects[0].input);
  const auto connect = ServiceRequests(IOCTL_A2DP_CONNECT)[0];
  EXPECT_EQ(LinkRequest(A2DP_ROLE_SINK, kPhone), connect.input);
  EXPECT_EQ(seconds(5), connect.issued_ns - disconnects[0].completed_ns);
  EXPECT_NE(-1, Reply(connect).Result);
  EXPECT_TRUE(platform::run_until([&] { return trace_->contains("arrival link role 1 address 5C5181A1B2C3"); },
                                  seconds(5)));
}

// A sink connect the driver holds (the phone never opens the stream) when
// the service stops: the stop waits for it, and the driver's watchdog
// answers it within the 20 s the stop waits at most.
TEST_F(ServiceInWorldTest, AHeldConnectAtTheStopIsAnsweredWithinTheBound) {
  MakeWorld();
  sim::RemoteIdentity id;
  id.address = kPhone;
  id.name = "Virtual Phone";
  id.class_of_device = sim::kCodSmartphone;
  id.offers_audio_source = true;
  auto profile = sim::avdtp::PhoneProfile();
  profile.silence = sim::avdtp::SilenceRule{sim::avdtp::kOpen, false};
  Add(id, profile);
  app_ = std::make_unique<LibraryApp>();
  EXPECT_EQ(1, app_->call("A2dpCmdSinkConnect", {kPhone}));
  ASSERT_TRUE(platform::run_until([&] { return !ServiceRequests(IOCTL_A2DP_CONNECT).empty(); }, seconds(10)));
  platform::advance(ms(100));
  ASSERT_FALSE(ServiceRequests(IOCTL_A2DP_CONNECT)[0].completed);  // held
  const int64_t stop = platform::now_ns();
  EXPECT_EQ(0u, world_->control_service(kStopControl, true));
  ASSERT_TRUE(platform::run_until([&] { return world_->service_state() == kStopped; }, seconds(60)));
  const int64_t stopped = platform::now_ns();
  const auto connect = ServiceRequests(IOCTL_A2DP_CONNECT)[0];
  ASSERT_TRUE(connect.completed);
  EXPECT_EQ(-1, Reply(connect).Result);
  EXPECT_LE(connect.completed_ns, stopped);
  EXPECT_GT(stopped - stop, seconds(17));  // the stop waited for the driver's 18 s watchdog
  EXPECT_LT(stopped - stop, seconds(20));
  EXPECT_FALSE(trace_->contains("a connect still in flight"));
  world_->stop_service();
}

// The PC restarts its services: the service manager's boot starts the
// service again, which registers its records and reads the links anew.
TEST_F(ServiceInWorldTest, TheServiceManagersBootStartsTheInstalledServiceAgain) {
  MakeWorld();
  world_->stop_service();
  EXPECT_EQ(kStopped, world_->service_state());
  EXPECT_TRUE(platform::bth::local::records().empty());
  ASSERT_TRUE(world_->boot_services());
  EXPECT_EQ(4u, platform::bth::local::records().size());
  EXPECT_EQ(2u, world_->service_starts());
  const auto states = States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(kRunning, states.back());
  EXPECT_NE(states.end(), std::find(states.begin(), states.end(), kStopPending));
}

}  // namespace
