/*
 * Turns the command line of a cvnsim verb into CommonOptions, hands part of them to the simulated
 * world, and runs the trace listeners that print and count messages during a run.
 * ParseCommonOptions fills the options, with ParseTrace reducing a --trace value to driver flags,
 * service flags and one level. RunTraces reads those fields once, when it is built, so parsing has
 * to come first. Its listeners send what was asked for to stderr through PrintTrace, while two
 * shared counters follow the sink blocks. PoolEmptyAtEnd belongs last, once the world is gone.
 */
#include "tools/cvnsim/world.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "driver/core/trace.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/trace_session.h"
#include "platform/kernel/trace_text.h"
#include "tools/cvnsim/script.h"

namespace cvnsim {

namespace {

// The service's areas (its enable flags).
constexpr uint32_t kServiceTraceEntry = 0x01;     // entry, control handler, radio check, command pipe
constexpr uint32_t kServiceTraceSdp = 0x02;       // SDP records
constexpr uint32_t kServiceTraceDevices = 0x04;   // device notifications, links, driver commands, status pipe
constexpr uint32_t kServiceTracePlayback = 0x20;  // sink playback
constexpr uint32_t kServiceTraceThreads = 0x80;   // radio watch, activation and status sender threads

// The driver's modules and the service's areas --trace names.
struct TraceArea {
  const char* name;
  // Zero here or in `service` means the name selects nothing on that side: "sdp" leaves the
  // driver's flags untouched.
  uint32_t driver;
  uint32_t service;
};
constexpr uint32_t kAllAreas = 0xFFFFFFFF;
// Order matters to AreaName, which takes the first row whose bits match. The catch-all rows
// "service" and "all" must stay last, or they would hide the specific names.
constexpr TraceArea kTraceAreas[] = {
    {"a2dp", TRACE_A2DP, 0},
    {"avdtp", TRACE_AVDTP, 0},
    {"bth", TRACE_BTH, 0},
    {"core", TRACE_CORE, 0},
    {"topology", TRACE_TOPOLOGY, 0},
    {"workitem", TRACE_WORKITEM, 0},
    {"wavert", TRACE_WAVERT_STREAM | TRACE_WAVERT_MINIPORT, 0},
    {"entry", 0, kServiceTraceEntry},
    {"sdp", 0, kServiceTraceSdp},
    {"devices", 0, kServiceTraceDevices},
    {"playback", 0, kServiceTracePlayback},
    {"threads", 0, kServiceTraceThreads},
    {"service", 0, kAllAreas},
    {"all", kAllAreas, kAllAreas},
};

// Flags are cleared first, so a second --trace replaces the first instead of adding to it.
// "a2dp,sdp:verbose" gives trace_flags TRACE_A2DP, trace_service_flags 0x02 and the verbose level;
// without a colon the level is info. On failure the flags may already have changed, so the options
// are not to be used then.
bool ParseTrace(const std::string& text, CommonOptions* options, std::string* error) {
  static const std::map<std::string, UCHAR> kLevels = {
      {"error", TRACE_LEVEL_ERROR}, {"warning", TRACE_LEVEL_WARNING}, {"info", TRACE_LEVEL_INFORMATION},
      {"verbose", TRACE_LEVEL_VERBOSE}};
  const auto colon = text.find(':');
  const std::string modules = text.substr(0, colon);
  const std::string lvl = colon == std::string::npos ? "info" : text.substr(colon + 1);
  options->trace_flags = 0;
  options->trace_service_flags = 0;
  size_t start = 0;
  // The test is <= so that an empty last name is still looked up and refused: in "a2dp," start
  // becomes 5, equal to the size, and the empty name matches no row.
  while (start <= modules.size()) {
    const auto comma = modules.find(',', start);
    const std::string m = modules.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const TraceArea* area = nullptr;
    for (const TraceArea& a : kTraceAreas) area = m == a.name ? &a : area;
    if (area == nullptr) {
      *error = "unknown trace module '" + m +
               "' (driver: a2dp, avdtp, bth, core, topology, workitem, wavert; service: entry, sdp, devices, "
               "playback, threads; service for all of the service's, all for everything)";
      return false;
    }
    options->trace_flags |= area->driver;
    options->trace_service_flags |= area->service;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto l = kLevels.find(lvl);
  char* end = nullptr;
  // `end` stops at the first character that is no digit, so "4x" fails the *end test below. The
  // number counts only when the text is not one of the level names.
  const unsigned long number = std::strtoul(lvl.c_str(), &end, 10);
  if (l != kLevels.end()) {
    options->trace_level = l->second;
  } else if (!lvl.empty() && *end == 0 && number >= 1 && number <= 255) {
    options->trace_level = static_cast<UCHAR>(number);
  } else {
    *error = "unknown trace level '" + lvl + "' (error, warning, info, verbose or 1..255)";
    return false;
  }
  return true;
}

// The name --trace gives the module or area of a message's flag.
const char* AreaName(uint32_t flag, bool service) {
  for (const TraceArea& a : kTraceAreas) {
    // A match on one bit is enough: either of the two WaveRT flags gives "wavert".
    if ((service ? a.service : a.driver) & flag) return a.name;
  }
  // Reached only for a flag of zero, since the "all" row matches any set bit on both sides.
  return service ? "service" : "driver";
}

// The widths fit the 14 letters of the service's provider name and the 8 of the longest area
// names, which keeps the columns aligned.
void PrintTrace(int64_t time_ns, const char* provider, const char* area, const std::string& function,
                const std::string& text) {
  std::fprintf(stderr, "%s  %-14s %-8s %s: %s\n", FormatTime(time_ns).c_str(), provider, area, function.c_str(),
               text.c_str());
}

}  // namespace

// Microseconds are cut, not rounded: 1234567890 ns prints as 1.234567 s, with the seconds padded
// to four places.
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
    // Advances `i` past the value, so the loop does not read it as an option. The next argument is
    // taken whatever it looks like, even with leading dashes.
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
      // Splits at the first '=', so the value may itself contain one.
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
      if (!ParseTrace(options->trace, options, error)) return false;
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
      // Drops the default filter or an earlier list. "none" leaves the optional empty, which is
      // distinct from a list.
      options->radio_filters.reset();
      if (list != "none") {
        options->radio_filters.emplace();
        size_t start = 0;
        for (;;) {
          const size_t comma = list.find(',', start);
          const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          // Catches an empty list, a doubled comma and a trailing comma alike.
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
      // A fault option that was recognised but malformed also lands here, told apart only by the
      // error text. The caller must therefore pass an empty *error, or a good option would count
      // as failed.
      if (!error->empty()) return false;
    } else {
      rest->push_back(a);
    }
  }
  return true;
}

// The service, radio filter and helper library options are not carried over here; a caller has to
// apply them separately.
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
  // The callback holds its own references to the counters and copies of the flags and level, so it
  // depends on neither `this` nor `options`.
  auto dropped = dropped_;
  auto cut = cut_;
  // The drop count needs the driver core's verbose messages, printed or not.
  const UCHAR wanted = level > TRACE_LEVEL_VERBOSE ? level : TRACE_LEVEL_VERBOSE;
  driver_ = std::make_unique<platform::trace::SessionListener>(
      CvnA2dpTraceControlGuid, wanted, flags | TRACE_CORE,
      [flags, level, dropped, cut](const platform::etw::Message& m) {
        const platform::etw::MessageFormat* format = platform::etw::FindFormat(m.guid, m.number);
        if (format == nullptr) return;
        // The session listens more widely than --trace asked, so the request is applied again
        // here. With no --trace the flags are 0: nothing prints, yet the counting goes on.
        const bool shown = (format->flag & flags) != 0 && format->level <= level;
        const bool deliver = format->flag == TRACE_CORE && format->function == "SinkStreamDeliver";
        if (!shown && !deliver) return;
        const std::string text = platform::etw::Decode(m);
        if (deliver) {
          // Counting rests on the wording of the driver's messages; if either phrase changes
          // there, its counter silently stays at 0. Relaxed order is enough because no other data
          // is published through the counters.
          if (text.find("no read pending") != std::string::npos) dropped->fetch_add(1, std::memory_order_relaxed);
          if (text.find("the rest dropped") != std::string::npos) cut->fetch_add(1, std::memory_order_relaxed);
        }
        if (shown)
          PrintTrace(m.time_ns, format->provider.c_str(), AreaName(format->flag, false), format->function, text);
      });
  const uint32_t areas = options.trace_service_flags;
  // No counter depends on the service's messages, so without areas there is no capture, and the
  // level is passed on unraised.
  if (areas != 0) {
    service_ = std::make_unique<platform::trace::UserModeCapture>(areas, level);
    service_->set_observer([](const platform::trace::UserModeCapture::Message& m) {
      PrintTrace(m.time_ns, "CvnBtAudioServ", AreaName(m.area, true), m.function, m.text);
    });
  }
}

RunTraces::~RunTraces() {
  // Comes first so that both listeners still stand while the faults end; member order alone would
  // destroy faults_ after them.
  faults_->End();
  service_.reset();
  driver_.reset();
}

// Counts live blocks across the whole pool, so a world still standing would show up as a leak. It
// only reports and frees nothing; `verb` just labels the message.
bool PoolEmptyAtEnd(const char* verb) {
  const size_t left = platform::pool::live_blocks_total();
  if (left == 0) return true;
  std::fprintf(stderr, "cvnsim %s: %zu pool block(s) left at the end of the run:\n%s", verb, left,
               platform::pool::describe_live().c_str());
  return false;
}

}  // namespace cvnsim
