// The script format of `cvnsim script`: one command a line, `#` starts a
// comment, hex octets separated by spaces, `..` in an expected packet matches
// any one octet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/cvnsim/fault_knobs.h"

namespace cvnsim {

// One octet of an expected packet; nullopt matches any.
using Pattern = std::vector<std::optional<uint8_t>>;

struct ScriptCommand {
  enum class Op {
    kRemote,
    kSetting,
    kStart,
    kOpen,
    kAccept,
    kRefuse,
    kConnect,
    kSend,
    kSendMedia,
    kExpect,
    kExpectMedia,
    kExpectNone,
    kExpectClosed,
    kClose,
    kExpectState,
    kExpectStatus,
    kAdvance,
    kIoctl,
    kExpectIoctl,
    kCancelIoctl,
    kCloseIoctl,
    kExpectInterface,
    kSurpriseRemove,
    kRemove,
    kStop,
    kSleep,
    kResume,
    kRead,
    kExpectRead,
    kCloseReads,
    kService,
    kExpectService,
    kRadio,
    kExpectServiceRequest,
    kExpectHelper,
    kExpectRecords,
    kExpectServiceTrace,
    kCrashService,
    kExpectEndpoint,
    kExpectJack,
    kRender,
    kProperty,
    kFault,  // fault_knobs.h
  };
  Op op;
  int line = 0;
  std::string text;  // the line as written, for reports

  // remote
  uint64_t address = 0;
  bool source = false;  // the remote offers Audio Source (the PC is a sink)
  bool sink = true;     // the remote offers Audio Sink (the PC is a source)
  std::optional<uint32_t> cod;
  std::optional<std::string> name;
  std::optional<uint64_t> features;
  std::optional<uint16_t> mtu;
  // setting
  std::string setting;
  uint32_t value = 0;
  // connect, expect-state: true for the sink role; close: true for media
  bool sink_role = false;
  bool media = false;
  // send, send-media
  std::vector<uint8_t> bytes;
  // expect, expect-media
  Pattern pattern;
  // expect-state, expect-status
  uint32_t number = 0;
  // advance
  int64_t duration_ns = 0;
  // ioctl: the code, its input and output length; a role and address when given
  uint32_t code = 0;
  std::string code_name;
  std::vector<uint8_t> input;
  uint32_t output_length = 0;
  // expect-ioctl: pending, or the Win32 result (0 for success), Information and the output's first octets;
  // expect-read: the length read, or pending or cancelled
  bool pending = false;
  bool cancelled = false;
  uint32_t error = 0;
  uint32_t information = 0;
  // cancel-ioctl, close-ioctl: the request's number in issue order, 0 for the last one issued
  int index = 0;
  // expect-interface: connection or status; arrived or removed
  bool status_interface = false;
  bool arrived = false;
  // surprise-remove, remove, stop: one role's node, or every node of the remote
  bool has_role = false;
  // read
  uint32_t count = 0;
  uint32_t length = 0;
  // service, expect-service, radio: the word after the command
  std::string word;
  // expect-endpoint (present), expect-jack (connected), render (start)
  bool yes = false;
  // property: the filter, set, id, verb, instance octets and value size; the
  // expected status, octets returned and the value's first octets (pattern)
  bool wave_filter = false;
  std::string property_set;
  uint32_t property_id = 0;
  uint32_t verb = 0;
  uint32_t value_size = 0;
  uint32_t status = 0;
  uint32_t returned = 0;
  // fail-alloc, fail-tag, clear-faults, link, air-delay, restart
  FaultCommand fault;
};

// The property sets `property` names, and the NTSTATUS names it takes.
struct NamedStatus {
  const char* name;
  uint32_t status;
};
extern const NamedStatus kPropertyStatuses[];
extern const size_t kPropertyStatusCount;

struct ParseError {
  int line;
  std::string message;
};

// Parses a whole script; on the first malformed line, the error.
bool ParseScript(const std::string& text, std::vector<ScriptCommand>* commands, ParseError* error);

// A driver setting as `setting NAME VALUE` and `--setting NAME=VALUE` take
// it: a name the driver reads (any case, as the registry compares them) and a
// 32-bit value, decimal or 0x hexadecimal. False with the error.
bool ParseSetting(const std::string& name, const std::string& value, uint32_t* out, std::string* error);

// "500ms", "9s", "1.5s", "250us".
std::optional<int64_t> ParseDuration(const std::string& text);
std::optional<uint64_t> ParseAddress(const std::string& text);
std::string Hex(const std::vector<uint8_t>& bytes);
std::string PatternText(const Pattern& pattern);
bool Matches(const Pattern& pattern, const std::vector<uint8_t>& bytes);

// The text of `cvnsim script --help`.
extern const char* const kScriptHelp;

}  // namespace cvnsim
