// The driver's trace messages as tests read them: Capture listens to the
// process's own trace session for the driver's provider and decodes each
// message by its site's format.
#pragma once

#include <functional>
#include <memory>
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

class SessionListener;

// Records the driver's messages of the modules and up to the level asked
// while alive. Captures alive at once share one session, enabled with what
// they ask together; each keeps what it asked for.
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
  // Called with each record as it is recorded, on the thread that traced it.
  void set_observer(std::function<void(const TraceRecord&)> observer);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<SessionListener> listener_;
};

}  // namespace platform::trace
