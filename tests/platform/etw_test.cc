/*
 * Drives the event tracing model directly, without the Win32 calls on top of it. A provider
 * registered under a control GUID is told through its callback when a session enables or disables
 * it, and the newest session to enable it owns it. Messages go the other way: Write finds the
 * session by logger number, stamps a sequence and hands the message to the consumers. Decode then
 * turns the raw argument octets into text with the format registered under the same GUID and
 * number, so that format has to be registered first.
 */
#include "platform/kernel/etw.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using platform::etw::ArgumentKind;
using platform::etw::EnableState;
using platform::etw::Message;
using platform::etw::Session;

const GUID kControl = platform::etw::GuidFromName("etw_test control");

// Copies the octets, so a message keeps its arguments whatever later happens to the variable they
// came from.
std::vector<uint8_t> Octets(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(Etw, ProviderHearsEnablesOfItsSessionAndLosesThemToASecond) {
  std::vector<std::pair<bool, EnableState>> heard;
  Session early("early");
  early.Enable(kControl, 4, 0x8);
  // Enabled before registration: told at once.
  auto id = platform::etw::RegisterProvider(kControl, [&](bool on, const EnableState& e) { heard.push_back({on, e}); });
  ASSERT_EQ(1u, heard.size());
  EXPECT_TRUE(heard[0].first);
  EXPECT_EQ(early.logger(), heard[0].second.logger);
  {
    Session later("later");
    later.Enable(kControl, 5, 0x3);
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(later.logger(), heard[1].second.logger);
    EXPECT_EQ(5, heard[1].second.level);
    early.Disable(kControl);  // no longer its session: nothing
    EXPECT_EQ(2u, heard.size());
  }  // the session's end disables what it enabled
  ASSERT_EQ(3u, heard.size());
  EXPECT_FALSE(heard[2].first);
  EXPECT_EQ(0u, platform::etw::EnableStateOf(kControl).logger);
  // The callback holds a reference to the local vector, so the registration has to go before the
  // test returns.
  platform::etw::UnregisterProvider(id);
  early.Enable(kControl, 4, 1);
  EXPECT_EQ(3u, heard.size());
}

TEST(Etw, MessagesReachTheirSessionInSequenceAndDecodeByFormat) {
  Session session("decode");
  std::vector<Message> got;
  session.AddConsumer([&](const Message& m) { got.push_back(m); });
  const GUID file = platform::etw::GuidFromName("etw_test.cc");
  platform::etw::RegisterFormat(file, 7,
                                {"Test",
                                 "Fn",
                                 "status %s at %p: %d/%u %#x [%ls] %5s|%wZ",
                                 8,
                                 4,
                                 {ArgumentKind::kAnsiString, ArgumentKind::kPointer, ArgumentKind::kSigned32,
                                  ArgumentKind::kUnsigned64, ArgumentKind::kUnsigned32, ArgumentKind::kUtf16String,
                                  ArgumentKind::kAnsiString, ArgumentKind::kCountedUtf16}});
  Message m;
  m.logger = session.logger();
  m.guid = file;
  m.number = 7;
  const char name[] = "STATUS_PENDING";
  const uint64_t pointer = 0x1234;
  const int32_t minus = -3;
  const uint64_t big = 1ull << 40;
  const uint32_t hex = 0xAB;
  const char16_t wide[] = u"h\u00e9";
  const char shortText[] = "ab";
  const uint16_t length = 4;
  // The length counts octets, not characters: 4 octets are two UTF-16 units, so "xy" is printed
  // although the whole array is passed.
  const char16_t counted[] = u"xyz";  // only its first two characters count
  m.arguments = {Octets(name, sizeof(name)),
                 Octets(&pointer, 8),
                 Octets(&minus, 4),
                 Octets(&big, 8),
                 Octets(&hex, 4),
                 Octets(wide, sizeof(wide)),
                 Octets(shortText, sizeof(shortText)),
                 Octets(&length, 2),
                 Octets(counted, sizeof(counted))};
  ASSERT_TRUE(platform::etw::Write(m));
  // The same message is written twice unchanged, so the sequences 1 and 2 can only come from the
  // session.
  ASSERT_TRUE(platform::etw::Write(m));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1u, got[0].sequence);
  EXPECT_EQ(2u, got[1].sequence);
  EXPECT_EQ("status STATUS_PENDING at 0x1234: -3/1099511627776 0xab [h\u00e9]    ab|xy", platform::etw::Decode(got[0]));

  // Nine arguments serve eight conversions, because %wZ takes a length and a text. With two left,
  // %s and %p still print and the other six give <?>, without the padding of %5s.
  m.arguments.resize(2);  // fewer than the format asks
  EXPECT_EQ("status STATUS_PENDING at 0x1234: <?>/<?> <?> [<?>] <?>|<?>", platform::etw::Decode(m));
  m.number = 8;  // no format
  EXPECT_NE(std::string::npos, platform::etw::Decode(m).find("#8"));
  m.logger = 0;  // no such session
  EXPECT_FALSE(platform::etw::Write(m));
}

}  // namespace

namespace {

TEST(EtwDeathTest, TwoSitesUnderOneMessageNumberEndTheProgram) {
  const GUID file = platform::etw::GuidFromName("etw_death_test.cc");
  const platform::etw::MessageFormat site{"Test", "Fn", "one %d", 8, 4, {ArgumentKind::kSigned32}};
  platform::etw::RegisterFormat(file, 3, site);
  platform::etw::RegisterFormat(file, 3, site);  // the same site reached again
  EXPECT_EQ("one %d", platform::etw::FindFormat(file, 3)->format);
  // The clashing registration runs in the death test's child process, so this process's table
  // still holds the first site.
  EXPECT_DEATH(platform::etw::RegisterFormat(file, 3, {"Test", "Other", "two", 8, 4, {}}), "two trace sites");
}

}  // namespace
