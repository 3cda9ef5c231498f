/*
 * Reads the text of a session script into a list of checked commands, and formats and compares
 * packet octets. ParseScript takes the text a line at a time, cuts the comment, splits the rest
 * into words and passes them to ParseLine, which picks the command from its first word and lets a
 * helper fill the ScriptCommand. The helpers share no changing state: each writes through its
 * out-parameters and reports a bad word as false or an empty optional, with a message in most
 * cases. ParseScript adds the line number to that message and stops there. Nothing is run here; a
 * command only records what its line asked for.
 */
#include "tools/cvnsim/script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>

#include "tools/cvnsim/service_world.h"

namespace cvnsim {

// A raw string, so the backslashes of the device paths and the quotes print as written. The word
// names, defaults and limits given here are enforced by the parsers below and by ParseServiceLine
// and ParseFaultLine, so a change to one of them needs the same change in this text.
const char* const kScriptHelp = R"(usage: cvnsim script FILE [--setting NAME=VALUE]... [--capture FILE] [--trace MODULES:LEVEL]
                          [--verbose] [--no-service] [--radio-filters LIST] [--no-helper-library]
                          [--crash-service FUNCTION[:MODULE]]

Runs a scripted remote against the PC. The remote's bytes come from the
script; the PC's answers are checked against it. The PC runs as on the OS:
the remote pairs, the Bluetooth enumerator makes its device nodes, the PnP
manager loads and starts the driver; control requests come from user-mode
threads through \\.\CvnA2dpSn. One command a line; `#` starts a comment;
hex octets are separated by spaces; `..` in an expected packet matches any
one octet. After each line the world runs until it is quiet; virtual time
passes only by `advance`, and the air delay is zero. The driver does not
connect at start unless the script sets AutoConnect.

The remote and its packets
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
  start                 the remote pairs: its nodes appear and the driver
                        starts on them
  open                  the remote opens an L2CAP channel on PSM 0x0019 (the
                        first is signalling, the second media)
  accept | refuse       how the remote answers the PC's next channel open
  send [HEX]            the remote sends one signalling packet (empty without HEX)
  send-media HEX        the remote sends one media packet
  expect HEX            the next signalling packet from the PC must match
  expect-media HEX      the next media packet from the PC must match
  expect-none           the PC has sent nothing more
  expect-closed         the PC has closed its channels
  close media|signalling  the remote drops that channel
  advance DURATION      virtual time, e.g. 500ms, 9s

User mode and the driver
  connect sink|source   IOCTL_A2DP_CONNECT for that role device, held by the
                        driver until the connection opens or fails (its
                        answer is not checked; see ioctl)
  expect-state sink|source N   the role's A2dpState by IOCTL_A2DP_GET_LINK_STATE
                        (1 idle, 3 open, 4 configured, 5 streaming)
  expect-status HEX     the status IOCTL_A2DP_GET_STATUS reads (2000A00A before
                        any post), read as user mode does after a
                        StatusInterface arrival (another status fails without
                        one); the read disables the StatusInterface
  ioctl CODE [sink|source ADDRESS] [count=N] [in=HEX] [out=N]
                        a control request from a user-mode thread, overlapped
                        on a handle of its own. CODE: connect, disconnect,
                        get-status, abort, get-render-address, suspend, resume,
                        get-sink-format, get-link-counts, get-link-list,
                        get-link-state, close-link, or 0x222004 and the like.
                        Role and address make the 16-octet record; count=N is
                        the link list's count (out 16*N); in= replaces the
                        input (hex octets without spaces, - for none); out= the
                        output length (16 by default, 4 for get-link-counts)
  expect-ioctl RESULT INFORMATION [OCTETS]
                        the next request not yet checked, in issue order:
                        RESULT ok, or a Win32 error (insufficient-buffer,
                        invalid-parameter, operation-aborted, ... or its
                        number); INFORMATION the octets returned; OCTETS the
                        start of the output (.. for any). A request still held
                        is checked when it completes
  expect-ioctl pending  the next request not yet checked is still held
  cancel-ioctl [N] | close-ioctl [N]
                        CancelIoEx of request N (1 the first), or the closing
                        of its handle; the last one issued without N
  expect-interface connection|status sink|source arrived|removed
                        the oldest arrival or removal of that device interface
                        not yet checked
  read COUNT [LENGTH]   COUNT overlapped reads of LENGTH octets (1024) on
                        \\.\CvnA2dpSn\SinkStream
  expect-read LENGTH|pending|cancelled
                        the oldest read not yet checked
  close-reads           closes the SinkStream handle (its reads are cancelled)

The render endpoint (the remote's source node)
  expect-endpoint present|absent   whether the audio engine sees the Bluetooth
                        speaker endpoint (WaveSpeaker linked to TopologySpeaker)
  expect-jack connected|disconnected   the jack the topology filter reports
  render start | render stop   the audio engine opens a render stream on the
                        endpoint and plays silence into it, or stops and closes it
  property topology|wave jack|btaudio|pin|effects ID get|set|basic-support SIZE
           [INSTANCE OCTETS] = STATUS RETURNED [VALUE OCTETS]
                        a property request to the filter with that instance
                        and a zeroed value buffer of SIZE octets; STATUS a name
                        (success, buffer-overflow, buffer-too-small,
                        invalid-device-request, invalid-parameter,
                        not-supported, no-match, not-found, ...) or hex;
                        RETURNED the octets the driver reports; VALUE OCTETS
                        the start of the value (.. for any)

PnP and power
  surprise-remove [sink|source]   the node (both without a role: the remote
                        goes out of range) is surprise-removed, then removed
  remove [sink|source]  orderly removal of the node (both without a role)
  stop [sink|source]    the node is stopped
  sleep | resume        the PC sleeps to S3, or resumes to S0

The audio service (the PC runs it unless --no-service: installed and
started before the first line, or by the script's own `service install`
line when it has one; the summary has a line of what it did; the USB
radio's LowerFilters are CvnBtFilter unless --radio-filters LIST gives
others or none, and --no-helper-library leaves VavOrureVo off the disk;
--crash-service FUNCTION[:MODULE] arms crash-service before the first line)
  service install|uninstall|start|stop|boot
                        CvnBtAudioServ install or uninstall run as an
                        administrator, the service manager's start or STOP
                        from an administrator, or its boot (auto-start
                        services started again)
  service control CODE  a control (128..255: the library's codes) sent as a
                        logged-on user's program sends it
  crash-service FUNCTION[:MODULE]
                        the service takes an access violation the next time
                        it enters FUNCTION (of MODULE, by default its program
                        CvnBtAudioServ.exe); its filter writes a dump under
                        C:\Windows\TEMP (the summary names it), the process
                        ends, and the service manager restarts it 60000 ms later
  expect-service running|stopped|stop-pending|start-pending|absent
                        the service's state (absent: not installed, or deleted)
  radio plug|unplug|disable|enable
                        the PC's USB radio (with CvnBtFilter in LowerFilters)
  expect-service-request CODE [OCTETS]
                        the service's next control request to \\.\CvnA2dpSn
                        not yet checked: connect, disconnect, get-sink-format,
                        get-link-counts, get-link-list, close-link or a number;
                        OCTETS the start of its input, `..` for any
  expect-helper 7|8 ADDRESS
                        the next call of the helper library VavOrureVo not yet
                        checked: its ordinal and address
  expect-records N      the PC's SDP server holds N records
  expect-service-trace TEXT
                        a trace of the service after the last one matched
                        contains TEXT (what --trace service prints)

Exit status: 0 when every line held (a one-line summary is printed), 1 on a
mismatch (line number, expected and actual) or when the PC kept pool blocks
at the end (they are listed), 2 on a malformed line or a script error (such
as a send on a channel that is not open).
)";

namespace {

// Where a comment starts: the first # outside double quotes.
size_t CommentStart(const std::string& line) {
  // Tracks quotes the same way as Tokens, so both agree on what is quoted. In name="a#b" # note
  // the first # stays in the name and the second starts the comment. After a quote left open no #
  // counts, so the rest of the line reaches Tokens, which reports the quote.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return i;
  }
  // ParseScript hands this straight to substr as a length, where npos means the whole line.
  return std::string::npos;
}

// The words of a line; a double-quoted part belongs to its word, spaces and
// all. False when a quote is left open.
bool Tokens(const std::string& line, std::vector<std::string>* words) {
  std::vector<std::string>& out = *words;
  std::string current;
  // any tells a word that is empty from no word at all: "" in quotes makes an empty word, while a
  // run of spaces makes none.
  bool quoted = false, any = false;
  for (char c : line) {
    // The quotes are dropped and do not end a word, so name="My Phone" becomes the single word
    // name=My Phone.
    if (c == '"') {
      quoted = !quoted;
      // Marks the word as begun even if nothing stands between the quotes.
      any = true;
    } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      // The cast on the isspace test above is needed because a negative char, as in UTF-8 text, is
      // undefined for the ctype functions.
      if (any) out.push_back(current);
      current.clear();
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  // The last word has no space after it to push it out.
  if (any) out.push_back(current);
  return !quoted;
}

// Reads hexadecimal digits in either case, without a 0x prefix, which callers strip first. Empty
// text, a sign or a value above max gives nothing.
std::optional<uint64_t> ParseHexNumber(const std::string& text, uint64_t max) {
  // Sixteen digits fill 64 bits exactly, so the sum below cannot overflow and max can be checked
  // once at the end. Leading zeros count towards the sixteen.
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

// Reads an unsigned decimal number. Leading zeros do not mean octal, so 010 is ten; a sign or a
// space is refused.
std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t max) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and even 9999999999 fits the
  // 64-bit sum, so the range check can wait until the end.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Exactly two digits are wanted, so that a run such as 5 or 123 in a packet is an error and not a
// guess: 0A is accepted, A is not.
std::optional<uint8_t> ParseOctet(const std::string& text) {
  if (text.size() != 2) return std::nullopt;
  auto v = ParseHexNumber(text, 0xFF);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Appends the words from index from to the end of t. Octets before a bad word stay in *out, so the
// result counts only when this returns true. No words at all is a success with nothing added.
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

// Like ParseBytes, but .. becomes an empty optional, which Matches accepts for any octet. 02 .. 06
// gives three elements, the middle one empty.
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
  // A pattern without octets is refused, so callers whose octets are optional must check that some
  // are there before they call.
  if (out->empty()) {
    *error = "an expected packet needs at least one octet";
    return false;
  }
  return true;
}

// Takes the address from the second word and then KEY=VALUE options in any order. An option left
// out keeps the command's default, and one given twice takes its last value.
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
    // Splits at the first equals sign, so a value may hold more of them: name=a=b names the remote
    // a=b.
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
      // Each flag is ruled out only by the opposite word, so both sets the two of them: source
      // gives true and false, sink gives false and true.
      c->source = value != "sink";
      c->sink = value != "source";
    } else if (key == "cod") {
      // A Bluetooth class of device is a 24-bit field, hence the limit.
      auto v = ParseHexNumber(value, 0xFFFFFF);
      if (!v) {
        *error = "bad cod (hexadecimal, 24 bits): " + value;
        return false;
      }
      c->cod = static_cast<uint32_t>(*v);
    } else if (key == "name") {
      c->name = value;
    } else if (key == "features") {
      // The feature mask may use all 64 bits, so the limit refuses nothing; more than sixteen
      // digits or a bad digit still fails.
      auto v = ParseHexNumber(value, UINT64_MAX);
      if (!v) {
        *error = "bad features (hexadecimal): " + value;
        return false;
      }
      c->features = *v;
    } else if (key == "mtu") {
      auto v = ParseDecimal(value, 65535);
      // 48 octets is the smallest MTU that L2CAP allows on an ordinary channel, and 65535 the most
      // its 16-bit field can carry. The range also makes the cast to uint16_t below lossless.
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

// Writes *sink only when the word is one of the two roles, so after a failure the caller's flag is
// as it was.
bool ParseRole(const std::string& word, bool* sink, std::string* error) {
  if (word != "sink" && word != "source") {
    *error = "role must be sink or source: " + word;
    return false;
  }
  *sink = word == "sink";
  return true;
}

// One control request that a script can call by name, with what ParseIoctl fills in when the line
// gives no options.
struct IoctlName {
  const char* name;
  uint32_t code;
  uint32_t output;  // default output length
  bool record;      // the input is a 16-octet record of role and address
};

// The codes step by 4 between neighbours because the low two bits of a Windows control code hold
// the transfer method, here 0 for buffered. get-link-list has a default output of 0 since its
// length follows from count=.
constexpr IoctlName kIoctls[] = {
    {"connect", 0x222004, 16, true},         {"disconnect", 0x222008, 16, true},
    {"get-status", 0x222020, 16, false},     {"abort", 0x222024, 16, true},
    {"get-render-address", 0x222028, 16, false}, {"suspend", 0x22202C, 16, true},
    {"resume", 0x222030, 16, true},          {"get-sink-format", 0x222034, 16, true},
    {"get-link-counts", 0x222038, 4, false}, {"get-link-list", 0x22203C, 0, false},
    {"get-link-state", 0x222040, 16, true},  {"close-link", 0x222044, 16, true},
};

// Reads octets written without spaces, as in= takes them: 0A1B gives 0A and 1B. A lone dash or
// empty text adds nothing and succeeds; an odd number of digits fails. Sets no message, the caller
// does.
bool ParseHexOctets(const std::string& text, std::vector<uint8_t>* out) {
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto octet = ParseOctet(text.substr(i, 2));
    if (!octet) return false;
    out->push_back(*octet);
  }
  return true;
}

// ioctl NAME|0xCODE [sink|source ADDRESS] [count=N] [in=HEX] [out=N]
bool ParseIoctl(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  // The order of the steps matters: the code sets the default lengths, the role and address build
  // the record, and the options come last so that they can replace both.
  if (t.size() < 2) {
    *error = "ioctl needs a code (connect, get-status, ... or 0x222004)";
    return false;
  }
  const IoctlName* known = nullptr;
  for (const IoctlName& n : kIoctls) {
    if (t[1] == n.name) known = &n;
  }
  bool record = false;
  if (known) {
    // A named request brings its own output length and says whether its input is the role and
    // address record.
    c->code = known->code;
    c->output_length = known->output;
    record = known->record;
  } else if (t[1].starts_with("0x") && ParseHexNumber(t[1].substr(2), 0xFFFFFFFF)) {
    // A raw code gets 16 octets of output, and record stays false, so no role and address record
    // is built for it; its input comes from the options.
    c->code = static_cast<uint32_t>(*ParseHexNumber(t[1].substr(2), 0xFFFFFFFF));
    c->output_length = 16;
  } else {
    *error = "unknown control code: " + t[1];
    return false;
  }
  c->code_name = t[1];
  size_t i = 2;
  // The role is optional, but once given it must be followed by an address, and both words are
  // consumed before the options are read.
  if (i < t.size() && (t[i] == "sink" || t[i] == "source")) {
    c->sink_role = t[i] == "sink";
    if (i + 1 >= t.size()) {
      *error = "ioctl ... " + t[i] + " needs an address";
      return false;
    }
    auto address = ParseAddress(t[i + 1]);
    if (!address) {
      *error = "bad address (want 11:22:33:44:55:66): " + t[i + 1];
      return false;
    }
    c->address = *address;
    c->has_role = true;
    i += 2;
  }
  if (record) {
    // A2dpLinkRequest: role at 4 (A2dpLinkEntry: at 0), address at 8.
    c->input.assign(16, 0);
    // 0x222040 is get-link-state, the one request whose record has the role in front. The role is
    // 1 for a sink and 0 for a source; the assign above has zeroed the octets around it.
    c->input[c->code == 0x222040 ? 0 : 4] = c->sink_role ? 1 : 0;
    // Stores the address with its low octet first, as a 64-bit integer lies in memory on a PC:
    // 11:22:33:44:55:66 becomes 66 55 44 33 22 11 00 00 in octets 8 to 15.
    for (int b = 0; b < 8; ++b) c->input[8 + b] = static_cast<uint8_t>(c->address >> (8 * b));
  }
  bool count_given = false;
  // Options apply from left to right and a later one wins. count=4 out=32 asks for 32 octets of
  // output, while out=32 count=4 asks for 64.
  for (; i < t.size(); ++i) {
    const auto eq = t[i].find('=');
    // A word without an equals sign counts as a key with an empty value, so a bare count or out
    // fails on its value and any other word is reported as unknown.
    const std::string key = eq == std::string::npos ? t[i] : t[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : t[i].substr(eq + 1);
    if (key == "count") {
      auto v = ParseDecimal(value, 255);
      if (!v) {
        *error = "bad count (0..255): " + value;
        return false;
      }
      // The count is a single octet of input, which is why it stops at 255, and it replaces any
      // record or in= before it. Each entry of the answer takes 16 octets, so count=3 makes room
      // for 48.
      c->input = {static_cast<uint8_t>(*v)};
      c->output_length = static_cast<uint32_t>(*v) * 16;
      count_given = true;
    } else if (key == "in") {
      // Cleared first because ParseHexOctets appends; otherwise the octets would follow the record
      // built above.
      c->input.clear();
      if (!ParseHexOctets(value, &c->input)) {
        *error = "bad in= (hex octets without spaces, or -): " + value;
        return false;
      }
    } else if (key == "out") {
      auto v = ParseDecimal(value, 65536);
      if (!v) {
        *error = "bad out= (octets): " + value;
        return false;
      }
      c->output_length = static_cast<uint32_t>(*v);
    } else {
      *error = "unknown ioctl option: " + t[i];
      return false;
    }
  }
  // A link list asked for without a count or input octets sends a count of zero, which fits the
  // table's output length of 0.
  if (c->code == 0x22203C && !count_given && c->input.empty()) c->input = {0};
  return true;
}

// A name that expect-ioctl accepts for a Win32 error code.
struct ErrorName {
  const char* name;
  uint32_t error;
};

// These are the standard Win32 error numbers. An error without a name here can still be given in
// decimal, so the table needs only the common ones.
constexpr ErrorName kErrors[] = {
    {"ok", 0},
    {"invalid-function", 1},
    {"file-not-found", 2},
    {"access-denied", 5},
    {"invalid-parameter", 87},
    {"insufficient-buffer", 122},
    {"operation-aborted", 995},
};

// expect-ioctl pending | expect-ioctl RESULT INFORMATION [OCTET...]
bool ParseExpectIoctl(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  // pending stands alone. With more words after it the line falls through to the other form, where
  // pending is neither a known name nor a number and is refused.
  if (t.size() == 2 && t[1] == "pending") {
    c->pending = true;
    return true;
  }
  if (t.size() < 3) {
    *error = "expect-ioctl pending, or expect-ioctl RESULT INFORMATION [OCTETS]";
    return false;
  }
  bool named = false;
  for (const ErrorName& e : kErrors) {
    if (t[1] == e.name) {
      c->error = e.error;
      named = true;
    }
  }
  // A number works as well as a name: expect-ioctl 122 0 means the same as expect-ioctl
  // insufficient-buffer 0.
  if (!named) {
    auto v = ParseDecimal(t[1], 0xFFFFFFFF);
    if (!v) {
      *error = "bad result (ok, insufficient-buffer, invalid-parameter, operation-aborted, ... or a Win32 error "
               "number): " + t[1];
      return false;
    }
    c->error = static_cast<uint32_t>(*v);
  }
  auto info = ParseDecimal(t[2], 65536);
  if (!info) {
    *error = "bad information (octets): " + t[2];
    return false;
  }
  c->information = static_cast<uint32_t>(*info);
  // The octets may be left out. The size test keeps ParsePattern from refusing an empty pattern,
  // and c->pattern then stays empty.
  if (t.size() > 3 && !ParsePattern(t, 3, &c->pattern, error)) return false;
  return true;
}

// Reads a word with two possible values into a flag: yes gives true and no gives false. The
// message names both, so callers need none of their own.
bool ParseWord(const std::string& word, const char* yes, const char* no, bool* out, std::string* error) {
  if (word != yes && word != no) {
    *error = std::string(yes) + " or " + no + ", not " + word;
    return false;
  }
  *out = word == yes;
  return true;
}

// property FILTER SET ID VERB SIZE [INSTANCE OCTETS...] = STATUS RETURNED [VALUE OCTETS...]
bool ParseProperty(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  // The = must be a word of its own, with spaces around it, because it separates two lists of
  // octets of any length.
  const auto equals = std::find(t.begin(), t.end(), "=");
  const size_t at = static_cast<size_t>(equals - t.begin());
  // Six words come before the instance octets, so = can stand at index 6 at the earliest, and two
  // words must follow it. In property wave jack 1 get 32 = success 32 the sign is at 6 and the
  // line has 9 words, just enough. Without an = the index equals the word count and the second
  // test fails, so the fixed indexes below are in range once this has passed.
  if (at < 6 || at + 3 > t.size()) {
    *error = "property FILTER SET ID VERB SIZE [INSTANCE OCTETS] = STATUS RETURNED [VALUE OCTETS]";
    return false;
  }
  if (t[1] != "topology" && t[1] != "wave") {
    *error = "the filter is topology or wave: " + t[1];
    return false;
  }
  c->wave_filter = t[1] == "wave";
  if (t[2] != "jack" && t[2] != "btaudio" && t[2] != "pin" && t[2] != "effects") {
    *error = "the property set is jack, btaudio, pin or effects: " + t[2];
    return false;
  }
  c->property_set = t[2];
  auto id = ParseDecimal(t[3], 0xFFFFFFFF);
  auto size = ParseDecimal(t[5], 65536);
  if (!id || !size) {
    *error = "bad property id or value size: " + t[3] + " " + t[5];
    return false;
  }
  c->property_id = static_cast<uint32_t>(*id);
  c->value_size = static_cast<uint32_t>(*size);
  // NamedStatus serves here as a plain pair of name and number. The numbers are the request flags
  // of Windows kernel streaming properties, not statuses.
  static const NamedStatus kVerbs[] = {{"get", 1}, {"set", 2}, {"basic-support", 0x200}};
  const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const auto& v) { return t[4] == v.name; });
  if (verb == std::end(kVerbs)) {
    *error = "the verb is get, set or basic-support: " + t[4];
    return false;
  }
  c->verb = verb->status;
  // ParseBytes reads to the end of its vector, so it gets a copy that stops before the =. Starting
  // at 6 it takes just the instance octets, and with none of them c->input stays empty.
  std::vector<std::string> instance(t.begin(), equals);
  if (!ParseBytes(instance, 6, &c->input, error)) return false;
  // Names are tried first; they cannot be mistaken for numbers, since each of them holds a letter
  // that is no hexadecimal digit.
  const auto named = std::find_if(kPropertyStatuses, kPropertyStatuses + kPropertyStatusCount,
                                  [&](const NamedStatus& n) { return t[at + 1] == n.name; });
  if (named != kPropertyStatuses + kPropertyStatusCount) {
    c->status = named->status;
  } else {
    // The 0x is optional, so 0xC0000225 and C0000225 are the same status.
    auto v = ParseHexNumber(t[at + 1].starts_with("0x") ? t[at + 1].substr(2) : t[at + 1], 0xFFFFFFFF);
    if (!v) {
      *error = "bad status (a name such as success or buffer-overflow, or hexadecimal): " + t[at + 1];
      return false;
    }
    c->status = static_cast<uint32_t>(*v);
  }
  auto returned = ParseDecimal(t[at + 2], 65536);
  if (!returned) {
    *error = "bad octet count returned: " + t[at + 2];
    return false;
  }
  c->returned = static_cast<uint32_t>(*returned);
  // With nothing after RETURNED the pattern stays empty and the line is accepted; ParsePattern
  // alone would call that an error.
  return at + 3 == t.size() || ParsePattern(t, at + 3, &c->pattern, error);
}

// Fills c from the words of one line. t must hold at least one word, which ParseScript makes sure
// of by skipping empty lines. On false the command may be half filled and must be dropped.
bool ParseLine(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  using Op = ScriptCommand::Op;
  // Maps the first word to its command. A new command needs an entry here and a case in the switch
  // below. The words are matched exactly, with upper and lower case distinct.
  static const std::map<std::string, Op> kOps = {
      {"remote", Op::kRemote},       {"setting", Op::kSetting},         {"start", Op::kStart},
      {"open", Op::kOpen},           {"accept", Op::kAccept},           {"refuse", Op::kRefuse},
      {"connect", Op::kConnect},     {"send", Op::kSend},               {"send-media", Op::kSendMedia},
      {"expect", Op::kExpect},       {"expect-media", Op::kExpectMedia}, {"expect-none", Op::kExpectNone},
      {"expect-closed", Op::kExpectClosed}, {"close", Op::kClose},      {"expect-state", Op::kExpectState},
      {"expect-status", Op::kExpectStatus}, {"advance", Op::kAdvance},
      {"ioctl", Op::kIoctl},                {"expect-ioctl", Op::kExpectIoctl}, {"cancel-ioctl", Op::kCancelIoctl},
      {"close-ioctl", Op::kCloseIoctl},     {"expect-interface", Op::kExpectInterface},
      {"surprise-remove", Op::kSurpriseRemove}, {"remove", Op::kRemove}, {"stop", Op::kStop},
      {"sleep", Op::kSleep},                {"resume", Op::kResume},           {"read", Op::kRead},
      {"expect-read", Op::kExpectRead},     {"close-reads", Op::kCloseReads},
      {"service", Op::kService},            {"expect-service", Op::kExpectService}, {"radio", Op::kRadio},
      {"expect-service-request", Op::kExpectServiceRequest}, {"expect-helper", Op::kExpectHelper},
      {"expect-records", Op::kExpectRecords},      {"expect-service-trace", Op::kExpectServiceTrace},
      {"crash-service", Op::kCrashService},
      {"expect-endpoint", Op::kExpectEndpoint}, {"expect-jack", Op::kExpectJack}, {"render", Op::kRender},
      {"property", Op::kProperty},
  };
  // Fault lines have words of their own that the table does not hold, so they are tried first. An
  // empty result means that this is no fault line; otherwise the value inside says whether it was
  // well formed.
  if (auto fault = ParseFaultLine(t, &c->fault, error)) {
    c->op = Op::kFault;
    return *fault;
  }
  auto it = kOps.find(t[0]);
  if (it == kOps.end()) {
    *error = "unknown command: " + t[0];
    return false;
  }
  c->op = it->second;
  // Checks the number of words after the command itself, so arity(2) wants three in all. It must
  // run before t[1] and later words are read; the cases that join it to a parser with && rely on
  // that order.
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
      // No octets are fine here: the remote then sends an empty signalling packet. A media packet,
      // in the next case, needs at least one.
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
      // The status is hexadecimal with or without the prefix, unlike the state in the case above,
      // which is decimal.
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
    case Op::kIoctl:
      return ParseIoctl(t, c, error);
    case Op::kExpectIoctl:
      return ParseExpectIoctl(t, c, error);
    case Op::kCancelIoctl:
    case Op::kCloseIoctl: {
      // The number is optional, so arity does not fit here.
      if (t.size() > 2) {
        *error = t[0] + " takes at most the request's number";
        return false;
      }
      if (t.size() == 2) {
        auto v = ParseDecimal(t[1], 100000);
        // Requests are counted from 1, so 0 is refused. Without a number c->index keeps its
        // default.
        if (!v || *v == 0) {
          *error = "bad request number (1 for the first ioctl): " + t[1];
          return false;
        }
        c->index = static_cast<int>(*v);
      }
      return true;
    }
    case Op::kExpectInterface: {
      if (!arity(3)) return false;
      if (t[1] != "connection" && t[1] != "status") {
        *error = "interface must be connection or status: " + t[1];
        return false;
      }
      if (t[3] != "arrived" && t[3] != "removed") {
        *error = "expect-interface ... arrived or removed: " + t[3];
        return false;
      }
      c->status_interface = t[1] == "status";
      c->arrived = t[3] == "arrived";
      return ParseRole(t[2], &c->sink_role, error);
    }
    case Op::kSurpriseRemove:
    case Op::kRemove:
    case Op::kStop:
      if (t.size() > 2) {
        *error = t[0] + " takes at most a role";
        return false;
      }
      // Without a role the command is meant for both nodes, and has_role is what tells the two
      // forms apart; sink_role says nothing then.
      c->has_role = t.size() == 2;
      return !c->has_role || ParseRole(t[1], &c->sink_role, error);
    case Op::kSleep:
    case Op::kResume:
    case Op::kCloseReads:
      return arity(0);
    case Op::kRead: {
      if (t.size() < 2 || t.size() > 3) {
        *error = "read COUNT [LENGTH]";
        return false;
      }
      // At least one read and at most 64 on a line. The length is 1024 when left out and may be 0.
      auto n = ParseDecimal(t[1], 64);
      auto l = t.size() == 3 ? ParseDecimal(t[2], 65536) : std::optional<uint64_t>(1024);
      if (!n || *n == 0 || !l) {
        *error = "read COUNT [LENGTH]: 1..64 reads of 0..65536 octets";
        return false;
      }
      c->count = static_cast<uint32_t>(*n);
      c->length = static_cast<uint32_t>(*l);
      return true;
    }
    case Op::kExpectEndpoint:
      return arity(1) && ParseWord(t[1], "present", "absent", &c->yes, error);
    case Op::kExpectJack:
      return arity(1) && ParseWord(t[1], "connected", "disconnected", &c->yes, error);
    case Op::kRender:
      return arity(1) && ParseWord(t[1], "start", "stop", &c->yes, error);
    case Op::kProperty:
      return ParseProperty(t, c, error);
    case Op::kFault:
      return true;
    case Op::kExpectRead: {
      if (!arity(1)) return false;
      // The two words set their flags and leave the length alone. With a number both flags keep
      // their defaults and the length is what the read must return.
      if (t[1] == "pending" || t[1] == "cancelled") {
        c->pending = t[1] == "pending";
        c->cancelled = t[1] == "cancelled";
        return true;
      }
      auto l = ParseDecimal(t[1], 65536);
      if (!l) {
        *error = "expect-read LENGTH, pending or cancelled: " + t[1];
        return false;
      }
      c->length = static_cast<uint32_t>(*l);
      return true;
    }
    case Op::kService:
    case Op::kExpectService:
    case Op::kRadio:
    case Op::kExpectServiceRequest:
    case Op::kExpectHelper:
    case Op::kExpectRecords:
    case Op::kExpectServiceTrace:
    case Op::kCrashService:
      // These eight commands share a parser, which gets the whole line and checks the number of
      // words itself.
      return ParseServiceLine(t, c, error);
  }
  return false;
}

}  // namespace

