// Any text into the cvnsim script parser. A script it accepts must hold
// together: lines numbered in order and within the text, every expected packet
// at least one octet, every line parsing alone to the same command, and octets
// and patterns written back as text parsing to what they were.
//
// Input: the script.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/cvnsim/script.h"

namespace {

using cvnsim::ParseError;
using cvnsim::ParseScript;
using cvnsim::ScriptCommand;
using Op = ScriptCommand::Op;

bool Same(const ScriptCommand& a, const ScriptCommand& b) {
  return a.op == b.op && a.address == b.address && a.source == b.source && a.sink == b.sink && a.cod == b.cod &&
         a.name == b.name && a.features == b.features && a.mtu == b.mtu && a.setting == b.setting &&
         a.value == b.value && a.sink_role == b.sink_role && a.media == b.media && a.bytes == b.bytes &&
         a.pattern == b.pattern && a.number == b.number && a.duration_ns == b.duration_ns;
}

// The one command a single line parses to.
ScriptCommand ParseOne(const std::string& line) {
  std::vector<ScriptCommand> commands;
  ParseError error{};
  if (!ParseScript(line, &commands, &error) || commands.size() != 1) std::abort();
  return commands[0];
}

void CheckCommand(const ScriptCommand& c) {
  if (!Same(ParseOne(c.text), c)) std::abort();
  switch (c.op) {
    case Op::kExpect:
    case Op::kExpectMedia: {
      if (c.pattern.empty()) std::abort();
      // A packet with the pattern's octets, anything in its wildcards, matches it.
      std::vector<uint8_t> bytes;
      for (const auto& octet : c.pattern) bytes.push_back(octet.value_or(0xA5));
      if (!cvnsim::Matches(c.pattern, bytes)) std::abort();
      if (ParseOne("expect " + cvnsim::PatternText(c.pattern)).pattern != c.pattern) std::abort();
      break;
    }
    case Op::kSendMedia:
      if (c.bytes.empty()) std::abort();
      [[fallthrough]];
    case Op::kSend:
      if (!c.bytes.empty() && ParseOne("send " + cvnsim::Hex(c.bytes)).bytes != c.bytes) std::abort();
      break;
    case Op::kAdvance:
      if (c.duration_ns < 0) std::abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (char c : text) lines += c == '\n';
  std::vector<ScriptCommand> commands;
  ParseError error{};
  if (!ParseScript(text, &commands, &error)) {
    if (error.line < 1 || error.line > lines || error.message.empty()) std::abort();
    return 0;
  }
  int previous = 0;
  for (const ScriptCommand& c : commands) {
    if (c.line <= previous || c.line > lines) std::abort();
    previous = c.line;
    CheckCommand(c);
  }
  return 0;
}
