#include "platform/kernel/trace_text.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/trace.h"

namespace platform::trace {

bool user_mode_enabled(uint8_t level, uint32_t area_flag) {
  return enabled(level, static_cast<ULONG>(area_flag) << kUserModeFlagShift);
}

void emit_user_mode(uint8_t level, uint32_t area_flag, const std::string& function, const std::string& text) {
  if (!user_mode_enabled(level, area_flag)) return;
  emit(level, static_cast<ULONG>(area_flag) << kUserModeFlagShift, function.c_str(), "%s", text.c_str());
}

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
    auto s = weak.lock();
    if (!s || (r.flag >> kUserModeFlagShift) == 0) return;
    const Message m{r.flag >> kUserModeFlagShift, r.level, r.function, r.text, platform::now_ns()};
    std::function<void(const Message&)> observer;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->messages.push_back(m);
      observer = s->observer;
    }
    if (observer) observer(m);
  });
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
