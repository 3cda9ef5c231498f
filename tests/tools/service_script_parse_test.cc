// The script lines for the audio service's world.
#include <gtest/gtest.h>

#include "tools/cvnsim/script.h"

namespace {

using cvnsim::ScriptCommand;
using Op = ScriptCommand::Op;

// ParseScript turns each line into one command in order, so c[0] to c[8] stand for the nine lines
// of the text.
TEST(ServiceScriptParse, ReadsEveryServiceCommand) {
  const char* text = R"(service install
service control 144
expect-service stop-pending
radio disable
expect-service-request close-link 00 .. 00 00 01
expect-service-request 0x222034
expect-helper 8 5C:51:81:A1:B2:C3
expect-records 4
expect-service-trace arrival link  role 1   # the rest of the line
)";
  std::vector<ScriptCommand> c;
  cvnsim::ParseError error{};
  ASSERT_TRUE(cvnsim::ParseScript(text, &c, &error)) << error.line << ": " << error.message;
  ASSERT_EQ(9u, c.size());
  EXPECT_EQ(Op::kService, c[0].op);
  EXPECT_EQ("install", c[0].word);
  EXPECT_EQ(144u, c[1].number);
  // A state's name is stored as its service status number: stop-pending is 3.
  EXPECT_EQ(3u, c[2].number);
  EXPECT_EQ("disable", c[3].word);
  // A request's name is resolved to its control code at parse time. The next line gives a code as
  // a number and has no pattern, which leaves the pattern empty.
  EXPECT_EQ(0x222044u, c[4].code);
  EXPECT_EQ("00 .. 00 00 01", cvnsim::PatternText(c[4].pattern));
  EXPECT_EQ(0x222034u, c[5].code);
  EXPECT_TRUE(c[5].pattern.empty());
  EXPECT_EQ(8u, c[6].number);
  EXPECT_EQ(0x5C5181A1B2C3u, c[6].address);
  EXPECT_EQ(4u, c[7].number);
  // The comment is cut off and a run of blanks becomes one, so the double space after link is
  // gone.
  EXPECT_EQ("arrival link role 1", c[8].word);
}

TEST(ServiceScriptParse, MalformedLinesSayWhatTheyTake) {
  // The near misses matter most: 256 is one above an octet, and helper 6 is refused although its
  // address is whole.
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"service", "service install|"},
      {"service restart", "service install|"},
      {"service control", "service install|"},
      {"service control 256", "service install|"},
      {"service stop now", "service install|"},
      {"expect-service paused", "expect-service running|"},
      {"radio pull", "radio plug|"},
      {"expect-service-request open", "expect-service-request CODE"},
      {"expect-service-request connect 0g", "not a hex octet"},
      {"expect-helper 6 5C:51:81:A1:B2:C3", "expect-helper 7|8"},
      {"expect-helper 7", "expect-helper 7|8"},
      {"expect-records many", "expect-records N"},
      {"expect-service-trace", "expect-service-trace TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ScriptCommand> commands;
    cvnsim::ParseError error{};
    EXPECT_FALSE(cvnsim::ParseScript(std::string("start\n") + c.line + "\n", &commands, &error));
    EXPECT_EQ(2, error.line);
    EXPECT_NE(std::string::npos, error.message.find(c.why)) << error.message;
  }
}

}  // namespace
