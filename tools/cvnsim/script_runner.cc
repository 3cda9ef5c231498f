/*
 * Runs a parsed script against a simulated PC with one scripted remote and turns the outcome into
 * an exit code. RunScript reads the options and the file, parses all of it and hands the commands
 * to a Runner. The Runner builds the world, carries out one command at a time, lets the platform
 * go idle and then checks the held control requests that have completed meanwhile. InterfaceLog
 * queues device interface events on the side, so that a later line can take them in order. A
 * script error ends the run at once; a mismatch does so too unless --keep-going is given.
 */
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "include/cvn_a2dp_control.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/portcls/audio_engine.h"
#include "sim/remotes/scripted_remote.h"
#include "sim/world/user_client.h"
#include "sim/world/world.h"
#include "sim/world/world_pc.h"
#include "tools/cvnsim/pc_view.h"
#include "tools/cvnsim/script.h"
#include "tools/cvnsim/service_world.h"
#include "tools/cvnsim/verbs.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

namespace {

using Op = ScriptCommand::Op;
using Kind = sim::ScriptedRemote::Kind;

// Exit codes of the command, and also the result of each step. A mismatch means that the PC did
// something other than the line expects; a script error means that the line could not be carried
// out at all, and --keep-going does not get past it. ServiceRun::Step::code uses the same 1 and 2.
constexpr int kOk = 0, kMismatch = 1, kScriptError = 2;

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

// Arrivals and removals of the driver's device interfaces, per interface and role.
class InterfaceLog {
 public:
  InterfaceLog() {
    token_ = platform::devif::subscribe([this](const platform::devif::InterfaceEvent& e) { record(e); });
  }
  // The callback holds a raw `this`, so the subscription must end before the queues and the mutex
  // are destroyed. For the same reason the log can be neither copied nor assigned.
  ~InterfaceLog() { platform::devif::unsubscribe(token_); }
  InterfaceLog(const InterfaceLog&) = delete;
  InterfaceLog& operator=(const InterfaceLog&) = delete;

  // The oldest event of that interface and role not yet taken.
  std::optional<bool> take(bool status_interface, bool sink_role) {
    std::lock_guard<std::mutex> guard(lock_);
    // Looking up a pair never seen before creates an empty queue, which then reads as "no event".
    auto& q = events_[{status_interface, sink_role}];
    if (q.empty()) return std::nullopt;
    const bool arrived = q.front();
    q.pop_front();
    return arrived;
  }

 private:
  void record(const platform::devif::InterfaceEvent& e) {
    const bool status = e.interface_class == GUID_A2DP_STATUS_INTERFACE;
    // Events of other interface classes are dropped here and never reach a queue.
    if (!status && !(e.interface_class == GUID_A2DP_CONNECTION_INTERFACE)) return;
    // The node's service is in the link: Audio Source (110a) makes the PC a sink.
    std::u16string lower = e.symbolic_link;
    // Lowers ASCII letters only, which is enough for a GUID: a link with `{0000110A` is found by
    // the search below just like one with `{0000110a`.
    for (auto& ch : lower) ch = static_cast<char16_t>(ch >= u'A' && ch <= u'Z' ? ch - u'A' + u'a' : ch);
    const bool sink = lower.find(u"{0000110a") != std::u16string::npos;
    std::lock_guard<std::mutex> guard(lock_);
    events_[{status, sink}].push_back(e.arrived);
    if (status && e.arrived) ++status_arrivals_;
  }

  int token_ = 0;
  std::mutex lock_;
  // Keyed by {status interface, sink role}, so an arrival of the sink's status interface sits
  // under {true, true} and does not get in the way of the connection interface's events. In a
  // queue true is an arrival and false a removal, the oldest in front.
  std::map<std::pair<bool, bool>, std::deque<bool>> events_;
  // Only goes up: take() empties the queues without touching it, so an expect-interface line
  // cannot undo what expect-status relies on.
  uint64_t status_arrivals_ = 0;

 public:
  // StatusInterface arrivals of any device so far.
  uint64_t status_arrivals() {
    std::lock_guard<std::mutex> guard(lock_);
    return status_arrivals_;
  }
};

// Owns the world, the remote and everything a script opens on them. The cursors and queues are not
// reset between runs, so one object serves one run(). The commands passed to run() must stay in
// place until it returns, because held checks point into them.
class Runner {
 public:
  explicit Runner(const CommonOptions& options) : options_(options) {}

