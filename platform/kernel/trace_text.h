// The service's trace messages as tests and tools read them: a capture
// enables the service's trace provider in a trace session and keeps each
// message it asks for, decoded by the format its trace site defines.
//
// Captures alive at once (a fixture's and a test's, cvnsim's) share one
// session, enabled with every area any of them asks for and the highest
// level; each keeps only what it asked for. A tool that prints the service's
// messages uses a capture with an observer, not a session of its own (a
// second session would take the provider over).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/basetypes.h"

namespace platform::trace {

class SessionListener;

// The service's control GUID, which the captures' session enables.
constexpr GUID kServiceControlGuid = {0x75456944, 0x9B61, 0x40CA, {0xA1, 0xD3, 0xA4, 0xF5, 0xD4, 0xEB, 0x55, 0xB3}};

// Records the service's messages of the given areas up to the given level
// while alive, with the virtual time of each.
class UserModeCapture {
 public:
  struct Message {
    uint32_t area;
    uint8_t level;
    std::string function;
    std::string text;
    int64_t time_ns;
  };
  static constexpr uint8_t kVerbose = 5;

  explicit UserModeCapture(uint32_t areas = 0xFFFFFFFF, uint8_t level = kVerbose);
  ~UserModeCapture();
  UserModeCapture(const UserModeCapture&) = delete;
  UserModeCapture& operator=(const UserModeCapture&) = delete;

  std::vector<Message> messages() const;
  size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  // The time of the first message containing text at or after `from`, or -1.
  int64_t time_of(const std::string& text, int64_t from = 0) const;
  // Called with each message as it is recorded, on the thread that traced it
  // (to see the world's state at the moment of a message).
  void set_observer(std::function<void(const Message&)> observer);

  struct State;  // the capture's own

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<SessionListener> listener_;
};

}  // namespace platform::trace
