/*
 * Turns command-line options and script lines into faults of one simulated run: failing pool
 * allocations, radio link controls, air delay and restarted nodes. Parsing only fills plain
 * structures; nothing takes effect until a FaultRun is built from the options or is handed a
 * command through Apply. The pool's faults and its allocation counter live outside the object and
 * outlast a run, so the constructor clears old faults and notes the counter, and End clears them
 * again and reports numbers relative to that note. Link controls and restarts need a remote's
 * address, while the pool and air delay commands work before there is one.
 */
#include "tools/cvnsim/fault_knobs.h"

#include <cstdio>
#include <cstdlib>

#include "platform/kernel/pool.h"
#include "platform/kernel/status.h"
#include "sim/radio/virtual_radio.h"
#include "platform/kernel/pnp.h"
#include "sim/world/world_pc.h"
#include "tools/cvnsim/script.h"

namespace cvnsim {

const char* const kFaultOptionsHelp = R"(  --fail-alloc N         the N-th pool allocation of the run fails (1 the first)
  --fail-tag TAG         every pool allocation with that tag fails (1 to 4
                         characters, padded with spaces: Irp, TBVC, Asyc...)
  --air-delay DURATION   one-way air delay of the radio, e.g. 2ms
  --link CONTROLS        the link to the remote from the start, comma-separated:
                         drop (packets lost both ways), silent (the remote
                         neither hears nor sends), refuse, security-block (the
                         remote's answer to the PC's channel opens),
                         delay=DURATION (added to the air delay)
  --allocations          print the run's pool allocations at the end, and the
                         one fault injection failed (what a sweep reads)
  --keep-going           a script goes on past a mismatch (each is reported and
                         the run still fails), so the rest of the session
                         meets what a fault left behind; a script error stops it
)";

const char* const kFaultCommandsHelp = R"(Faults
  fail-alloc N          the N-th pool allocation from this line fails (1 the next)
  fail-tag TAG          every pool allocation with that tag fails from here
                        (1 to 4 characters; "Irp " quoted with its space)
  clear-faults          no more pool faults
  link CONTROL...       the link's controls from here, exactly these: drop,
                        silent, refuse, security-block, delay=DURATION; or none
  air-delay DURATION    the radio's one-way air delay from here (packets on
                        the air keep theirs)
  restart [sink|source] a stopped node is started again (both without a role)
)";

namespace {

// Packs the text with its first character in the lowest byte and fills up with spaces, so "Irp"
// becomes 0x20707249, the same as "Irp ".
std::optional<uint32_t> ParseTag(const std::string& text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = i < static_cast<int>(text.size()) ? static_cast<unsigned char>(text[i]) : ' ';
    // The unsigned char above keeps bytes from 0x80 up positive, so this one range test refuses
    // them along with control characters and DEL.
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
    tag |= static_cast<uint32_t>(c) << (8 * i);
  }
  return tag;
}

// Takes decimal digits only, without sign or blanks. At most 12 digits keep the sum below 10^12,
// so the multiplication cannot overflow 64 bits.
std::optional<uint64_t> ParseCount(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused because fail_alloc uses 0 for no fault.
  if (v == 0) return std::nullopt;
  return v;
}

// One control word of a link line or of --link.
bool ParseLinkWord(const std::string& word, LinkFaults* link, std::string* error) {
  // Each word touches its own field only, so words add up: "drop" followed by "none" still drops,
  // and of two delays the last one counts.
  if (word == "drop") {
    link->drop = true;
  } else if (word == "silent") {
    link->silent = true;
  } else if (word == "refuse") {
    link->refuse = true;
  } else if (word == "security-block") {
    link->security_block = true;
  } else if (word.starts_with("delay=")) {
    auto d = ParseDuration(word.substr(6));
    if (!d) {
      *error = "bad delay (e.g. 5ms): " + word.substr(6);
      return false;
    }
    link->delay_ns = *d;
  } else if (word != "none") {
    *error = "unknown link control " + word + " (drop, silent, refuse, security-block, delay=DURATION, none)";
    return false;
  }
  return true;
}