  int run(const std::vector<ScriptCommand>& commands) {
    // The PC connects only when a script says so: no connection at start
    // unless the script sets AutoConnect itself.
    CommonOptions world_options = options_;
    bool given = false;
    for (const auto& s : world_options.settings) given = given || s.first == "AutoConnect";
    if (!given) world_options.settings.emplace_back("AutoConnect", 0);
    traces_ = std::make_unique<RunTraces>(options_);
    const auto service = ServiceForScript(options_, commands);
    world_ = std::make_unique<sim::world::World>(WorldOptions(world_options, 0), service);
    if (!world_->ok()) {
      const int code = fail_script(0, world_->error());
      finish();
      return code;
    }
    if (service.present) service_ = std::make_unique<ServiceRun>(*world_);
    if (!options_.crash_service.empty()) {
      // This text is what gets reported when there is no service: the test below then stops at
      // `!service_` and arm_crash never runs to write a message of its own.
      std::string crash_error = "the PC has no audio service";
      if (!service_ || !service_->arm_crash(options_.crash_service, &crash_error)) {
        const int code = fail_script(0, "--crash-service: " + crash_error);
        service_.reset();
        finish();
        return code;
      }
    }
    // Subscribed before the first command runs, so that the arrivals caused by `start` are queued
    // for later expect-interface lines.
    interfaces_ = std::make_unique<InterfaceLog>();
    int result = kOk;
    bool mismatched = false;  // with --keep-going, a mismatch passed
    for (const ScriptCommand& c : commands) {
      // The order matters: carry out the command, let the work it caused settle, then look at the
      // held requests. A completion caused by this command is therefore judged before the next
      // command can change anything, and it is reported under the expect-ioctl line that was
      // waiting for it.
      result = step(c);
      // With --keep-going a mismatch is remembered and cleared, so the loop goes on. A
      // kScriptError is not cleared and still leaves the loop below.
      if (result == kMismatch && options_.faults.keep_going) mismatched = true, result = kOk;
      if (result != kOk) break;
      platform::run_until_idle();
      result = check_deferred();
      if (result == kMismatch && options_.faults.keep_going) mismatched = true, result = kOk;
      if (result != kOk) break;
    }
    // The remembered mismatch becomes the result before the check for pending requests, so a
    // request still held at the end is reported only if no line has failed.
    if (mismatched && result == kOk) result = kMismatch;
    if (result == kOk && !deferred_.empty()) {
      const ScriptCommand& c = *deferred_.front().command;
      result = mismatch(c, describe_expected(c), "still pending at the end of the script");
    }
    const int64_t ended_ns = platform::now_ns();
    // The summary has to be made before the teardown, since ServiceRun::summary() asks the world
    // for the service's state, starts and crashes.
    const std::string service_summary = service_ ? service_->summary() : "";
    service_.reset();
    // A PC that held every line but kept pool blocks failed too.
    if (!finish() && result == kOk) result = kMismatch;
    if (result == kOk) {
      std::printf("script passed: %zu lines, %d packets checked, %s of virtual time\n", commands.size(), checked_,
                  FormatTime(ended_ns).c_str());
      if (!service_summary.empty()) std::printf("%s\n", service_summary.c_str());
    }
    return result;
  }

 private:
  int fail_script(int line, const std::string& message) {
    std::fprintf(stderr, "line %d: script error: %s\n", line, message.c_str());
    return kScriptError;
  }

  int mismatch(const ScriptCommand& c, const std::string& expected, const std::string& actual) {
    std::fprintf(stderr, "line %d: %s\n  expected: %s\n  actual:   %s\n", c.line, c.text.c_str(), expected.c_str(),
                 actual.c_str());
    return kMismatch;
  }

  // Takes the run apart from the users of the world towards the world itself. The remote is
  // removed from the world first but destroyed after it, because the world was given a raw pointer
  // to it. The pool is checked last, after these resets, and the result is false if blocks are
  // left. Any of the pointers may be null, so the early exits of run() can call this as well.
  bool finish() {
    render_.reset();
    reads_.reset();
    requests_.clear();
    interfaces_.reset();
    service_.reset();
    if (world_ && remote_) world_->remove_remote(remote_.get());
    world_.reset();
    remote_.reset();
    traces_.reset();
    return PoolEmptyAtEnd("script");
  }

