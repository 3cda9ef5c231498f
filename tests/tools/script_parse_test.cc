/*
 * Feeds cvnsim script text to ParseScript and checks the ScriptCommand list or the ParseError that
 * comes back. Good scripts are checked by command index, so the success and count assertions come
 * before the list is read. Bad scripts run through one parameterized test that embeds a faulty
 * line among valid ones and checks its number and message. The last tests call the setting,
 * duration and pattern helpers directly, without a script around them.
 */
#include <gtest/gtest.h>

#include "tools/cvnsim/script.h"

namespace {

using cvnsim::ScriptCommand;

TEST(ScriptParse, ReadsEveryCommand) {
  const char* text = R"(# a whole session
remote 11:22:33:44:55:66 services=both cod=240404 name="My Phone" features=6000000 mtu=895
setting MaxBitpool 53
start
open
accept
refuse
connect source
send 00 01
send
send-media 80 60 00 01
expect 02 01 04 .. 0C 08   # DISCOVER answer
expect-media 80 ..
expect-none
expect-closed
close media
expect-state sink 5
expect-status 2000A004
advance 1.5s
)";
  std::vector<ScriptCommand> commands;
  cvnsim::ParseError error{};
  ASSERT_TRUE(cvnsim::ParseScript(text, &commands, &error)) << error.line << ": " << error.message;
  // The comment on the script's first line yields no command, so command n stands on script line n
  // + 2. The count must hold before the indexing below, which reaches commands[17].
  ASSERT_EQ(18u, commands.size());
  const ScriptCommand& remote = commands[0];
  EXPECT_EQ(0x112233445566u, remote.address);
  EXPECT_TRUE(remote.source && remote.sink);
  // cod and features are read as hex without a 0x prefix, while mtu is decimal.
  EXPECT_EQ(0x240404u, *remote.cod);
  EXPECT_EQ("My Phone", *remote.name);
  EXPECT_EQ(0x6000000u, *remote.features);
  EXPECT_EQ(895, *remote.mtu);
  EXPECT_EQ("MaxBitpool", commands[1].setting);
  EXPECT_EQ(53u, commands[1].value);
  EXPECT_FALSE(commands[6].sink_role);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01}), commands[7].bytes);
  // A bare send is valid and carries an empty packet, whereas a bare expect is an error.
  EXPECT_TRUE(commands[8].bytes.empty());
  // The trailing # comment is dropped and the .. wildcard survives the round trip to text.
  EXPECT_EQ("02 01 04 .. 0C 08", cvnsim::PatternText(commands[10].pattern));
  EXPECT_EQ(12, commands[10].line);
  EXPECT_TRUE(commands[14].media);
  EXPECT_TRUE(commands[15].sink_role);
  EXPECT_EQ(5u, commands[15].number);
  EXPECT_EQ(0x2000A004u, commands[16].number);
  // Durations are held in nanoseconds: 1.5 s is 1,500,000,000.
  EXPECT_EQ(1'500'000'000, commands[17].duration_ns);
}

// One faulty script line and a fragment its error message must contain; the rest of the wording is
// free to change.
struct BadLine {
  const char* line;
  const char* why;
};

class ScriptParseErrors : public testing::TestWithParam<BadLine> {};

TEST_P(ScriptParseErrors, NameTheLine) {
  // The blank second line must still be counted, which puts the faulty line at 3.
  const std::string text = std::string("start\n\n") + GetParam().line + "\nstart\n";
  std::vector<ScriptCommand> commands;
  cvnsim::ParseError error{};
  EXPECT_FALSE(cvnsim::ParseScript(text, &commands, &error));
  EXPECT_EQ(3, error.line);
  EXPECT_NE(std::string::npos, error.message.find(GetParam().why)) << error.message;
}

