#include "platform/kernel/trace_text.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/kernel/etw.h"

namespace platform::trace {

struct UserModeCapture::State {
  uint32_t areas;
  uint8_t level;
  std::mutex lock;
  std::vector<Message> messages;
  std::function<void(const Message&)> observer;
  int consumer = 0;
};

namespace {

// The captures' session, there while one capture is.
struct Shared {
  std::mutex lock;  // captures come and go one at a time
  std::unique_ptr<platform::etw::Session> session;
  std::map<UserModeCapture::State*, std::pair<uint32_t, uint8_t>> asks;
  uint32_t areas = 0;
  uint8_t level = 0;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Enables the session with what the live captures ask together.
void Reenable(Shared& s) {
  uint32_t areas = 0;
  uint8_t level = 0;
  for (const auto& [state, ask] : s.asks) {
    areas |= ask.first;
    level = std::max(level, ask.second);
  }
  if (areas == s.areas && level == s.level) return;
  s.areas = areas;
  s.level = level;
  s.session->Enable(kServiceControlGuid, level, areas);
}

void Hear(UserModeCapture::State& s, const platform::etw::Message& m) {
  const platform::etw::MessageFormat* f = platform::etw::FindFormat(m.guid, m.number);
  if (f != nullptr && ((f->flag & s.areas) == 0 || f->level > s.level)) return;
  const UserModeCapture::Message message{f ? f->flag : 0, f ? f->level : uint8_t{0}, f ? f->function : "",
                                         platform::etw::Decode(m), m.time_ns};
  std::function<void(const UserModeCapture::Message&)> observer;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.messages.push_back(message);
    observer = s.observer;
  }
  if (observer) observer(message);
}

}  // namespace

UserModeCapture::UserModeCapture(uint32_t areas, uint8_t level) : state_(std::make_shared<State>()) {
  state_->areas = areas;
  state_->level = level;
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.session) s.session = std::make_unique<platform::etw::Session>("CvnBtAudioServ capture");
  State* state = state_.get();
  state_->consumer = s.session->AddConsumer([state](const platform::etw::Message& m) { Hear(*state, m); });
  s.asks[state] = {areas, level};
  Reenable(s);
}

UserModeCapture::~UserModeCapture() {
  Shared& s = shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // After this no message reaches the state.
  s.session->RemoveConsumer(state_->consumer);
  s.asks.erase(state_.get());
  if (s.asks.empty()) {
    s.session.reset();
    s.areas = 0;
    s.level = 0;
  } else {
    Reenable(s);
  }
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
