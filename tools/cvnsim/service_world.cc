/*
 * Gives scripts their hold on the PC's audio service and its USB radio: it derives the service
 * options of a world, parses the lines about them and carries those lines out. ParseServiceLine
 * puts the words of a line into a ScriptCommand, which ServiceRun::step later acts on or checks.
 * The checks of driver requests, helper calls and traces each move a cursor along a growing
 * record, so lines match events in the order in which both occur. summary() adds up the records at
 * the end of a run, while the world still exists.
 */
#include "tools/cvnsim/service_world.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "include/cvn_a2dp_control.h"
#include "platform/bth/local_services.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/trace_text.h"
#include "platform/win32/device_control_log.h"
#include "sim/helper_library/vavorurevo.h"
#include "sim/pc/usb_radio.h"

namespace cvnsim {

namespace {

using Op = ScriptCommand::Op;

// Picks the service's own requests out of the device control log; requests of other callers are
// not counted or checked here.
constexpr wchar_t kService[] = L"CvnBtAudioServ";

// The numbers are compared directly with World::service_state(). 1 to 4 are the Win32 service
// states, and 0 stands for a service that is not installed.
const std::map<std::string, uint32_t>& StateNames() {
  static const std::map<std::string, uint32_t> names = {
      {"absent", 0}, {"stopped", 1}, {"start-pending", 2}, {"stop-pending", 3}, {"running", 4}};
  return names;
}

std::string StateName(uint32_t state) {
  for (const auto& [name, value] : StateNames()) {
    if (value == state) return name;
  }
  // A state without a name is shown as its number, so a report is never empty.
  return std::to_string(state);
}

// Read in both directions: from code to name for reports and the summary, and from name to code
// when an expect-service-request line is parsed. A name added here therefore works in scripts at
// once.
const std::map<uint32_t, std::string>& CodeNames() {
  static const std::map<uint32_t, std::string> names = {
      {IOCTL_A2DP_CONNECT, "connect"},          {IOCTL_A2DP_DISCONNECT, "disconnect"},
      {IOCTL_A2DP_GET_SINK_FORMAT, "get-sink-format"}, {IOCTL_A2DP_GET_LINK_COUNTS, "get-link-counts"},
      {IOCTL_A2DP_GET_LINK_LIST, "get-link-list"}, {IOCTL_A2DP_CLOSE_LINK, "close-link"},
  };
  return names;
}

std::string CodeName(uint32_t code) {
  auto it = CodeNames().find(code);
  if (it != CodeNames().end()) return it->second;
  char text[16];
  // At least six digits, filled with zeros: 0x41 becomes "0x000041". The longest result, with
  // eight digits, fits the buffer.
  std::snprintf(text, sizeof(text), "0x%06X", code);
  return text;
}

// Writes the low 48 bits with the highest octet first, so 0x0102 becomes "00:00:00:00:01:02".
std::string Address(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(address >> 40 & 0xFF),
                static_cast<unsigned>(address >> 32 & 0xFF), static_cast<unsigned>(address >> 24 & 0xFF),
                static_cast<unsigned>(address >> 16 & 0xFF), static_cast<unsigned>(address >> 8 & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return text;
}

// A decimal or 0x hexadecimal number of digits only, at most max.
std::optional<uint64_t> Number(const std::string& text, uint64_t max) {
  // A bare "0x" is not taken as hexadecimal, and then fails below because `x` is not a decimal
  // digit.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Sixteen digits fit into 64 bits in either base, so strtoull cannot overflow and the range test
  // against max sees the true value.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  for (char ch : digits) {
    // Checking each character keeps out the signs and leading spaces that strtoull itself would
    // accept.
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(ch)) : std::isdigit(static_cast<unsigned char>(ch)))) {
      return std::nullopt;
    }
  }
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (v > max) return std::nullopt;
  return v;
}

// Reads the words from index `from` on. If there are none the pattern stays empty; on a bad word,
// the octets before it are already in *out.
bool Octets(const std::vector<std::string>& t, size_t from, Pattern* out, std::string* error) {
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i] == "..") {
      out->push_back(std::nullopt);
      continue;
    }
    // Exactly two characters are needed, and the added prefix makes Number read them as
    // hexadecimal: "1F" gives 31, while "F" and "01F" are refused.
    auto v = t[i].size() == 2 ? Number("0x" + t[i], 0xFF) : std::nullopt;
    if (!v) {
      *error = "not a hex octet: " + t[i];
      return false;
    }
    out->push_back(static_cast<uint8_t>(*v));
  }
  return true;
}

}  // namespace