// 4294967296 is 2^32, one more than the largest setting value. The generated names use the index
// because test names can't hold the spaces and punctuation of the lines themselves.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScriptParseErrors,
    testing::Values(BadLine{"jump", "unknown command"}, BadLine{"remote 11:22:33:44:55", "bad address"},
                    BadLine{"remote 11:22:33:44:55:66 services=all", "services"},
                    BadLine{"remote 11:22:33:44:55:66 mtu=20", "bad mtu"},
                    BadLine{"remote 11:22:33:44:55:66 colour=red", "unknown remote option"},
                    BadLine{"send 0 1", "not a hex octet"}, BadLine{"send 100", "not a hex octet"},
                    BadLine{"expect", "at least one octet"}, BadLine{"expect 02 .x", "not a hex octet or .."},
                    BadLine{"connect both", "role must be"}, BadLine{"close audio", "close media or"},
                    BadLine{"advance 9", "bad duration"}, BadLine{"advance fast", "bad duration"},
                    BadLine{"expect-state sink", "takes 2 arguments"}, BadLine{"start now", "takes 0 arguments"},
                    BadLine{"setting MaxBitpool x", "bad setting value"},
                    BadLine{"setting MaxBitpool 4294967296", "at most 32 bits"},
                    BadLine{"setting MaxBitPol 53", "unknown setting MaxBitPol"},
                    BadLine{"setting Bitpool 53", "unknown setting Bitpool"},
                    BadLine{"remote 11:22:33:44:55:66 name=\"Car", "unterminated quote"},
                    BadLine{"remote 11:22:33:44:55:66 name=\"Car # 2", "unterminated quote"}),
    [](const testing::TestParamInfo<BadLine>& info) { return "line" + std::to_string(info.index); });

TEST(ScriptParse, HashInsideQuotesIsPartOfTheName) {
  std::vector<ScriptCommand> commands;
  cvnsim::ParseError error{};
  // The first # is inside the quotes and stays in the name; the second follows the closing quote
  // and starts a comment.
  ASSERT_TRUE(cvnsim::ParseScript("remote 11:22:33:44:55:66 name=\"Car #2\"  # the car kit\n", &commands, &error));
  EXPECT_EQ("Car #2", *commands[0].name);
}

// Whatever carriage returns a line ends in (an editor's CRLF, or CR CR LF)
// are part of the line ending, inside quotes too.
TEST(ScriptParse, CarriageReturnsBeforeTheNewlineEndTheLine) {
  std::vector<ScriptCommand> commands;
  cvnsim::ParseError error{};
  // The last line ends in a carriage return with no newline, so the end of the text must strip it
  // too.
  ASSERT_TRUE(cvnsim::ParseScript("send 01\r\r\nremote 11:22:33:44:55:66 name=\"Car\"\r\r\r\nsetting MaxBitpool 0x35\r",
                                  &commands, &error))
      << error.line << ": " << error.message;
  ASSERT_EQ(3u, commands.size());
  EXPECT_EQ("send 01", commands[0].text);
  EXPECT_EQ((std::vector<uint8_t>{0x01}), commands[0].bytes);
  EXPECT_EQ("Car", *commands[1].name);
  // Extra carriage returns don't count as lines of their own.
  EXPECT_EQ(2, commands[1].line);
  EXPECT_EQ(0x35u, commands[2].value);
}

// The registry compares value names without case; the script keeps the name as written.
TEST(ScriptParse, SettingNamesInAnyCase) {
  uint32_t value = 0;
  std::string error;
  EXPECT_TRUE(cvnsim::ParseSetting("maxbitpool", "4294967295", &value, &error)) << error;
  // 4294967295 is the top of the 32-bit range and must not be rejected or wrapped.
  EXPECT_EQ(0xFFFFFFFFu, value);
  EXPECT_TRUE(cvnsim::ParseSetting("SinkSendStartCmd", "0", &value, &error)) << error;
  EXPECT_EQ(0u, value);
}

TEST(ScriptParse, DurationsAndPatterns) {
  EXPECT_EQ(500'000'000, *cvnsim::ParseDuration("500ms"));
  // Nine seconds in nanoseconds exceeds 32 bits, so a narrower result would fail here.
  EXPECT_EQ(9'000'000'000, *cvnsim::ParseDuration("9s"));
  EXPECT_EQ(250'000, *cvnsim::ParseDuration("250us"));
  EXPECT_EQ(100'000'000, *cvnsim::ParseDuration(".1s"));
  EXPECT_FALSE(cvnsim::ParseDuration("s"));
  EXPECT_FALSE(cvnsim::ParseDuration("1.2.3s"));
  // An empty element matches any single octet, but it must be present: two octets don't match this
  // three-element pattern.
  cvnsim::Pattern p = {0x02, std::nullopt, 0x04};
  EXPECT_TRUE(cvnsim::Matches(p, {0x02, 0xFF, 0x04}));
  EXPECT_FALSE(cvnsim::Matches(p, {0x02, 0xFF}));
  EXPECT_FALSE(cvnsim::Matches(p, {0x03, 0xFF, 0x04}));
}

}  // namespace
