#include "tools/cvnsim/world.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "driver/core/trace.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace_text.h"
#include "tools/cvnsim/script.h"

namespace cvnsim {

namespace {

bool ParseTrace(const std::string& text, ULONG* flags, UCHAR* level, std::string* error) {
  static const std::map<std::string, ULONG> kModules = {
      {"a2dp", TRACE_A2DP},         {"avdtp", TRACE_AVDTP},   {"bth", TRACE_BTH},
      {"core", TRACE_CORE},         {"topology", TRACE_TOPOLOGY}, {"workitem", TRACE_WORKITEM},
      {"wavert", TRACE_WAVERT_STREAM | TRACE_WAVERT_MINIPORT},
      {"service", 0xFFFFu << platform::trace::kUserModeFlagShift}, {"all", 0xFFFFFFFF},
  };
  static const std::map<std::string, UCHAR> kLevels = {
      {"error", TRACE_LEVEL_ERROR}, {"warning", TRACE_LEVEL_WARNING}, {"info", TRACE_LEVEL_INFORMATION},
      {"verbose", TRACE_LEVEL_VERBOSE}};
  const auto colon = text.find(':');
  const std::string modules = text.substr(0, colon);
  const std::string lvl = colon == std::string::npos ? "info" : text.substr(colon + 1);
  *flags = 0;
  size_t start = 0;
  while (start <= modules.size()) {
    const auto comma = modules.find(',', start);
    const std::string m = modules.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto it = kModules.find(m);
    if (it == kModules.end()) {
      *error = "unknown trace module '" + m + "' (a2dp, avdtp, bth, core, topology, workitem, wavert, service, all)";
      return false;
    }
    *flags |= it->second;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto l = kLevels.find(lvl);
  if (l != kLevels.end()) {
    *level = l->second;
  } else if (lvl.size() == 1 && lvl[0] >= '1' && lvl[0] <= '5') {
    *level = static_cast<UCHAR>(lvl[0] - '0');
  } else {
    *error = "unknown trace level '" + lvl + "' (error, warning, info, verbose or 1..5)";
    return false;
  }
  return true;
}

const char* ModuleName(ULONG flag) {
  if (flag >> platform::trace::kUserModeFlagShift) return "service";
  switch (flag) {
    case TRACE_A2DP: return "a2dp";
    case TRACE_AVDTP: return "avdtp";
    case TRACE_BTH: return "bth";
    case TRACE_CORE: return "core";
    case TRACE_TOPOLOGY: return "topology";
    case TRACE_WORKITEM: return "workitem";
    default: return "wavert";
  }
}

}  // namespace

std::string FormatTime(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%4lld.%06lld s", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000 / 1000));
  return text;
}

bool ParseCommonOptions(int argc, char** argv, int first, CommonOptions* options, std::vector<std::string>* rest,
                        std::string* error) {
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (a == "--setting") {
      std::string s;
      if (!value(&s)) return false;
      const auto eq = s.find('=');
      if (eq == std::string::npos) {
        *error = "--setting wants NAME=VALUE: " + s;
        return false;
      }
      uint32_t v = 0;
      if (!ParseSetting(s.substr(0, eq), s.substr(eq + 1), &v, error)) return false;
      options->settings.emplace_back(s.substr(0, eq), v);
    } else if (a == "--capture") {
      if (!value(&options->capture)) return false;
    } else if (a == "--trace") {
      if (!value(&options->trace)) return false;
      ULONG flags;
      UCHAR level;
      if (!ParseTrace(options->trace, &flags, &level, error)) return false;
      options->trace_flags = flags;
      options->trace_level = level;
    } else if (a == "--verbose" || a == "-v") {
      options->verbose = true;
    } else if (a == "--no-service") {
      options->service = false;
    } else if (a == "--no-helper-library") {
      options->helper_library = false;
    } else if (a == "--crash-service") {
      if (!value(&options->crash_service)) return false;
    } else if (a == "--radio-filters") {
      std::string list;
      if (!value(&list)) return false;
      options->radio_filters.reset();
      if (list != "none") {
        options->radio_filters.emplace();
        size_t start = 0;
        for (;;) {
          const size_t comma = list.find(',', start);
          const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (name.empty()) {
            *error = "--radio-filters wants none or NAME[,NAME]...: " + list;
            return false;
          }
          options->radio_filters->emplace_back(name.begin(), name.end());
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (ParseFaultOption(argc, argv, &i, &options->faults, error)) {
      if (!error->empty()) return false;
    } else {
      rest->push_back(a);
    }
  }
  return true;
}

sim::world::Options WorldOptions(const CommonOptions& options, int64_t air_delay_ns) {
  sim::world::Options o;
  o.settings = options.settings;
  o.capture = options.capture;
  o.air_delay_ns = AirDelay(options.faults, air_delay_ns);
  return o;
}

RunTraces::RunTraces(const CommonOptions& options) : faults_(std::make_unique<FaultRun>(options.faults)) {
  const ULONG flags = options.trace_flags;
  const UCHAR level = options.trace_level;
  auto dropped = dropped_;
  auto cut = cut_;
  previous_level_ = platform::trace::enable_state().level.load();
  previous_flags_ = platform::trace::enable_state().flags.load();
  // A sink set before the run (a test's capture) goes on hearing what it heard.
  previous_ = platform::trace::add_sink([flags, level, dropped, cut](const TraceRecord& r) {
    if (r.flag == TRACE_CORE && r.function == "SinkStreamDeliver") {
      if (r.text.find("no read pending") != std::string::npos) dropped->fetch_add(1, std::memory_order_relaxed);
      if (r.text.find("the rest dropped") != std::string::npos) cut->fetch_add(1, std::memory_order_relaxed);
    }
    if ((r.flag & flags) == 0 || r.level > level) return;
    std::fprintf(stderr, "%s  trace %-8s %s: %s\n", FormatTime(platform::now_ns()).c_str(), ModuleName(r.flag),
                 r.function.c_str(), r.text.c_str());
  });
  // The drop count needs the driver core's verbose messages, printed or not.
  const UCHAR wanted = level > TRACE_LEVEL_VERBOSE ? level : TRACE_LEVEL_VERBOSE;
  platform::trace::set_enable(std::max(wanted, previous_level_), flags | TRACE_CORE | previous_flags_);
}

RunTraces::~RunTraces() {
  faults_->End();
  platform::trace::set_enable(previous_level_, previous_flags_);
  platform::trace::set_sink(std::move(previous_));
}

bool PoolEmptyAtEnd(const char* verb) {
  const size_t left = platform::pool::live_blocks_total();
  if (left == 0) return true;
  std::fprintf(stderr, "cvnsim %s: %zu pool block(s) left at the end of the run:\n%s", verb, left,
               platform::pool::describe_live().c_str());
  return false;
}

}  // namespace cvnsim
