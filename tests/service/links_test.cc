// Links announced by the driver's device interfaces, as the device
// notifications bring them: role and address from the link, the sink
// session's start and end, one sink at a time, the source link's timer.
#include <algorithm>

#include "sim/avrcp/avrcp_driver.h"
#include "tests/support/service_world.h"

namespace {

using platform::ms;
using platform::seconds;

constexpr GUID kConnectionInterface = {0x3881B965, 0x6D2D, 0x488B, {0xBC, 0xF2, 0x56, 0x26, 0xDF, 0x71, 0x78, 0x28}};

// The link of a remote's device node as the enumerator and the driver make it.
std::u16string DriverLink(bool remote_is_source, const std::u16string& address) {
  return std::u16string(u"\\\\?\\BTHENUM#{0000110") + (remote_is_source ? u"a" : u"b") +
         u"-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a#8&2a0d5f9e&0&" + address +
         u"_C00000000#{3881b965-6d2d-488b-bcf2-5626df717828}";
}

class LinksTest : public ServiceWorldTest {
 protected:
  void SetUp() override {
    ServiceWorldTest::SetUp();
    AddRadio();
    Install();
  }

  void Announce(const std::u16string& link, bool open) {
    platform::devif::add(kConnectionInterface, u"BTHENUM\\NODE", link);
    platform::devif::set_state(link, open);
    platform::run_until_idle();
  }