  // On false, *result holds the script error that the caller must return.
  bool need_remote(const ScriptCommand& c, int* result) {
    if (remote_) return true;
    *result = fail_script(c.line, "no remote declared yet");
    return false;
  }

  // Dereferences remote_ without a test. step() has made sure of a remote for every command that
  // is not global, and the global ones that want the address test remote_ themselves.
  uint64_t address() const { return remote_->identity().address; }

  int expect_packet(const ScriptCommand& c, Kind kind) {
    auto packet = remote_->take(kind);
    // Counts checks, not successes: a failing expect is included, while expect-none does not pass
    // through here and is not counted.
    ++checked_;
    if (!packet) return mismatch(c, PatternText(c.pattern), "nothing was sent");
    if (!Matches(c.pattern, *packet)) return mismatch(c, PatternText(c.pattern), Hex(*packet));
    return kOk;
  }

  // A control request from a user-mode thread, on a handle of its own.
  void issue(const ScriptCommand& c) {
    // Held by unique_ptr so that a request keeps its place in memory while the vector grows;
    // deferred_ keeps raw pointers to these objects.
    requests_.push_back(std::make_unique<sim::user::PendingRequest>(c.code, c.input, c.output_length));
  }

  // Uses the same form as describe(), so the two halves of a report can be compared by eye. Error
  // 5 with Information 0 gives "error 5 0"; success with Information 16 and no pattern gives "ok
  // 16".
  static std::string describe_expected(const ScriptCommand& c) {
    std::string text = (c.error == 0 ? std::string("ok") : "error " + std::to_string(c.error)) + " " +
                       std::to_string(c.information);
    if (!c.pattern.empty()) text += " " + PatternText(c.pattern);
    return text;
  }

  static std::string describe(const sim::user::Completion& r, size_t octets) {
    std::string text = (r.succeeded ? std::string("ok") : "error " + std::to_string(r.error)) + " " +
                       std::to_string(r.information);
    if (octets) {
      // Cut to the output's real length, as a failed or short request may return fewer octets than
      // the pattern has.
      std::vector<uint8_t> head(r.output.begin(), r.output.begin() + std::min(octets, r.output.size()));
      text += " " + Hex(head);
    }
    return text;
  }

  int check_completion(const ScriptCommand& c, const sim::user::Completion& r) {
    // An expected error of 0 asks for success. Any other value needs a failure with exactly that
    // code, so a request that succeeded does not pass.
    const bool result_ok = c.error == 0 ? r.succeeded : (!r.succeeded && r.error == c.error);
    bool octets_ok = r.information == c.information;
    if (!c.pattern.empty()) {
      // The pattern covers only the start of the output: two octets of pattern against 16 octets
      // of output compare the first two. The size test has to come first, because otherwise the
      // end iterator could run past a shorter output.
      octets_ok = octets_ok && c.pattern.size() <= r.output.size() &&
                  Matches(c.pattern, std::vector<uint8_t>(r.output.begin(), r.output.begin() + c.pattern.size()));
    }
    if (!result_ok || !octets_ok) return mismatch(c, describe_expected(c), describe(r, c.pattern.size()));
    return kOk;
  }

  // The next request not yet bound to a check, in issue order.
  sim::user::PendingRequest* next_unchecked(const ScriptCommand& c, int* result) {
    if (next_check_ >= requests_.size()) {
      *result = fail_script(c.line, "no control request left to check");
      return nullptr;
    }
    return requests_[next_check_].get();
  }

  int expect_ioctl(const ScriptCommand& c) {
    int result = kOk;
    sim::user::PendingRequest* r = next_unchecked(c, &result);
    if (r == nullptr) return result;
    // A check for pending leaves next_check_ where it is, so the same request can be checked again
    // for its result. After `ioctl`, a script can expect pending, cancel the request and then
    // expect the error it ended with, all on one request.
    if (c.pending) return r->done() ? mismatch(c, "pending", describe(r->result(), 0)) : kOk;
    // From here the request is bound to this line, even if its result comes later; the next
    // expect-ioctl looks at the request issued after it.
    ++next_check_;
    if (r->done()) return check_completion(c, r->result());
    // A held request is checked when it completes.
    deferred_.push_back({&c, r});
    return kOk;
  }