sim::world::ServiceOptions ServiceFor(const CommonOptions& options) {
  sim::world::ServiceOptions s;
  s.present = options.service;
  s.radio_filters = options.radio_filters;
  s.helper_library = options.helper_library;
  return s;
}

sim::world::ServiceOptions ServiceForScript(const CommonOptions& options, const std::vector<ScriptCommand>& commands) {
  sim::world::ServiceOptions s = ServiceFor(options);
  // A script that installs the service itself starts on a PC where it is not installed yet.
  for (const auto& c : commands) {
    // One `service install` anywhere in the script is enough, even after other commands, since the
    // world is built before the first line runs.
    if (c.op == ScriptCommand::Op::kService && c.word == "install") s.install_at_start = false;
  }
  return s;
}

// Must agree with the service cases in Runner::step. An operation added here without a case of its
// own in ParseServiceLine and ServiceRun::step would be treated there as expect-records, which is
// their default.
bool IsServiceOp(Op op) {
  return op == Op::kService || op == Op::kExpectService || op == Op::kRadio || op == Op::kExpectServiceRequest ||
         op == Op::kExpectHelper || op == Op::kExpectRecords || op == Op::kExpectServiceTrace || op == Op::kCrashService;
}

// Expects c->op to be set and t[0] to be the command itself. Nearly all errors are answered with
// the usage line of that command; only a bad octet gets its own message.
bool ParseServiceLine(const std::vector<std::string>& t, ScriptCommand* c, std::string* error) {
  const std::string usage = [&] {
    switch (c->op) {
      case Op::kService: return std::string("service install|uninstall|start|stop|boot|control CODE");
      case Op::kExpectServiceTrace: return std::string("expect-service-trace TEXT");
      case Op::kExpectService: return std::string("expect-service running|stopped|stop-pending|start-pending|absent");
      case Op::kRadio: return std::string("radio plug|unplug|disable|enable");
      case Op::kExpectServiceRequest: return std::string("expect-service-request CODE [OCTETS]");
      case Op::kExpectHelper: return std::string("expect-helper 7|8 ADDRESS");
      case Op::kCrashService: return std::string("crash-service FUNCTION[:MODULE]");
      default: return std::string("expect-records N");
    }
  }();
  auto fail = [&] {
    *error = usage;
    return false;
  };
  // Each of these commands needs at least one word, and this test is what makes t[1] valid from
  // here on.
  if (t.size() < 2) return fail();
  c->word = t[1];
  switch (c->op) {
    case Op::kService:
      if (c->word == "control") {
        auto code = t.size() == 3 ? Number(t[2], 255) : std::nullopt;
        if (!code) return fail();
        c->number = static_cast<uint32_t>(*code);
        return true;
      }
      return t.size() == 2 && (c->word == "install" || c->word == "uninstall" || c->word == "start" ||
                               c->word == "stop" || c->word == "boot")
                 ? true
                 : fail();
    case Op::kExpectServiceTrace:
      // Joins the remaining words with single spaces, so the text to search for may contain spaces
      // without quotes.
      for (size_t i = 2; i < t.size(); ++i) c->word += " " + t[i];
      return true;
    case Op::kCrashService:
      return t.size() == 2 ? true : fail();
    case Op::kExpectService: {
      auto it = StateNames().find(c->word);
      if (t.size() != 2 || it == StateNames().end()) return fail();
      c->number = it->second;
      return true;
    }
    case Op::kRadio:
      return t.size() == 2 && (c->word == "plug" || c->word == "unplug" || c->word == "disable" || c->word == "enable")
                 ? true
                 : fail();
    case Op::kExpectServiceRequest: {
      // A name such as `connect` is tried first. If none fits, code is still 0 and the word is
      // read as a number, which relies on the command arriving with code 0.
      for (const auto& [code, name] : CodeNames()) {
        if (name == c->word) c->code = code;
      }
      if (c->code == 0) {
        auto v = Number(c->word, 0xFFFFFFFF);
        if (!v) return fail();
        c->code = static_cast<uint32_t>(*v);
      }
      // With no octets after the code the pattern is empty, and the report then shows the code
      // alone.
      return Octets(t, 2, &c->pattern, error);
    }
    case Op::kExpectHelper: {
      auto ordinal = Number(t[1], 8);
      // Number only limits the ordinal to 8, so the test below narrows it to 7 and 8.
      auto address = t.size() == 3 ? ParseAddress(t[2]) : std::nullopt;
      if (!ordinal || (*ordinal != 7 && *ordinal != 8) || !address) return fail();
      c->number = static_cast<uint32_t>(*ordinal);
      c->address = *address;
      return true;
    }
    default: {
      auto n = t.size() == 2 ? Number(t[1], 64) : std::nullopt;
      if (!n) return fail();
      c->number = static_cast<uint32_t>(*n);
      return true;
    }
  }
}

