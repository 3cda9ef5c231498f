/*
 * Collects decoded trace messages from a session listener into a locked list that can be read,
 * searched and cleared. An optional observer sees each message after it is stored.
 */
#include "platform/kernel/trace.h"

#include <mutex>

#include "driver/core/trace_guid.h"  // the provider a capture enables
#include "platform/kernel/etw.h"
#include "platform/kernel/trace_session.h"

namespace platform::trace {

// The flags and level are set before the listener exists and then only read, so they need no lock;
// the lock guards the records and the observer.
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
    // The shared session may deliver more than this capture asked for, so it filters again. A
    // higher level number means more detail.
    if (format == nullptr || (format->flag & s->flags) == 0 || format->level > s->level) return;
    const TraceRecord record{format->flag, format->level, format->function, etw::Decode(m)};
    std::function<void(const TraceRecord&)> observer;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->records.push_back(record);
      observer = s->observer;
    }
    // Called on a copy after unlocking, so the observer may itself call records() or clear()
    // without deadlock.
    if (observer) observer(record);
  });
}

Capture::~Capture() = default;

std::vector<TraceRecord> Capture::records() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->records;
}

bool Capture::contains(const std::string& text) const { return count(text) > 0; }

// Counts matching messages, not occurrences within them.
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