  // Works from the front only, so results are judged in the order of the expecting lines. If the
  // first request is still held and the second is done, nothing is checked until the first
  // completes.
  int check_deferred() {
    while (!deferred_.empty() && deferred_.front().request->done()) {
      const Deferred d = deferred_.front();
      // Removed before it is checked, so that a mismatch passed over by --keep-going is not
      // reported again after the next command.
      deferred_.pop_front();
      if (const int result = check_completion(*d.command, d.request->result()); result != kOk) return result;
    }
    return kOk;
  }

  // Numbers start at 1 in issue order, and 0 picks the last one issued: with three requests, 0 and
  // 3 are the same and 4 is an error. A negative index becomes a huge size_t in the comparison and
  // is refused too.
  sim::user::PendingRequest* pick(const ScriptCommand& c, int* result) {
    if (requests_.empty() || (c.index != 0 && static_cast<size_t>(c.index) > requests_.size())) {
      *result = fail_script(c.line, "no such control request");
      return nullptr;
    }
    return c.index == 0 ? requests_.back().get() : requests_[c.index - 1].get();
  }

  int expect_read(const ScriptCommand& c) {
    // Before the first `read` there is no file object, which counts as an empty list of reads.
    const auto reads = reads_ ? reads_->reads() : std::vector<sim::user::SinkStreamFile::Read>{};
    if (next_read_ >= reads.size()) return fail_script(c.line, "no SinkStream read left to check");
    const auto& r = reads[next_read_];
    // Outcome and expectation are both put into words and compared as text. A read that completed
    // with 512 octets gives "512", error 995 gives "cancelled", and any other failure gives "error
    // N", which no expectation can equal.
    const std::string actual = !r.done          ? "pending"
                               : !r.succeeded   ? (r.error == 995 ? "cancelled" : "error " + std::to_string(r.error))
                                                : std::to_string(r.information);
    const std::string expected = c.pending ? "pending" : c.cancelled ? "cancelled" : std::to_string(c.length);
    if (actual != expected) return mismatch(c, expected, actual);
    // As with control requests, a pending read stays the next one to check, so that a later line
    // can check how it ended.
    if (!c.pending) ++next_read_;
    return kOk;
  }

  // The nodes a PnP command goes to.
  std::vector<sim::world::Role> roles(const ScriptCommand& c) {
    if (c.has_role) return {c.sink_role ? sim::world::Role::kSink : sim::world::Role::kSource};
    return {sim::world::Role::kSink, sim::world::Role::kSource};
  }