// Builds a fresh set of controls each time, so whoever applies it replaces the link's earlier
// controls instead of adding to them.
sim::LinkControls Controls(const LinkFaults& l) {
  sim::LinkControls c;
  c.drop = l.drop;
  c.silent = l.silent;
  c.refuse = l.refuse;
  c.security_block = l.security_block;
  c.extra_delay_ns = l.delay_ns;
  return c;
}

// The reverse of ParseTag, lowest byte first. A tag reported by the pool need not have come from
// ParseTag, so bytes that cannot be printed show as '?'.
std::string TagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(tag >> (8 * i) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text;
}

}  // namespace

bool ParseFaultOption(int argc, char** argv, int* i, FaultOptions* options, std::string* error) {
  const std::string a = argv[*i];
  if (a == "--allocations" || a == "--keep-going") {
    (a == "--allocations" ? options->report_allocations : options->keep_going) = true;
    return true;
  }
  // Names are checked before a value is looked for, so a foreign option goes back to the caller
  // with *i and *error untouched.
  if (a != "--fail-alloc" && a != "--fail-tag" && a != "--air-delay" && a != "--link") return false;
  if (*i + 1 >= argc) {
    *error = a + " needs a value";
    return true;
  }
  const std::string v = argv[++*i];
  if (a == "--fail-alloc") {
    auto n = ParseCount(v);
    if (!n) *error = "--fail-alloc wants an allocation number from 1: " + v;
    // A malformed number leaves 0 here, which arms nothing; the caller learns of the mistake from
    // *error alone.
    options->fail_alloc = n.value_or(0);
  } else if (a == "--fail-tag") {
    options->fail_tag = ParseTag(v);
    if (!options->fail_tag) *error = "--fail-tag wants 1 to 4 printable characters: " + v;
  } else if (a == "--air-delay") {
    options->air_delay_ns = ParseDuration(v);
    if (!options->air_delay_ns) *error = "bad --air-delay (e.g. 2ms): " + v;
  } else {
    LinkFaults link;
    size_t start = 0;
    // The loop is steered by *error, not by ParseLinkWord's result, so *error has to be empty on
    // entry. For "drop,delay=5ms" the comma is at 4, the first word is "drop", start becomes 5 and
    // the second word runs to the end. A trailing comma yields an empty word, which is rejected as
    // unknown.
    while (error->empty()) {
      const size_t comma = v.find(',', start);
      ParseLinkWord(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &link, error);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Stored as a whole, so a second --link replaces the first instead of adding to it.
    options->link = link;
  }
  return true;
}

// The words must not be empty, since t[0] is read unchecked. The result has three states, so a
// caller has to tell nullopt (another command) from a contained false (a fault command with bad
// arguments).
std::optional<bool> ParseFaultLine(const std::vector<std::string>& t, FaultCommand* c, std::string* error) {
  using Kind = FaultCommand::Kind;
  const std::string& word = t[0];
  auto fail = [&](const std::string& message) {
    *error = message;
    return std::optional<bool>(false);
  };
  if (word == "fail-alloc") {
    c->kind = Kind::kFailAlloc;
    // A wrong number of words and a bad number both end up as nullopt here and share one message.
    auto n = t.size() == 2 ? ParseCount(t[1]) : std::nullopt;
    if (!n) return fail("fail-alloc N: the N-th allocation from here, 1 the next");
    c->count = *n;
    return true;
  }
  if (word == "fail-tag") {
    c->kind = Kind::kFailTag;
    auto tag = t.size() == 2 ? ParseTag(t[1]) : std::nullopt;
    if (!tag) return fail("fail-tag TAG: 1 to 4 printable characters");
    c->tag = *tag;
    return true;
  }
  if (word == "clear-faults") {
    c->kind = Kind::kClearFaults;
    if (t.size() != 1) return fail("clear-faults takes 0 arguments");
    return true;
  }
  if (word == "link") {
    c->kind = Kind::kLink;
    if (t.size() < 2) return fail("link CONTROL...: drop, silent, refuse, security-block, delay=DURATION or none");
    // Words accumulate in c->link, so the caller should pass a fresh command for each line.
    for (size_t i = 1; i < t.size(); ++i) {
      if (!ParseLinkWord(t[i], &c->link, error)) return false;
    }
    return true;
  }
  if (word == "air-delay") {
    c->kind = Kind::kAirDelay;
    auto d = t.size() == 2 ? ParseDuration(t[1]) : std::nullopt;
    if (!d) return fail("air-delay DURATION, e.g. 2ms");
    c->ns = *d;
    return true;
  }
  if (word == "restart") {
    c->kind = Kind::kRestart;
    if (t.size() > 2) return fail("restart takes at most a role");
    c->has_role = t.size() == 2;
    if (c->has_role && t[1] != "sink" && t[1] != "source") return fail("role must be sink or source: " + t[1]);
    // Meaningful only together with has_role; without a role it is false, yet both nodes are
    // meant.
    c->sink_role = c->has_role && t[1] == "sink";
    return true;
  }
  return std::nullopt;
}

int64_t AirDelay(const FaultOptions& options, int64_t verb_default_ns) {
  return options.air_delay_ns.value_or(verb_default_ns);
}

FaultRun::FaultRun(const FaultOptions& options) : options_(options) {
  // Faults armed earlier in the same process must not reach into this run.
  platform::pool::clear_faults();
  first_ = platform::pool::allocation_count();
  if (options_.fail_alloc != 0) platform::pool::fail_nth(static_cast<unsigned>(options_.fail_alloc));
  if (options_.fail_tag) platform::pool::fail_tag(*options_.fail_tag);
}

// Covers runs that leave early; after an explicit End this call does nothing.
FaultRun::~FaultRun() { End(); }

void FaultRun::OnRemote(sim::world::World& world, uint64_t address) {
  if (options_.link) world.radio().set_controls(address, Controls(*options_.link));
}

bool FaultRun::Apply(const FaultCommand& c, sim::world::World& world, const uint64_t* address, std::string* error) {
  using Kind = FaultCommand::Kind;
  switch (c.kind) {
    case Kind::kFailAlloc:
      platform::pool::fail_nth(static_cast<unsigned>(c.count));
      return true;
    case Kind::kFailTag:
      platform::pool::fail_tag(c.tag);
      return true;
    case Kind::kClearFaults:
      platform::pool::clear_faults();
      return true;
    case Kind::kAirDelay:
      world.radio().set_air_delay(c.ns);
      return true;
    case Kind::kLink:
    case Kind::kRestart:
      // These two kinds act on a remote and go on below, where the address is required.
      break;
  }
  if (address == nullptr) {
    *error = "no remote declared yet";
    return false;
  }
  if (c.kind == Kind::kLink) {
    world.radio().set_controls(*address, Controls(c.link));
    return true;
  }
  std::vector<sim::world::Role> roles = {sim::world::Role::kSink, sim::world::Role::kSource};
  if (c.has_role) roles = {c.sink_role ? sim::world::Role::kSink : sim::world::Role::kSource};
  for (auto role : roles) {
    PDEVICE_OBJECT pdo = sim::world::NodePdo(world, *address, role);
    if (pdo == nullptr || platform::pnp::state(pdo) != platform::pnp::NodeState::kStopped) {
      // A missing or running node is an error only when the line named its role. Without a role it
      // is skipped, so the command succeeds even if no node was stopped.
      if (c.has_role) {
        *error = "the node is not stopped";
        return false;
      }
      continue;
    }
    const int32_t status = world.restart(*address, role);
    if (!NT_SUCCESS(status)) {
      char text[96];
      std::snprintf(text, sizeof(text), "the %s node did not start again (status 0x%08X)",
                    role == sim::world::Role::kSink ? "sink" : "source", static_cast<uint32_t>(status));
      *error = text;
      // The first failed restart ends the command; after a failed sink the source is not tried.
      return false;
    }
  }
  return true;
}

void FaultRun::End() {
  if (ended_) return;
  ended_ = true;
  platform::pool::clear_faults();
  if (!options_.report_allocations) return;
  const auto injected = platform::pool::injected_failures();
  std::printf("pool allocations: %llu\n", platform::pool::allocation_count() - first_);
  // A failure recorded before this run is not reported. With first_ at 1000 and last_attempt at
  // 1037, the line names allocation 37.
  if (injected.count != 0 && injected.last_attempt > first_) {
    std::printf("fault injection failed %llu, the last allocation %llu (tag %s, %zu bytes)\n", injected.count,
                injected.last_attempt - first_, TagText(injected.last_tag).c_str(),
                static_cast<size_t>(injected.last_size));
  }
}

}  // namespace cvnsim