  // Index of the first message containing text, or -1.
  int IndexOf(const std::string& text) {
    const auto m = trace_->messages();
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].text.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<sim::vavorurevo::Call> Calls(int ordinal) {
    auto all = sim::vavorurevo::calls();
    std::erase_if(all, [&](const sim::vavorurevo::Call& c) { return c.ordinal != ordinal; });
    return all;
  }
};

TEST_F(LinksTest, RoleAndAddressComeFromThePrefixAndTheDigitsBeforeTheLastUnderscore) {
  struct Case {
    const char* name;
    std::u16string link;
    const char* seen;
  };
  const Case cases[] = {
      {"phone", DriverLink(true, u"A1B2C3D4E5F6"), "role 1 address A1B2C3D4E5F6"},
      {"headset", DriverLink(false, u"0025db112233"), "role 0 address 0025DB112233"},
      {"upper-case prefix", u"\\\\?\\BTHENUM#{0000110A-0000-1000-8000-00805f9b34fb}_X#A1B2C3D4E5F6_C0",
       "role 0 address 000000000000"},
      {"another bus", u"\\\\?\\USB#VID_1234&PID_5678#A1B2C3D4E5F6_C0#{x}", "role 0 address 000000000000"},
      {"no underscore", u"\\\\?\\BTHENUM#{0000110a-0000-1000-8000-00805f9b34fb}#A1B2C3D4E5F6",
       "role 1 address 000000000000"},
      {"a digit short", u"\\\\?\\BTHENUM#{0000110a-0000-1000-8000-00805f9b34fb}#&B2C3D4E5F6_C0",
       "role 1 address 000000000000"},
      {"not hexadecimal", u"\\\\?\\BTHENUM#{0000110a-0000-1000-8000-00805f9b34fb}#A1B2C3D4E5FG_C0",
       "role 1 address 000000000000"},
      {"the prefix alone", u"\\\\?\\BTHENUM#{0000110a", "role 1 address 000000000000"},
      {"underscore right after the prefix", u"\\\\?\\BTHENUM#{0000110a_", "role 1 address 000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Announce(c.link, true);
    EXPECT_TRUE(trace_->contains(std::string("arrival link ") + c.seen));
    Announce(c.link, false);
    EXPECT_TRUE(trace_->contains(std::string("removal link ") + c.seen));
  }
}

TEST_F(LinksTest, APhoneStartsASessionAndItsRemovalEndsIt) {
  sim::avrcp::AvrcpDriver avrcp;
  const auto phone = DriverLink(true, u"5C5181A1B2C3");
  Announce(phone, true);
  // The control device is missing: the default format.
  EXPECT_TRUE(trace_->contains("sink session 5C5181A1B2C3: 44100 Hz, 2 channels"));
  // The phone became the device of the service's AVRCP commands.
  EXPECT_EQ(0u, Control(132));
  ASSERT_EQ(1u, avrcp.received().size());
  EXPECT_EQ(0x5C5181A1B2C3u, avrcp.received()[0].address);
  EXPECT_TRUE(trace_->contains("status 5C5181A1B2C3 0 to send"));
  ASSERT_EQ(1u, Calls(8).size());  // before its playback starts
  EXPECT_EQ(0x5C5181A1B2C3u, Calls(8)[0].address);
  Announce(phone, false);
  const int status = IndexOf("status 5C5181A1B2C3 1 to send");
  const int end = IndexOf("sink session ends");
  EXPECT_GE(status, 0);
  EXPECT_GT(end, status);  // the status is sent first, then playback stops
}

TEST_F(LinksTest, ASecondPhoneIsDisconnectedAndTheFirstKeepsPlaying) {
  const auto first = DriverLink(true, u"111111111111");
  const auto second = DriverLink(true, u"222222222222");
  Announce(first, true);
  Announce(second, true);
  EXPECT_TRUE(trace_->contains("second sink link 222222222222: disconnected"));
  EXPECT_EQ(1u, trace_->count("sink session 111111111111"));
  EXPECT_FALSE(trace_->contains("sink session 222222222222"));
  Announce(second, false);
  EXPECT_FALSE(trace_->contains("sink session ends"));
  EXPECT_FALSE(trace_->contains("status 222222222222 1 to send"));
  Announce(first, false);
  EXPECT_EQ(1u, trace_->count("sink session ends"));
  EXPECT_TRUE(trace_->contains("status 111111111111 1 to send"));
}

TEST_F(LinksTest, AHeadsetConnectedTenSecondsIsAnnouncedByOrdinalSeven) {
  const auto headset = DriverLink(false, u"0025DB112233");
  Announce(headset, true);
  const int64_t t0 = platform::now_ns();
  platform::advance(ms(9999));
  EXPECT_TRUE(Calls(7).empty());
  platform::advance(ms(1));
  ASSERT_EQ(1u, Calls(7).size());
  EXPECT_EQ(0x0025DB112233u, Calls(7)[0].address);
  EXPECT_EQ(t0 + seconds(10), Calls(7)[0].time_ns);
  Announce(headset, false);  // leaving: ordinal 8 with its address
  ASSERT_EQ(1u, Calls(8).size());
  EXPECT_EQ(0x0025DB112233u, Calls(8)[0].address);
}

TEST_F(LinksTest, AHeadsetLeavingWithinTenSecondsIsNotAnnounced) {
  const auto headset = DriverLink(false, u"0025DB112233");
  Announce(headset, true);
  platform::advance(seconds(5));
  Announce(headset, false);
  platform::advance(seconds(10));
  EXPECT_TRUE(Calls(7).empty());
  EXPECT_EQ(1u, Calls(8).size());
}

TEST_F(LinksTest, AForeignLinkLeavingCallsNothing) {
  Announce(u"\\\\?\\USB#VID_1234&PID_5678#X#{y}", true);
  Announce(u"\\\\?\\USB#VID_1234&PID_5678#X#{y}", false);
  platform::advance(seconds(11));
  EXPECT_TRUE(sim::vavorurevo::calls().empty());  // address 0: no ordinal 8
}

TEST_F(LinksTest, StopClosesConnectedLinksAndEndsTheirTimers) {
  Announce(DriverLink(false, u"0025DB112233"), true);
  StopService();
  // The control device is missing: the close is traced and the link stays connected.
  EXPECT_TRUE(trace_->contains("control device: 2"));
  platform::advance(seconds(11));
  EXPECT_TRUE(Calls(7).empty());
}

// No library has named an address yet: the sink commands act on address 0.
// Without the control device a disconnect restores LinkConnected, and a
// switch to a link already connected in the sink role does nothing.
TEST_F(LinksTest, SinkCommandsFromTheLibraryWithoutTheControlDevice) {
  EXPECT_EQ(0u, Control(145));
  platform::run_until_idle();
  EXPECT_TRUE(trace_->contains("control device: 2"));
  EXPECT_EQ(0u, Control(144));
  platform::run_until_idle();
  EXPECT_TRUE(trace_->contains("000000000000 is already a sink link"));
}

}  // namespace
