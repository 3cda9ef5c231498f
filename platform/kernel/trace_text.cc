/*
 * Keeps the service's trace messages in memory for tests and tools to search. A SessionListener
 * calls Hear on the tracing thread, which filters, decodes and appends each message, then tells
 * the observer. The query methods read the same list under the state's lock.
 */
#include "platform/kernel/trace_text.h"

#include <mutex>

#include "platform/kernel/etw.h"
#include "platform/kernel/trace_session.h"

namespace platform::trace {

// The areas and level are set before the listener exists and don't change after, so Hear reads
// them unlocked; the lock guards the messages and the observer.
struct UserModeCapture::State {
  uint32_t areas;
  uint8_t level;
  std::mutex lock;
  std::vector<Message> messages;
  std::function<void(const Message&)> observer;
};

namespace {

void Hear(UserModeCapture::State& s, const etw::Message& m) {
  const etw::MessageFormat* f = etw::FindFormat(m.guid, m.number);
  // The shared session may be enabled for more than this capture asked: with areas 0x1 and level
  // 3, a message of flag 0x2 or of level 4 is dropped here. One without a known format can't be
  // judged and is kept, with area and level 0.
  if (f != nullptr && ((f->flag & s.areas) == 0 || f->level > s.level)) return;
  const UserModeCapture::Message message{f ? f->flag : 0, f ? f->level : uint8_t{0}, f ? f->function : "",
                                         etw::Decode(m), m.time_ns};
  std::function<void(const UserModeCapture::Message&)> observer;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.messages.push_back(message);
    observer = s.observer;
  }
  // Called from a copy with the lock released, so the observer can use messages() or count() on
  // the same capture without deadlock.
  if (observer) observer(message);
}

}  // namespace

UserModeCapture::UserModeCapture(uint32_t areas, uint8_t level) : state_(std::make_shared<State>()) {
  state_->areas = areas;
  state_->level = level;
  State* s = state_.get();  // the listener is gone before the state
  listener_ =
      std::make_unique<SessionListener>(kServiceControlGuid, level, areas, [s](const etw::Message& m) { Hear(*s, m); });
}

// Defaulted here because SessionListener is only forward-declared in the header. Members are
// destroyed in reverse order, so listener_ goes first and waits for a running Hear before state_
// is freed.
UserModeCapture::~UserModeCapture() = default;

std::vector<UserModeCapture::Message> UserModeCapture::messages() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->messages;
}

size_t UserModeCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  size_t n = 0;
  // Counts messages, not occurrences: a text found twice in one message adds 1.
  for (auto& m : state_->messages) n += m.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void UserModeCapture::set_observer(std::function<void(const Message&)> observer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->observer = std::move(observer);
}

int64_t UserModeCapture::time_of(const std::string& text, int64_t from) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  // Searches in the order of recording, so the result is the first match recorded.
  for (auto& m : state_->messages) {
    if (m.time_ns >= from && m.text.find(text) != std::string::npos) return m.time_ns;
  }
  return -1;
}

}  // namespace platform::trace
