#include "tools/cvnsim/script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>

namespace cvnsim {

const char* const kScriptHelp = R"(usage: cvnsim script FILE [--capture FILE] [--trace MODULES:LEVEL] [--verbose]

Runs a scripted remote against the PC. The remote's bytes come from the
script; the PC's answers are checked against it. One command a line; `#`
starts a comment; hex octets are separated by spaces; `..` in an expected
packet matches any one octet. After each line the world runs until it is
quiet; virtual time passes only by `advance`, and the air delay is zero.

  remote ADDRESS [services=source|sink|both] [cod=HEX] [name=TEXT] [features=HEX] [mtu=N]
                        declares the remote (ADDRESS as 11:22:33:44:55:66).
                        services: the A2DP services the remote offers; source
                        makes the PC a sink (default sink). cod: class of
                        device, features: LMP feature mask, both hexadecimal
                        without 0x. name="with spaces" may be quoted (# inside
                        quotes is part of the name; a quote left open is an error).
  setting NAME VALUE    a driver setting (registry DWORD) before start: one the
                        driver reads (MaxBitpool, Prefer48kHz, CpEnabled,
                        SinkCpEnabled, ShowCurrentBitpool, AutoConnect,
                        S3NotAutoConnect, SinkSendStartCmd), a 32-bit value in
                        decimal or 0x hexadecimal
  start                 the PC starts its role devices for the remote
  open                  the remote opens an L2CAP channel on PSM 0x0019 (the
                        first is signalling, the second media)
  accept | refuse       how the remote answers the PC's next channel open
  connect sink|source   the PC connects that role device
  send [HEX]            the remote sends one signalling packet (empty without HEX)
  send-media HEX        the remote sends one media packet
  expect HEX            the next signalling packet from the PC must match
  expect-media HEX      the next media packet from the PC must match
  expect-none           the PC has sent nothing more
  expect-closed         the PC has closed its channels
  close media|signalling  the remote drops that channel
  expect-state sink|source N   the role context's A2dpState (1 idle, 3 open,
                        4 configured, 5 streaming)
  expect-status HEX     the last status the driver core was asked to post
  advance DURATION      virtual time, e.g. 500ms, 9s

Exit status: 0 when every line held (a one-line summary is printed), 1 on a
mismatch (line number, expected and actual bytes) or when the PC kept pool
blocks at the end (they are listed), 2 on a malformed line or a script error
(such as a send on a channel that is not open).
)";

namespace {

// Where a comment starts: the first # outside double quotes.
size_t CommentStart(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return i;
  }
  return std::string::npos;
}

// The words of a line; a double-quoted part belongs to its word, spaces and
// all. False when a quote is left open.
bool Tokens(const std::string& line, std::vector<std::string>* words) {
  std::vector<std::string>& out = *words;
  std::string current;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (any) out.push_back(current);
      current.clear();
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(current);
  return !quoted;
}

std::optional<uint64_t> ParseHexNumber(const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                   : std::tolower(c) - 'a' + 10);
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<uint8_t> ParseOctet(const std::string& text) {
  if (text.size() != 2) return std::nullopt;
  auto v = ParseHexNumber(text, 0xFF);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

bool ParseBytes(const std::vector<std::string>& t, size_t from, std::vector<uint8_t>* out, std::string* error) {
  for (size_t i = from; i < t.size(); ++i) {
    auto octet = ParseOctet(t[i]);
    if (!octet) {
      *error = "not a hex octet: " + t[i];
      return false;
    }
    out->push_back(*octet);
  }
  return true;
}

bool ParsePattern(const std::vector<std::string>& t, size_t from, Pattern* out, std::string* error) {
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i] == "..") {
      out->push_back(std::nullopt);
      continue;
    }
    auto octet = ParseOctet(t[i]);
    if (!octet) {
      *error = "not a hex octet or ..: " + t[i];
      return false;
    }
    out->push_back(*octet);
  }
  if (out->empty()) {
    *error = "an expected packet needs at least one octet";
    return false;
  }
  return true;
}

