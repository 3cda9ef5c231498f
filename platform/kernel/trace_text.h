// The trace sink as user mode's models reach it (plain C++ types only): a
// user-mode component's message with its own area flag, which the sink sees
// shifted above the driver's module flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::trace {

constexpr int kUserModeFlagShift = 16;

bool user_mode_enabled(uint8_t level, uint32_t area_flag);
void emit_user_mode(uint8_t level, uint32_t area_flag, const std::string& function, const std::string& text);

// Records the messages of user-mode components while alive (every area, all
// levels), with the virtual time of each; the driver's messages are left out.
class UserModeCapture {
 public:
  struct Message {
    uint32_t area;
    uint8_t level;
    std::string function;
    std::string text;
    int64_t time_ns;
  };
  UserModeCapture();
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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::trace
