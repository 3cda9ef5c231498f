// A waitable flag on the platform clock for the user-mode models' own waits
// (a caller waiting for a service to connect, a Config Manager registration
// waiting for its callbacks to finish). Model-internal.
#pragma once

#include <mutex>
#include <optional>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/status.h"

namespace platform::win32::detail {

class WaitSignal {
 public:
  explicit WaitSignal(bool initial = false) {
    platform::detail::init_header(&header_, platform::detail::kNotificationEvent, initial ? 1 : 0);
  }
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;
  void set() {
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header_.SignalState = 1;
    platform::detail::wake_waiters_locked(&header_);
  }
  void reset() {
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header_.SignalState = 0;
  }
  // False on time-out.
  bool wait(std::optional<int64_t> timeout_ns) {
    DISPATCHER_HEADER* h = &header_;
    return platform::detail::wait_for_objects(&h, 1, false, timeout_ns) == STATUS_WAIT_0;
  }

 private:
  DISPATCHER_HEADER header_;
};

}  // namespace platform::win32::detail
