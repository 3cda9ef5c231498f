#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "driver/a2dp/a2dp_context.h"
#include "driver/core/a2dp_reports.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/status.h"
#include "platform/kernel/registry.h"
#include "sim/remotes/scripted_remote.h"
#include "tools/cvnsim/script.h"
#include "tools/cvnsim/verbs.h"
#include "tools/cvnsim/world.h"

namespace cvnsim {

namespace {

using Op = ScriptCommand::Op;
using Kind = sim::ScriptedRemote::Kind;

constexpr int kOk = 0, kMismatch = 1, kScriptError = 2;

class Runner {
 public:
  Runner(const CommonOptions& options) : options_(options) {}

  int run(const std::vector<ScriptCommand>& commands) {
    std::string error;
    if (!PrepareWorld(options_, radio_, &error)) return fail_script(0, error);
    int result = kOk;
    for (const ScriptCommand& c : commands) {
      result = step(c);
      if (result != kOk) break;
      platform::run_until_idle();
    }
    const int64_t ended_ns = platform::now_ns();
    // A PC that held every line but kept pool blocks failed too.
    if (!finish() && result == kOk) result = kMismatch;
    if (result == kOk) {
      std::printf("script passed: %zu lines, %d packets checked, %s of virtual time\n", commands.size(), checked_,
                  FormatTime(ended_ns).c_str());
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

  bool finish() {
    if (pc_) pc_->remove_all();
    platform::run_until_idle();
    pc_.reset();
    if (remote_) radio_.remove(remote_.get());
    radio_.close_capture();
    return FinishWorld("script");
  }

  bool need_remote(const ScriptCommand& c, int* result) {
    if (remote_) return true;
    *result = fail_script(c.line, "no remote declared yet");
    return false;
  }

  int expect_packet(const ScriptCommand& c, Kind kind) {
    auto packet = remote_->take(kind);
    ++checked_;
    if (!packet) return mismatch(c, PatternText(c.pattern), "nothing was sent");
    if (!Matches(c.pattern, *packet)) return mismatch(c, PatternText(c.pattern), Hex(*packet));
    return kOk;
  }

  int step(const ScriptCommand& c) {
    if (options_.verbose) std::printf("%s  %d: %s\n", FormatTime(platform::now_ns()).c_str(), c.line, c.text.c_str());
    int result = kOk;
    if (c.op != Op::kRemote && c.op != Op::kSetting && c.op != Op::kAdvance && !need_remote(c, &result)) {
      return result;
    }
    switch (c.op) {
      case Op::kRemote: {
        if (remote_) return fail_script(c.line, "one remote per script");
        sim::RemoteIdentity id;
        id.address = c.address;
        id.name = c.name.value_or("Scripted Remote");
        id.class_of_device = c.cod.value_or(0x240404);
        id.lmp_features = c.features.value_or(0);
        id.offers_audio_source = c.source;
        id.offers_audio_sink = c.sink;
        id.receive_mtu = c.mtu.value_or(672);
        remote_ = std::make_unique<sim::ScriptedRemote>(id);
        radio_.add(remote_.get());
        return kOk;
      }
      case Op::kSetting:
        platform::registry::set_setting(platform::registry::widen(c.setting), c.value);
        return kOk;
      case Op::kStart:
        if (!pc_) pc_ = std::make_unique<PcHarness>(radio_);
        if (!NT_SUCCESS(pc_->start(remote_->identity().address))) {
          return fail_script(c.line, "the PC's role devices did not start");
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
        if (!pc_) return fail_script(c.line, "connect before start");
        const int r = pc_->connect(remote_->identity().address, c.sink_role ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE);
        if (r != 2) return fail_script(c.line, "the connect was not queued (A2dpConnect gave " + std::to_string(r) + ")");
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
        for (Kind kind : {Kind::kSignalling, Kind::kMedia}) {
          if (auto packet = remote_->take(kind)) return mismatch(c, "nothing more", Hex(*packet));
        }
        return kOk;
      case Op::kExpectClosed:
        if (remote_->is_open(Kind::kSignalling) || remote_->is_open(Kind::kMedia)) {
          return mismatch(c, "channels closed", std::string(remote_->is_open(Kind::kSignalling) ? "signalling" : "") +
                                                    (remote_->is_open(Kind::kMedia) ? " media" : "") + " open");
        }
        return kOk;
      case Op::kClose:
        remote_->close(c.media ? Kind::kMedia : Kind::kSignalling);
        return kOk;
      case Op::kExpectState: {
        if (!pc_) return fail_script(c.line, "no PC side started");
        const ULONG state = pc_->state(remote_->identity().address, c.sink_role ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE);
        if (state != c.number) return mismatch(c, std::to_string(c.number), std::to_string(state));
        return kOk;
      }
      case Op::kExpectStatus: {
        ULONG last = A2DP_STATUS_INITIAL;
        {
          auto& log = A2dpReports();
          std::lock_guard<std::mutex> guard(log.Lock);
          for (const auto& r : log.Reports) {
            if (r.Kind == A2dpReportKind::PostStatus) last = r.Value;
          }
        }
        if (last != c.number) {
          char want[16], got[16];
          std::snprintf(want, sizeof(want), "%08X", c.number);
          std::snprintf(got, sizeof(got), "%08X", last);
          return mismatch(c, want, got);
        }
        return kOk;
      }
      case Op::kAdvance:
        platform::advance(c.duration_ns);
        return kOk;
    }
    return kOk;
  }

  CommonOptions options_;
  sim::VirtualRadio radio_;
  std::unique_ptr<sim::ScriptedRemote> remote_;
  std::unique_ptr<PcHarness> pc_;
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
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    std::fputs(kScriptHelp, stdout);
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
  if (!ParseScript(text.str(), &commands, &parse)) {
    std::fprintf(stderr, "%s:%d: %s\n", rest[0].c_str(), parse.line, parse.message.c_str());
    return kScriptError;
  }
  {
    auto& log = A2dpReports();
    std::lock_guard<std::mutex> guard(log.Lock);
    log.Reports.clear();
  }
  Runner runner(options);
  return runner.run(commands);
}

}  // namespace cvnsim