bool ParseRemote(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  if (t.size() < 2) {
    *error = "remote needs an address";
    return false;
  }
  auto address = ParseAddress(t[1]);
  if (!address) {
    *error = "bad address (want 11:22:33:44:55:66): " + t[1];
    return false;
  }
  c->address = *address;
  for (size_t i = 2; i < t.size(); ++i) {
    const auto eq = t[i].find('=');
    if (eq == std::string::npos) {
      *error = "expected KEY=VALUE: " + t[i];
      return false;
    }
    const std::string key = t[i].substr(0, eq), value = t[i].substr(eq + 1);
    if (key == "services") {
      if (value != "source" && value != "sink" && value != "both") {
        *error = "services must be source, sink or both";
        return false;
      }
      c->source = value != "sink";
      c->sink = value != "source";
    } else if (key == "cod") {
      auto v = ParseHexNumber(value, 0xFFFFFF);
      if (!v) {
        *error = "bad cod (hexadecimal, 24 bits): " + value;
        return false;
      }
      c->cod = static_cast<uint32_t>(*v);
    } else if (key == "name") {
      c->name = value;
    } else if (key == "features") {
      auto v = ParseHexNumber(value, UINT64_MAX);
      if (!v) {
        *error = "bad features (hexadecimal): " + value;
        return false;
      }
      c->features = *v;
    } else if (key == "mtu") {
      auto v = ParseDecimal(value, 65535);
      if (!v || *v < 48) {
        *error = "bad mtu (48..65535): " + value;
        return false;
      }
      c->mtu = static_cast<uint16_t>(*v);
    } else {
      *error = "unknown remote option: " + key;
      return false;
    }
  }
  return true;
}

bool ParseRole(const std::string& word, bool* sink, std::string* error) {
  if (word != "sink" && word != "source") {
    *error = "role must be sink or source: " + word;
    return false;
  }
  *sink = word == "sink";
  return true;
}

