/*
 * Passes trace messages to a single process-wide sink and lets scoped captures record them. Kernel
 * messages are formatted by emit, which leaves the enabled check to its caller; user-mode ones
 * check for themselves and carry their area shifted into the flag's high half. Sinks are called
 * with the sink lock held, so one that traces or swaps the sink would deadlock. Captures save the
 * sink and enable state they find and put them back when destroyed, so nested ones must end in
 * reverse order.
 */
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
  // Never deleted, so a message traced from a static destructor still finds a live lock and sink.
  static SinkState* state = new SinkState;
  return *state;
}

}  // namespace

EnableState& enable_state() {
  static EnableState state;
  return state;
}

void set_enable(UCHAR level, ULONG flags) {
  // Two separate relaxed stores: a thread tracing meanwhile can briefly see the new level with the
  // old flags.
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
  // Text beyond 511 characters is cut off, since vsnprintf keeps one byte for the terminator.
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
    // The new sink is already live and may be running on another thread, so previous_ is set under
    // the same lock it is read with. A message arriving before this is recorded but not passed on.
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
    // Copied out first because tracing takes the sink lock and then lock_; calling set_sink with
    // lock_ held would take them in the opposite order.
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

#include "platform/kernel/trace_text.h"

namespace platform::trace {

bool user_mode_enabled(uint8_t level, uint32_t area_flag) {
  return enabled(level, static_cast<ULONG>(area_flag) << kUserModeFlagShift);
}

void emit_user_mode(uint8_t level, uint32_t area_flag, const std::string& function, const std::string& text) {
  if (!user_mode_enabled(level, area_flag)) return;
  TraceRecord record{static_cast<ULONG>(area_flag) << kUserModeFlagShift, level, function, text};
  SinkState& s = sink_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.sink) s.sink(record);
}

}  // namespace platform::trace

#include "platform/kernel/clock.h"

namespace platform::trace {

struct UserModeCapture::State {
  std::mutex lock;
  std::vector<Message> messages;
  std::function<void(const Message&)> observer;
  Sink previous;
  UCHAR previous_level;
  ULONG previous_flags;
};

UserModeCapture::UserModeCapture() : state_(std::make_shared<State>()) {
  state_->previous_level = enable_state().level.load();
  state_->previous_flags = enable_state().flags.load();
  std::weak_ptr<State> weak = state_;
  // The sink that was there goes on hearing what it asked for.
  state_->previous = add_sink([weak](const TraceRecord& r) {
    // The weak reference makes this sink do nothing if another chain still holds it after the
    // capture is gone.
    auto s = weak.lock();
    if (!s || (r.flag >> kUserModeFlagShift) == 0) return;
    const Message m{r.flag >> kUserModeFlagShift, r.level, r.function, r.text, platform::now_ns()};
    std::function<void(const Message&)> observer;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->messages.push_back(m);
      observer = s->observer;
    }
    // Called without s->lock so the observer can read messages() or count(), but still under the
    // sink lock, so it must not trace.
    if (observer) observer(m);
  });
  // With earlier flags 0x5 the mask becomes 0xFFFF0005: all user-mode areas on, the driver's
  // unchanged.
  set_enable(0xFF, state_->previous_flags | (0xFFFFFFFFu << kUserModeFlagShift));
}

UserModeCapture::~UserModeCapture() {
  set_sink(std::move(state_->previous));
  set_enable(state_->previous_level, state_->previous_flags);
}

std::vector<UserModeCapture::Message> UserModeCapture::messages() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->messages;
}

size_t UserModeCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  size_t n = 0;
  for (auto& m : state_->messages) n += m.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void UserModeCapture::set_observer(std::function<void(const Message&)> observer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->observer = std::move(observer);
}

int64_t UserModeCapture::time_of(const std::string& text, int64_t from) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  for (auto& m : state_->messages) {
    if (m.time_ns >= from && m.text.find(text) != std::string::npos) return m.time_ns;
  }
  return -1;
}

}  // namespace platform::trace