// The next_ fields are cursors into the logs: everything before them has been used by an earlier
// line. The lock covers ups and downs, which the event callback writes and summary() reads.
struct ServiceRun::State {
  platform::win32::DeviceControlLog log;
  platform::trace::UserModeCapture trace;
  size_t next_message = 0;
  size_t next_request = 0;
  size_t next_helper = 0;
  int token = 0;
  mutable std::mutex lock;
  unsigned ups = 0, downs = 0;
};

ServiceRun::ServiceRun(sim::world::World& world) : world_(world), state_(std::make_unique<State>()) {
  // The callback captures the State and not the ServiceRun. The destructor unsubscribes in its
  // body, before state_ is released, so the pointer stays valid for as long as callbacks can come.
  State* s = state_.get();
  s->token = platform::devif::subscribe([s](const platform::devif::InterfaceEvent& e) {
    // Counts connection interfaces of either role; status interfaces are left out.
    if (!(e.interface_class == GUID_A2DP_CONNECTION_INTERFACE)) return;
    std::lock_guard<std::mutex> guard(s->lock);
    ++(e.arrived ? s->ups : s->downs);
  });
}

ServiceRun::~ServiceRun() { platform::devif::unsubscribe(state_->token); }

ServiceRun::Step ServiceRun::step(const ScriptCommand& c) {
  // Starts out as a pass. Code 1 is a mismatch with both texts set, code 2 a script error with its
  // message in `actual`.
  Step r;
  switch (c.op) {
    case Op::kService:
      if (c.word == "install") world_.install_service();
      if (c.word == "uninstall") world_.uninstall_service();
      if (c.word == "start") world_.start_service();
      if (c.word == "stop") world_.stop_service();
      if (c.word == "boot") world_.boot_services();
      if (c.word == "control") {
        // The one service word whose outcome is checked: a control code that could not be
        // delivered counts as a mismatch.
        if (const uint32_t error = world_.control_service(c.number, false)) {
          r.code = 1;
          r.expected = "control " + std::to_string(c.number) + " delivered";
          r.actual = "error " + std::to_string(error);
        }
      }
      return r;
    case Op::kCrashService:
      if (!world_.arm_service_crash(c.word, &r.actual)) r.code = 2;
      return r;
    case Op::kExpectService:
      if (world_.service_state() != c.number) {
        r.code = 1;
        r.expected = "service " + c.word;
        r.actual = "service " + StateName(world_.service_state());
      }
      return r;
    case Op::kRadio: {
      sim::UsbRadio* radio = world_.usb_radio();
      if (radio == nullptr) {
        r.code = 2;
        r.actual = "the PC has no USB radio (no service)";
        return r;
      }
      if (c.word == "plug") radio->plug();
      if (c.word == "unplug") radio->unplug();
      if (c.word == "disable") radio->disable();
      if (c.word == "enable") radio->enable();
      return r;
    }
    case Op::kExpectServiceRequest: {
      const auto all = state_->log.of_service(kService);
      r.expected = CodeName(c.code) + (c.pattern.empty() ? "" : " " + PatternText(c.pattern));
      if (state_->next_request >= all.size()) {
        r.code = 1;
        r.actual = "no further request of the service";
        return r;
      }
      // Moves on even if the request turns out not to match, so each line uses up one request and
      // none is skipped.
      const auto& got = all[state_->next_request++];
      if (got.code != c.code || !Matches(c.pattern, got.input)) {
        r.code = 1;
        r.actual = CodeName(got.code) + " " + Hex(got.input);
      }
      return r;
    }
    case Op::kExpectServiceTrace: {
      // The next message from where the last one matched.
      const auto messages = state_->trace.messages();
      r.expected = "a service trace containing \"" + c.word + "\"";
      // Unlike requests, traces may be skipped: messages without the text are passed over, and the
      // cursor lands just behind the match. With messages A, B and C, finding B leaves only C, so
      // a later line for A fails. Without a match the cursor stays where it was.
      for (size_t i = state_->next_message; i < messages.size(); ++i) {
        if (messages[i].text.find(c.word) == std::string::npos) continue;
        state_->next_message = i + 1;
        return r;
      }
      r.code = 1;
      r.actual = state_->next_message < messages.size() ? "last: " + messages.back().function + ": " + messages.back().text
                                                         : "no further trace";
      return r;
    }
    case Op::kExpectHelper: {
      const auto calls = sim::vavorurevo::calls();
      r.expected = "ordinal " + std::to_string(c.number) + " " + Address(c.address);
      if (state_->next_helper >= calls.size()) {
        r.code = 1;
        r.actual = "no further call";
        return r;
      }
      // Helper calls are matched strictly one after another, as requests are, so an unexpected
      // call in between is a mismatch.
      const auto& got = calls[state_->next_helper++];
      if (got.ordinal != static_cast<int>(c.number) || got.address != c.address) {
        r.code = 1;
        r.actual = "ordinal " + std::to_string(got.ordinal) + " " + Address(got.address);
      }
      return r;
    }
    default: {
      // Compares the number of records present at this moment; there is no cursor, and repeated
      // lines check the same set again.
      const size_t n = platform::bth::local::records().size();
      if (n != c.number) {
        r.code = 1;
        r.expected = std::to_string(c.number) + " records";
        r.actual = std::to_string(n) + " records";
      }
      return r;
    }
  }
}

