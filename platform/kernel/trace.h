// Trace emission gated by module flag and level. Messages go to a sink that
// tests and tools can set; the provider's enable state decides what is formed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ntdef.h"

constexpr UCHAR TRACE_LEVEL_NONE = 0;
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

struct TraceRecord {
  ULONG flag;
  UCHAR level;
  std::string function;
  std::string text;
};

namespace platform::trace {

struct EnableState {
  std::atomic<UCHAR> level{0};
  std::atomic<ULONG> flags{0};
};
EnableState& enable_state();

inline bool enabled(UCHAR level, ULONG flag) {
  const EnableState& e = enable_state();
  return (e.flags.load(std::memory_order_relaxed) & flag) != 0 &&
         e.level.load(std::memory_order_relaxed) >= level;
}

void set_enable(UCHAR level, ULONG flags);

using Sink = std::function<void(const TraceRecord&)>;
// Replaces the sink; returns the previous one.
Sink set_sink(Sink sink);
// Adds a sink after the one there, which goes on hearing every record;
// returns that one, for set_sink to restore.
Sink add_sink(Sink sink);

void emit(UCHAR level, ULONG flag, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Records every message while alive, with all modules at verbose level, and
// passes each on to the sink it replaced.
class Capture {
 public:
  explicit Capture(ULONG flags = 0xFFFFFFFF, UCHAR level = TRACE_LEVEL_VERBOSE);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<TraceRecord> records() const;
  // True when a message contains the text.
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<TraceRecord> records_;
  Sink previous_;
  UCHAR previous_level_;
  ULONG previous_flags_;
};

}  // namespace platform::trace