  int step(const ScriptCommand& c) {
    if (options_.verbose) std::printf("%s  %d: %s\n", FormatTime(platform::now_ns()).c_str(), c.line, c.text.c_str());
    int result = kOk;
    // Commands that can run before `remote`. A command left out of this list is stopped below with
    // a script error until there is a remote, which is what lets its case use remote_ and
    // address() freely.
    const bool global = c.op == Op::kRemote || c.op == Op::kSetting || c.op == Op::kAdvance || c.op == Op::kIoctl ||
                        c.op == Op::kExpectIoctl || c.op == Op::kCancelIoctl || c.op == Op::kCloseIoctl ||
                        c.op == Op::kSleep || c.op == Op::kResume || c.op == Op::kRead || c.op == Op::kExpectRead ||
                        c.op == Op::kCloseReads || c.op == Op::kExpectStatus || IsServiceOp(c.op) ||
                        c.op == Op::kFault;
    if (!global && !need_remote(c, &result)) return result;
    switch (c.op) {
      case Op::kRemote: {
        // Later commands do not name a remote; they all mean remote_, so a second one would have
        // no way to be addressed.
        if (remote_) return fail_script(c.line, "one remote per script");
        sim::RemoteIdentity id;
        id.address = c.address;
        id.name = c.name.value_or("Scripted Remote");
        // This and the other value_or calls fill in what the `remote` line left out.
        id.class_of_device = c.cod.value_or(0x240404);
        id.lmp_features = c.features.value_or(0);
        id.offers_audio_source = c.source;
        id.offers_audio_sink = c.sink;
        id.receive_mtu = c.mtu.value_or(672);
        remote_ = std::make_unique<sim::ScriptedRemote>(id);
        world_->add_remote(remote_.get());
        traces_->faults().OnRemote(*world_, c.address);
        return kOk;
      }
      case Op::kSetting:
        platform::registry::set_setting(platform::registry::widen(c.setting), c.value);
        return kOk;
      case Op::kStart:
        // pair() gives one status per device it started, and a single failure is enough to stop.
        // It is a script error, not a mismatch, since the lines that follow need the devices.
        for (int32_t status : world_->pair(address())) {
          if (!NT_SUCCESS(status)) {
            return fail_script(c.line, "the PC's role devices did not start (status 0x" +
                                           Hex32(static_cast<uint32_t>(status)) + ")");
          }
        }
        return kOk;
      case Op::kOpen:
        remote_->open_avdtp_channel();
        return kOk;
      case Op::kAccept:
        remote_->answer_next_open(0);
        return kOk;
      case Op::kRefuse:
        remote_->answer_next_open(4);
        return kOk;
      case Op::kConnect: {
        // IOCTL_A2DP_CONNECT, held until the connection opens or fails.
        if (!world_->has_node(address(), c.sink_role ? sim::world::Role::kSink : sim::world::Role::kSource)) {
          return fail_script(c.line, "connect before start");
        }
        A2dpLinkRequest link{};
        link.Role = c.sink_role ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
        link.Address = address();
        // The request goes down as raw octets, so the structure is copied into the input buffer as
        // it lies in memory. It was zeroed at its declaration, which leaves fields not set here at
        // 0.
        std::vector<uint8_t> input(sizeof(link));
        std::memcpy(input.data(), &link, sizeof(link));
        auto request = std::make_unique<sim::user::PendingRequest>(IOCTL_A2DP_CONNECT, input, 16);
        // A connect that is answered at once was turned down. The first four octets of the answer,
        // if there are that many, are shown as the Result; otherwise the report says 0.
        if (!request->held()) {
          int32_t answer = 0;
          const auto r = request->result();
          if (r.output.size() >= 4) std::memcpy(&answer, r.output.data(), 4);
          return fail_script(c.line, "the connect was not taken on (IOCTL_A2DP_CONNECT answered Result " +
                                         std::to_string(answer) + ")");
        }
        // Kept apart from requests_, so `connect` does not take a number in cancel-ioctl or
        // close-ioctl and is not the next request for expect-ioctl. Storing it also keeps the
        // request alive after this step.
        connects_.push_back(std::move(request));
        return kOk;
      }
      case Op::kSend:
      case Op::kSendMedia: {
        const Kind kind = c.op == Op::kSend ? Kind::kSignalling : Kind::kMedia;
        if (!remote_->send_on(kind, c.bytes)) {
          return fail_script(c.line, std::string("the ") + (kind == Kind::kSignalling ? "signalling" : "media") +
                                         " channel is not open (or the packet is above the PC's MTU)");
        }
        return kOk;
      }
      case Op::kExpect:
        return expect_packet(c, Kind::kSignalling);
      case Op::kExpectMedia:
        return expect_packet(c, Kind::kMedia);
      case Op::kExpectNone:
        // Both channels must have nothing left, so a media packet that no line expected fails here
        // as well.
        for (Kind kind : {Kind::kSignalling, Kind::kMedia}) {
          if (auto packet = remote_->take(kind)) return mismatch(c, "nothing more", Hex(*packet));
        }
        return kOk;
      case Op::kExpectClosed:
        // Passes only if both channels are closed; the report names whichever is still open.
        if (remote_->is_open(Kind::kSignalling) || remote_->is_open(Kind::kMedia)) {
          return mismatch(c, "channels closed", std::string(remote_->is_open(Kind::kSignalling) ? "signalling" : "") +
                                                    (remote_->is_open(Kind::kMedia) ? " media" : "") + " open");
        }
        return kOk;
      case Op::kClose:
        remote_->close(c.media ? Kind::kMedia : Kind::kSignalling);
        return kOk;
      case Op::kExpectState: {
        if (!world_->has_node(address(), c.sink_role ? sim::world::Role::kSink : sim::world::Role::kSource)) {
          return fail_script(c.line, "no PC side started");
        }
        // IOCTL_A2DP_GET_LINK_STATE writes the state's low byte at offset 1 of the entry.
        std::vector<uint8_t> entry(16, 0);
        entry[0] = c.sink_role ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
        // Puts the address into octets 8 to 15, lowest octet first: 0x0102 gives entry[8] = 0x02,
        // entry[9] = 0x01 and zeros after that. Octet 0 holds the role.
        for (int b = 0; b < 8; ++b) entry[8 + b] = static_cast<uint8_t>(address() >> (8 * b));
        const auto r = sim::user::Control(IOCTL_A2DP_GET_LINK_STATE, entry, 16);
        // A failed request or an answer of fewer than two octets counts as state 0.
        const uint32_t state = r.succeeded && r.output.size() > 1 ? r.output[1] : 0;
        if (state != c.number) return mismatch(c, std::to_string(c.number), std::to_string(state));
        return kOk;
      }
      case Op::kExpectStatus: {
        // As user mode reads it: IOCTL_A2DP_GET_STATUS, once a StatusInterface
        // arrival has announced a post.
        if (c.number != A2DP_STATUS_INITIAL && interfaces_->status_arrivals() == 0) {
          return mismatch(c, Hex32(c.number), "no StatusInterface arrival announced a status");
        }
        const auto r = sim::user::Control(IOCTL_A2DP_GET_STATUS, {}, 16);
        // The copy below needs four octets, so a shorter answer is reported as a failure even if
        // the request succeeded.
        if (!r.succeeded || r.output.size() < 4) {
          return mismatch(c, Hex32(c.number), "IOCTL_A2DP_GET_STATUS failed with error " + std::to_string(r.error));
        }
        uint32_t status;
        std::memcpy(&status, r.output.data(), 4);
        if (status != c.number) return mismatch(c, Hex32(c.number), Hex32(status));
        return kOk;
      }
      case Op::kAdvance:
        platform::advance(c.duration_ns);
        return kOk;
      case Op::kIoctl:
        issue(c);
        return kOk;
      case Op::kExpectIoctl:
        return expect_ioctl(c);
      case Op::kCancelIoctl:
      case Op::kCloseIoctl: {
        // The request stays in requests_ after being cancelled or closed. The numbers of the
        // others do not shift, and a later expect-ioctl can still check how this one ended.
        sim::user::PendingRequest* r = pick(c, &result);
        if (r == nullptr) return result;
        if (c.op == Op::kCancelIoctl) {
          r->cancel();
        } else {
          r->close_handle();
        }
        return kOk;
      }
      case Op::kExpectInterface: {
        // The event is used up whether or not it matches, so under --keep-going the next line sees
        // the one after it.
        const auto event = interfaces_->take(c.status_interface, c.sink_role);
        const std::string expected = c.arrived ? "arrived" : "removed";
        if (!event) return mismatch(c, expected, "no event");
        if (*event != c.arrived) return mismatch(c, expected, *event ? "arrived" : "removed");
        return kOk;
      }
      case Op::kSurpriseRemove:
        // Without a role the whole remote is unpaired. With one, roles() returns a single entry,
        // which is why [0] is enough below.
        if (!c.has_role) {
          world_->unpair(address());
          return kOk;
        }
        world_->surprise_remove(address(), roles(c)[0]);
        return kOk;
      case Op::kRemove:
        for (auto role : roles(c)) {
          // A node that is not there is skipped, so a `remove` without a role works on a remote
          // that has only one of the two nodes.
          if (world_->has_node(address(), role)) world_->remove(address(), role);
        }
        return kOk;
      case Op::kStop:
        for (auto role : roles(c)) {
          if (world_->has_node(address(), role)) world_->stop(address(), role);
        }
        return kOk;
      case Op::kSleep:
        if (!world_->sleep()) return fail_script(c.line, "a device refused the sleep");
        return kOk;
      case Op::kResume:
        world_->resume();
        return kOk;
      case Op::kRead: {
        // Made by the first `read` and kept from then on, also past close-reads, so next_read_
        // counts through the reads of the whole script.
        if (!reads_) reads_ = std::make_unique<sim::user::SinkStreamFile>();
        if (const uint32_t error = reads_->open()) {
          return fail_script(c.line, "\\\\.\\CvnA2dpSn\\SinkStream not opened: error " + std::to_string(error));
        }
        reads_->read(c.count, c.length);
        return kOk;
      }
      case Op::kExpectRead:
        return expect_read(c);
      case Op::kCloseReads:
        if (reads_) reads_->close();
        return kOk;
      case Op::kService:
      case Op::kExpectService:
      case Op::kRadio:
      case Op::kExpectServiceRequest:
      case Op::kExpectHelper:
      case Op::kExpectRecords:
      case Op::kExpectServiceTrace:
      case Op::kCrashService: {
        if (!service_) return fail_script(c.line, "the PC has no audio service (--no-service)");
        const auto r = service_->step(c);
        // For code 2 the text of the script error travels in `actual`; `expected` is used only for
        // a mismatch.
        if (r.code == 2) return fail_script(c.line, r.actual);
        if (r.code == 1) return mismatch(c, r.expected, r.actual);
        return kOk;
      }
      case Op::kFault: {
        std::string error;
        // Fault commands may come before `remote`, so Apply gets a null pointer when there is no
        // address yet. The local copy exists to have something to point to during the call.
        const uint64_t a = remote_ ? address() : 0;
        if (!traces_->faults().Apply(c.fault, *world_, remote_ ? &a : nullptr, &error)) return fail_script(c.line, error);
        return kOk;
      }
      case Op::kExpectEndpoint: {
        const bool present = endpoint().has_value();
        if (present != c.yes) return mismatch(c, c.yes ? "present" : "absent", present ? "present" : "absent");
        return kOk;
      }
      case Op::kExpectJack:
        return expect_jack(c);
      case Op::kRender:
        return c.yes ? render_start(c) : render_stop(c);
      case Op::kProperty:
        return property(c);
    }
    return kOk;
  }