bool ParseLine(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  using Op = ScriptCommand::Op;
  static const std::map<std::string, Op> kOps = {
      {"remote", Op::kRemote},       {"setting", Op::kSetting},         {"start", Op::kStart},
      {"open", Op::kOpen},           {"accept", Op::kAccept},           {"refuse", Op::kRefuse},
      {"connect", Op::kConnect},     {"send", Op::kSend},               {"send-media", Op::kSendMedia},
      {"expect", Op::kExpect},       {"expect-media", Op::kExpectMedia}, {"expect-none", Op::kExpectNone},
      {"expect-closed", Op::kExpectClosed}, {"close", Op::kClose},      {"expect-state", Op::kExpectState},
      {"expect-status", Op::kExpectStatus}, {"advance", Op::kAdvance},
  };
  auto it = kOps.find(t[0]);
  if (it == kOps.end()) {
    *error = "unknown command: " + t[0];
    return false;
  }
  c->op = it->second;
  auto arity = [&](size_t n) {
    if (t.size() != n + 1) {
      *error = t[0] + " takes " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
      return false;
    }
    return true;
  };
  switch (c->op) {
    case Op::kRemote:
      return ParseRemote(t, c, error);
    case Op::kSetting:
      if (!arity(2)) return false;
      c->setting = t[1];
      return ParseSetting(t[1], t[2], &c->value, error);
    case Op::kStart:
    case Op::kOpen:
    case Op::kAccept:
    case Op::kRefuse:
    case Op::kExpectNone:
    case Op::kExpectClosed:
      return arity(0);
    case Op::kConnect:
      return arity(1) && ParseRole(t[1], &c->sink_role, error);
    case Op::kSend:
      return ParseBytes(t, 1, &c->bytes, error);
    case Op::kSendMedia:
      if (t.size() < 2) {
        *error = "send-media needs the packet";
        return false;
      }
      return ParseBytes(t, 1, &c->bytes, error);
    case Op::kExpect:
    case Op::kExpectMedia:
      return ParsePattern(t, 1, &c->pattern, error);
    case Op::kClose:
      if (!arity(1)) return false;
      if (t[1] != "media" && t[1] != "signalling") {
        *error = "close media or close signalling";
        return false;
      }
      c->media = t[1] == "media";
      return true;
    case Op::kExpectState: {
      if (!arity(2) || !ParseRole(t[1], &c->sink_role, error)) return false;
      auto v = ParseDecimal(t[2], 255);
      if (!v) {
        *error = "bad state: " + t[2];
        return false;
      }
      c->number = static_cast<uint32_t>(*v);
      return true;
    }
    case Op::kExpectStatus: {
      if (!arity(1)) return false;
      std::string text = t[1].starts_with("0x") ? t[1].substr(2) : t[1];
      auto v = ParseHexNumber(text, 0xFFFFFFFF);
      if (!v) {
        *error = "bad status (hexadecimal): " + t[1];
        return false;
      }
      c->number = static_cast<uint32_t>(*v);
      return true;
    }
    case Op::kAdvance: {
      if (!arity(1)) return false;
      auto d = ParseDuration(t[1]);
      if (!d) {
        *error = "bad duration (e.g. 500ms, 9s): " + t[1];
        return false;
      }
      c->duration_ns = *d;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseScript(const std::string& text, std::vector<ScriptCommand>* commands, ParseError* error) {
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // A line ends at its newline; carriage returns before it belong to the ending.
    while (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = raw.substr(0, CommentStart(raw));
    std::vector<std::string> tokens;
    if (!Tokens(line, &tokens)) {
      *error = {number, "unterminated quote"};
      return false;
    }
    if (tokens.empty()) continue;
    ScriptCommand c{};
    c.line = number;
    c.text = line;
    std::string message;
    if (!ParseLine(tokens, &c, &message)) {
      *error = {number, message};
      return false;
    }
    commands->push_back(std::move(c));
  }
  return true;
}

bool ParseSetting(const std::string& name, const std::string& value, uint32_t* out, std::string* error) {
  // What the driver reads under its service key (Bitpool it only writes).
  static const char* const kNames[] = {"MaxBitpool",         "Prefer48kHz", "CpEnabled",        "SinkCpEnabled",
                                       "ShowCurrentBitpool", "AutoConnect", "S3NotAutoConnect", "SinkSendStartCmd"};
  auto same = [](const std::string& a, const char* b) {
    const std::string other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (std::none_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return same(name, n); })) {
    std::string known;
    for (const char* n : kNames) known += std::string(known.empty() ? "" : ", ") + n;
    *error = "unknown setting " + name + " (the driver reads " + known + ")";
    return false;
  }
  auto v = ParseDecimal(value, 0xFFFFFFFF);
  if (!v && value.starts_with("0x")) v = ParseHexNumber(value.substr(2), 0xFFFFFFFF);
  if (!v) {
    *error = "bad setting value (decimal, or 0x hexadecimal, at most 32 bits): " + value;
    return false;
  }
  *out = static_cast<uint32_t>(*v);
  return true;
}

std::optional<int64_t> ParseDuration(const std::string& text) {
  struct Unit {
    const char* suffix;
    int64_t ns;
  };
  for (const Unit u : {Unit{"ms", 1'000'000}, Unit{"us", 1'000}, Unit{"s", 1'000'000'000}}) {
    const std::string suffix = u.suffix;
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) continue;
    const std::string number = text.substr(0, text.size() - suffix.size());
    const auto dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    if (whole.empty() && frac.empty()) return std::nullopt;
    auto w = whole.empty() ? std::optional<uint64_t>(0) : ParseDecimal(whole, 1'000'000'000);
    auto f = frac.empty() ? std::optional<uint64_t>(0) : ParseDecimal(frac, 999'999'999);
    if (!w || !f || frac.size() > 9) return std::nullopt;
    int64_t fraction_ns = 0;
    if (!frac.empty()) {
      int64_t scale = u.ns;
      for (size_t i = 0; i < frac.size(); ++i) scale /= 10;
      fraction_ns = static_cast<int64_t>(*f) * scale;
    }
    return static_cast<int64_t>(*w) * u.ns + fraction_ns;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseAddress(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t address = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    auto octet = ParseOctet(text.substr(3 * i, 2));
    if (!octet) return std::nullopt;
    address = address << 8 | *octet;
  }
  return address;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
}

std::string PatternText(const Pattern& pattern) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (i) out += ' ';
    if (pattern[i]) {
      std::snprintf(buf, sizeof(buf), "%02X", *pattern[i]);
      out += buf;
    } else {
      out += "..";
    }
  }
  return out;
}

bool Matches(const Pattern& pattern, const std::vector<uint8_t>& bytes) {
  if (pattern.size() != bytes.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (pattern[i] && *pattern[i] != bytes[i]) return false;
  }
  return true;
}

}  // namespace cvnsim
