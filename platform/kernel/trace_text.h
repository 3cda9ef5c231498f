// The trace sink as user mode's models reach it (plain C++ types only): a
// user-mode component's message with its own area flag, which the sink sees
// shifted above the driver's module flags.
#pragma once

#include <cstdint>
#include <string>

namespace platform::trace {

constexpr int kUserModeFlagShift = 16;

bool user_mode_enabled(uint8_t level, uint32_t area_flag);
void emit_user_mode(uint8_t level, uint32_t area_flag, const std::string& function, const std::string& text);

}  // namespace platform::trace