  PDEVICE_OBJECT source_device() const {
    return sim::world::NodeDevice(*world_, address(), sim::world::Role::kSource);
  }

  // The render endpoint of the remote's source node, as the audio engine sees it.
  std::optional<platform::audio::Endpoint> endpoint() const {
    PDEVICE_OBJECT device = source_device();
    for (const auto& e : platform::audio::endpoints()) {
      // A null device matches no endpoint, so a remote without a source node reads as having none.
      if (device && e.device == device) return e;
    }
    return std::nullopt;
  }

  // The jack of the topology filter, read as the audio engine reads it.
  int expect_jack(const ScriptCommand& c) {
    platform::audio::Endpoint e;
    // With an endpoint the jack is read through it. Without one, the link is taken from the
    // topology filter instead, so expect-jack can still read the jack when expect-endpoint would
    // find nothing.
    if (auto present = endpoint()) {
      e = *present;
    } else {
      const auto f = platform::portcls::find_filter(source_device(), u"TopologySpeaker");
      if (f == nullptr) return fail_script(c.line, "no topology filter");
      e.topology_link = platform::portcls::info(f).audio_link;
    }
    KSJACK_DESCRIPTION jack{};
    const NTSTATUS status = platform::audio::read_jack(e, &jack);
    if (!NT_SUCCESS(status)) return mismatch(c, c.yes ? "connected" : "disconnected", "status " + Hex32(status));
    if ((jack.IsConnected != 0) != c.yes) {
      return mismatch(c, c.yes ? "connected" : "disconnected", jack.IsConnected ? "connected" : "disconnected");
    }
    return kOk;
  }

