#include "platform/kernel/trace.h"

#include <cstdarg>
#include <cstdio>

#include "driver/core/trace_guid.h"  // the provider a capture enables
#include "platform/kernel/etw.h"
#include "platform/kernel/trace_session.h"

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

struct Capture::State {
  ULONG flags;
  UCHAR level;
  mutable std::mutex lock;
  std::vector<TraceRecord> records;
  std::function<void(const TraceRecord&)> observer;
};

Capture::Capture(ULONG flags, UCHAR level) : state_(std::make_shared<State>()) {
  state_->flags = flags;
  state_->level = level;
  State* s = state_.get();  // the listener is gone before the state
  listener_ = std::make_unique<SessionListener>(CvnA2dpTraceControlGuid, level, flags, [s](const etw::Message& m) {
    const etw::MessageFormat* format = etw::FindFormat(m.guid, m.number);
    if (format == nullptr || (format->flag & s->flags) == 0 || format->level > s->level) return;
    const TraceRecord record{format->flag, format->level, format->function, etw::Decode(m)};
    std::function<void(const TraceRecord&)> observer;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->records.push_back(record);
      observer = s->observer;
    }
    if (observer) observer(record);
  });
}

Capture::~Capture() = default;

std::vector<TraceRecord> Capture::records() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->records;
}

bool Capture::contains(const std::string& text) const { return count(text) > 0; }

size_t Capture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  size_t n = 0;
  for (const auto& r : state_->records) {
    if (r.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

void Capture::clear() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->records.clear();
}

void Capture::set_observer(std::function<void(const TraceRecord&)> observer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->observer = std::move(observer);
}

}  // namespace platform::trace
