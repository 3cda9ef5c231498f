#include "platform/win32/debug.h"

#include <map>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/utf8.h"
#include "platform/win32/process.h"

namespace platform::win32::debug_output {
namespace {

struct Listeners {
  std::mutex lock;  // held while a text goes out, so texts arrive whole and in order
  std::map<int, std::function<void(const Line&)>> by_id;
  int next = 1;
};

Listeners& listeners() {
  static Listeners* l = new Listeners;
  return *l;
}

}  // namespace

int listen(std::function<void(const Line&)> listener) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  const int id = l.next++;
  l.by_id[id] = std::move(listener);
  return id;
}

void unlisten(int id) {
  Listeners& l = listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  l.by_id.erase(id);
}

struct Capture::State {
  mutable std::mutex lock;
  std::vector<Line> lines;
  std::function<void(const Line&)> observer;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  id_ = listen([s](const Line& line) {
    std::function<void(const Line&)> observer;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      s->lines.push_back(line);
      observer = s->observer;
    }
    if (observer) observer(line);
  });
}

void Capture::set_observer(std::function<void(const Line&)> observer) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->observer = std::move(observer);
}

Capture::~Capture() { unlisten(id_); }

std::vector<Line> Capture::lines() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->lines;
}

size_t Capture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  size_t n = 0;
  for (const auto& line : state_->lines) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace platform::win32::debug_output

void WINAPI OutputDebugStringW(LPCWSTR text) {
  using namespace platform::win32::debug_output;
  if (text == nullptr) return;
  Listeners& l = listeners();
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.by_id.empty()) return;
  const Line line{GetCurrentProcessId(), platform::Utf8(text), platform::now_ns()};
  for (auto& [id, listener] : l.by_id) listener(line);
}