  // Windows playing silence into the endpoint until `render stop`.
  int render_start(const ScriptCommand& c) {
    if (render_) return fail_script(c.line, "a render stream runs already");
    const auto e = endpoint();
    if (!e) return fail_script(c.line, "no render endpoint to play into");
    const NTSTATUS status = platform::audio::RenderStream::open(*e, {}, &render_);
    if (!NT_SUCCESS(status)) return fail_script(c.line, "the render stream did not open: 0x" + Hex32(status));
    // Fills every buffer with zeros and returns half the number of samples, one for each pair: 960
    // samples give 480.
    const NTSTATUS started = render_->start([](std::span<int16_t> pcm) {
      std::fill(pcm.begin(), pcm.end(), int16_t{0});
      return pcm.size() / 2;
    });
    if (!NT_SUCCESS(started)) return fail_script(c.line, "the audio engine did not start: 0x" + Hex32(started));
    return kOk;
  }

  int render_stop(const ScriptCommand& c) {
    if (!render_) return fail_script(c.line, "no render stream runs");
    render_->request_stop();
    // Lets virtual time run until the stream reports that it is done, for five seconds at most.
    // The stream is released afterwards in either case, so a new `render start` is possible.
    platform::run_until([&] { return render_->done(); }, platform::seconds(5));
    render_.reset();
    return kOk;
  }