std::string ServiceRun::summary() const {
  const unsigned starts = world_.service_starts();
  std::string line = "service CvnBtAudioServ: " + StateName(world_.service_state()) + " (" + std::to_string(starts) +
                     (starts == 1 ? " start), " : " starts), ") +
                     std::to_string(platform::bth::local::records().size()) + " SDP records";
  {
    // Held only while the two counts are read, in a scope of its own.
    std::lock_guard<std::mutex> guard(state_->lock);
    line += ", links " + std::to_string(state_->ups) + " up " + std::to_string(state_->downs) + " down";
  }
  const auto requests = state_->log.of_service(kService);
  std::map<std::string, unsigned> by_code;
  // The map sorts by name, so the order does not depend on which request came first: two connects
  // and one close-link give "driver commands 3 (close-link 1, connect 2)".
  for (const auto& r : requests) ++by_code[CodeName(r.code)];
  line += ", driver commands " + std::to_string(requests.size());
  if (!by_code.empty()) {
    line += " (";
    bool first = true;
    for (const auto& [name, n] : by_code) {
      line += (first ? "" : ", ") + name + " " + std::to_string(n);
      first = false;
    }
    line += ")";
  }
  const auto calls = sim::vavorurevo::calls();
  unsigned seven = 0, eight = 0;
  for (const auto& c : calls) ++(c.ordinal == 7 ? seven : eight);
  line += ", helper library calls: ordinal 7 " + std::to_string(seven) + ", ordinal 8 " + std::to_string(eight);
  // Adds one line per crash, each after a line break, so the summary can span several lines.
  for (const auto& crash : world_.service_crashes()) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", crash.code);
    line += "\nservice crash: " + std::string(code) + " in " + crash.module + " at " + crash.function + ", process " +
            std::to_string(crash.process_id) + " thread " + std::to_string(crash.thread_id) + "; " +
            (crash.dump.empty() ? std::string("no dump")
                                : "dump " + crash.dump + " (" + std::to_string(crash.dump_size) + " octets)");
  }
  return line;
}

}  // namespace cvnsim
