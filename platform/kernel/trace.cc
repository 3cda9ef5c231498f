#include "platform/kernel/trace.h"

#include <cstdarg>
#include <cstdio>

namespace platform::trace {
namespace {

struct SinkState {
  std::mutex lock;
  Sink sink;
};

SinkState& sink_state() {
  static SinkState* state = new SinkState;
  return *state;
}

}  // namespace

EnableState& enable_state() {
  static EnableState state;
  return state;
}

void set_enable(UCHAR level, ULONG flags) {
  enable_state().level.store(level, std::memory_order_relaxed);
  enable_state().flags.store(flags, std::memory_order_relaxed);
}

Sink set_sink(Sink sink) {
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> guard(s.lock);
  Sink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

Sink add_sink(Sink sink) {
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> guard(s.lock);
  Sink previous = s.sink;
  if (previous) {
    s.sink = [previous, sink = std::move(sink)](const TraceRecord& r) {
      previous(r);
      sink(r);
    };
  } else {
    s.sink = std::move(sink);
  }
  return previous;
}

void emit(UCHAR level, ULONG flag, const char* function, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  TraceRecord record{flag, level, function ? function : "", text};
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.sink) s.sink(record);
}

Capture::Capture(ULONG flags, UCHAR level)
    : previous_level_(enable_state().level.load()), previous_flags_(enable_state().flags.load()) {
  Sink previous = set_sink([this](const TraceRecord& record) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(record);
    if (previous_) previous_(record);  // a capture further out still hears it
  });
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous_ = std::move(previous);
  }
  set_enable(level, flags);
}

Capture::~Capture() {
  set_enable(previous_level_, previous_flags_);
  Sink previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = previous_;
  }
  set_sink(std::move(previous));
}

std::vector<TraceRecord> Capture::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

bool Capture::contains(const std::string& text) const { return count(text) > 0; }

size_t Capture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& r : records_) {
    if (r.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

void Capture::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  records_.clear();
}

}  // namespace platform::trace