  int property(const ScriptCommand& c) {
    const auto f = platform::portcls::find_filter(source_device(), c.wave_filter ? u"WaveSpeaker" : u"TopologySpeaker");
    if (f == nullptr) return fail_script(c.line, std::string("no ") + (c.wave_filter ? "wave" : "topology") + " filter");
    static const std::map<std::string, GUID> kSets = {{"jack", KSPROPSETID_Jack},
                                                      {"btaudio", KSPROPSETID_BtAudio},
                                                      {"pin", KSPROPSETID_Pin},
                                                      {"effects", KSPROPSETID_AudioEffectsDiscovery}};
    platform::portcls::PropertyReply r;
    // The reply is written through a reference to the local `r` and read right after the call. An
    // exact status, an exact count of returned octets and the leading octets of the value decide
    // the check.
    sim::world::World::on_platform(
        [&] { r = platform::portcls::property(f, kSets.at(c.property_set), c.property_id, c.verb, c.input, c.value_size); },
        "property request");
    const std::string expected = Hex32(c.status) + " " + std::to_string(c.returned) +
                                 (c.pattern.empty() ? "" : " " + PatternText(c.pattern));
    std::vector<uint8_t> head(r.value.begin(), r.value.begin() + std::min(c.pattern.size(), r.value.size()));
    const std::string actual = Hex32(static_cast<uint32_t>(r.status)) + " " + std::to_string(r.returned) +
                               (c.pattern.empty() ? "" : " " + Hex(head));
    if (static_cast<uint32_t>(r.status) != c.status || r.returned != c.returned ||
        (!c.pattern.empty() && !Matches(c.pattern, head))) {
      return mismatch(c, expected, actual);
    }
    return kOk;
  }

  // Ties a held request to the expect-ioctl line that waits for it. Both pointers are borrowed,
  // from the vector passed to run() and from requests_, so neither may be emptied while entries
  // are left in use.
  struct Deferred {
    const ScriptCommand* command;
    sim::user::PendingRequest* request;
  };

  CommonOptions options_;
  std::unique_ptr<RunTraces> traces_;
  std::unique_ptr<sim::world::World> world_;
  std::unique_ptr<InterfaceLog> interfaces_;
  std::unique_ptr<ServiceRun> service_;
  std::unique_ptr<sim::ScriptedRemote> remote_;
  std::vector<std::unique_ptr<sim::user::PendingRequest>> requests_;
  std::vector<std::unique_ptr<sim::user::PendingRequest>> connects_;
  std::unique_ptr<sim::user::SinkStreamFile> reads_;
  std::unique_ptr<platform::audio::RenderStream> render_;
  std::deque<Deferred> deferred_;
  // Index in requests_ of the first request that no expect-ioctl has been bound to.
  size_t next_check_ = 0;
  // Index of the first read whose end has not been checked; a pending check does not move it.
  size_t next_read_ = 0;
  int checked_ = 0;
};

}  // namespace

int RunScript(int argc, char** argv) {
  CommonOptions options;
  std::vector<std::string> rest;
  std::string error;
  if (!ParseCommonOptions(argc, argv, 2, &options, &rest, &error)) {
    std::fprintf(stderr, "cvnsim script: %s\n", error.c_str());
    return kScriptError;
  }
  // Help that was asked for goes to stdout with code 0. A missing or extra argument prints the
  // script help to stderr and returns 2.
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    std::printf("%s\n%s\nFault options\n%s", kScriptHelp, kFaultCommandsHelp, kFaultOptionsHelp);
    return kOk;
  }
  if (rest.size() != 1) {
    std::fputs(kScriptHelp, stderr);
    return kScriptError;
  }
  std::ifstream in(rest[0]);
  if (!in) {
    std::fprintf(stderr, "cvnsim script: cannot read %s\n", rest[0].c_str());
    return kScriptError;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<ScriptCommand> commands;
  ParseError parse{};
  // The whole script is parsed before a world is built, so a malformed last line means that no
  // command runs at all.
  if (!ParseScript(text.str(), &commands, &parse)) {
    std::fprintf(stderr, "%s:%d: %s\n", rest[0].c_str(), parse.line, parse.message.c_str());
    return kScriptError;
  }
  Runner runner(options);
  return runner.run(commands);
}

}  // namespace cvnsim
