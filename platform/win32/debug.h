// Debug output: the text a program hands to OutputDebugStringW goes to the
// debuggers and debug-output listeners of the PC (DebugView and the like)
// as it stands; with none listening it goes nowhere. It is not event
// tracing: no session, no level, no flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

void WINAPI OutputDebugStringW(LPCWSTR text);

namespace platform::win32::debug_output {

struct Line {
  DWORD process_id;
  std::string text;  // UTF-8, as written (a closing newline included)
  int64_t time_ns;
};

// A listener hears each text on the thread that wrote it, and listens or
// unlistens nothing itself; returns an id for unlisten, after which it is
// not called again.
int listen(std::function<void(const Line&)> listener);
void unlisten(int id);

// Records the debug output of every process while alive.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Called with each text as it is recorded, on the thread that wrote it.
  void set_observer(std::function<void(const Line&)> observer);

 private:
  struct State;
  std::shared_ptr<State> state_;
  int id_;
};

}  // namespace platform::win32::debug_output