// The NTSTATUS values that a property line can give by name; others are written in hexadecimal.
// ParseProperty searches the table from the front.
const NamedStatus kPropertyStatuses[] = {
    {"success", 0x00000000},          {"buffer-overflow", 0x80000005},        {"unsuccessful", 0xC0000001},
    {"invalid-parameter", 0xC000000D}, {"invalid-device-request", 0xC0000010}, {"buffer-too-small", 0xC0000023},
    {"not-supported", 0xC00000BB},    {"not-found", 0xC0000225},              {"no-match", 0xC0000272},
    {"device-removed", 0xC00002B6},   {"insufficient-resources", 0xC000009A},
};
// Taken from the array itself, so a row added above is found without a change here.
const size_t kPropertyStatusCount = sizeof(kPropertyStatuses) / sizeof(kPropertyStatuses[0]);

// Appends the commands in the order of their lines. At the first bad line it returns false with
// that line's number and message, and the commands before it stay in *commands, so a caller should
// use the list only on true.
bool ParseScript(const std::string& text, std::vector<ScriptCommand>* commands, ParseError* error) {
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    // Counted before anything is skipped, so blank and comment lines count too and the number
    // matches what an editor shows.
    ++number;
    // A line ends at its newline; carriage returns before it belong to the ending.
    while (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = raw.substr(0, CommentStart(raw));
    std::vector<std::string> tokens;
    if (!Tokens(line, &tokens)) {
      *error = {number, "unterminated quote"};
      return false;
    }
    // A blank line, or one with just a comment, makes no command.
    if (tokens.empty()) continue;
    // A fresh command for each line, so that no option carries over from the line before.
    ScriptCommand c{};
    c.line = number;
    // Keeps the line as written, quotes and spacing included, but without its comment.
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

// Accepts a setting by name and reads its value into *out, which is written only on success. A
// name outside the list is an error, so a misspelt setting cannot pass unnoticed as one without
// effect.
bool ParseSetting(const std::string& name, const std::string& value, uint32_t* out, std::string* error) {
  // What the driver reads under its service key (Bitpool it only writes).
  static const char* const kNames[] = {"MaxBitpool",         "Prefer48kHz", "CpEnabled",        "SinkCpEnabled",
                                       "ShowCurrentBitpool", "AutoConnect", "S3NotAutoConnect", "SinkSendStartCmd"};
  // Compares without regard to case, as the Windows registry does with value names, so maxbitpool
  // is accepted. The sizes are compared first because std::equal reads as many characters of the
  // second string as the first one has.
  auto same = [](const std::string& a, const char* b) {
    const std::string other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (std::none_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return same(name, n); })) {
    // Lists the accepted names in the message, built from the same table so that the two agree.
    std::string known;
    for (const char* n : kNames) known += std::string(known.empty() ? "" : ", ") + n;
    *error = "unknown setting " + name + " (the driver reads " + known + ")";
    return false;
  }
  auto v = ParseDecimal(value, 0xFFFFFFFF);
  // Decimal is tried first and stops at the x, so 0x35 falls through to this line and gives 53.
  // Plain 35 stays thirty-five.
  if (!v && value.starts_with("0x")) v = ParseHexNumber(value.substr(2), 0xFFFFFFFF);
  if (!v) {
    *error = "bad setting value (decimal, or 0x hexadecimal, at most 32 bits): " + value;
    return false;
  }
  *out = static_cast<uint32_t>(*v);
  return true;
}

// Reads a number with a unit into nanoseconds, in whole numbers so that no rounding of a double
// gets in. For 1.5s the whole part gives 1000000000 and the fraction 5 times 100000000, together
// 1500000000. A missing unit, a sign or a second dot gives nothing.
std::optional<int64_t> ParseDuration(const std::string& text) {
  struct Unit {
    const char* suffix;
    int64_t ns;
  };
  // ms and us must be tried before s, as they end in s too: taken as seconds, 500ms would leave
  // 500m as its number and be refused.
  for (const Unit u : {Unit{"ms", 1'000'000}, Unit{"us", 1'000}, Unit{"s", 1'000'000'000}}) {
    const std::string suffix = u.suffix;
    // A unit with nothing before it is passed over here and so ends as a failure.
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) continue;
    const std::string number = text.substr(0, text.size() - suffix.size());
    const auto dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    // One side of the dot may be empty, so .5s and 5.s are both read, but a dot alone is not a
    // number.
    if (whole.empty() && frac.empty()) return std::nullopt;
    // At most 1000000000 units: even in seconds that is 10^18 ns, which an int64_t holds with room
    // for the fraction.
    auto w = whole.empty() ? std::optional<uint64_t>(0) : ParseDecimal(whole, 1'000'000'000);
    auto f = frac.empty() ? std::optional<uint64_t>(0) : ParseDecimal(frac, 999'999'999);
    if (!w || !f || frac.size() > 9) return std::nullopt;
    int64_t fraction_ns = 0;
    if (!frac.empty()) {
      int64_t scale = u.ns;
      // Divides by ten for each digit written, not by the size of the number, so leading zeros
      // keep their place: 0.05s has two digits, a scale of 10000000 and a fraction of 50000000 ns.
      for (size_t i = 0; i < frac.size(); ++i) scale /= 10;
      fraction_ns = static_cast<int64_t>(*f) * scale;
    }
    return static_cast<int64_t>(*w) * u.ns + fraction_ns;
  }
  return std::nullopt;
}

// Reads six octets of two digits with colons between them, 17 characters in all. The first octet
// ends up highest: 11:22:33:44:55:66 gives 0x112233445566.
std::optional<uint64_t> ParseAddress(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t address = 0;
  for (int i = 0; i < 6; ++i) {
    // Octet i starts at character 3i, so the colon before it is at 3i - 1: places 2, 5, 8, 11 and
    // 14. The length check above keeps these indexes in range.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    auto octet = ParseOctet(text.substr(3 * i, 2));
    if (!octet) return std::nullopt;
    address = address << 8 | *octet;
  }
  return address;
}

// Writes octets the way a script does, two upper-case digits with spaces between, so the text can
// be pasted into a line. No octets give (empty), so that a message still shows something.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Just large enough for a space, two digits and the closing zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
}

// The reverse of ParsePattern: an element that accepts any octet is written as .. again, so the
// text reads like the script's own line.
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

// The lengths must be equal, so .. stands for exactly one octet and not for a rest of any length:
// 02 .. matches 02 7F, but neither 02 nor 02 7F 00.
bool Matches(const Pattern& pattern, const std::vector<uint8_t>& bytes) {
  if (pattern.size() != bytes.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (pattern[i] && *pattern[i] != bytes[i]) return false;
  }
  return true;
}

}  // namespace cvnsim
