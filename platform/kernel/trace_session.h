// The process's own trace session for a provider, shared by every capture
// and tool of the process that listens to it (a test's capture beside its
// fixture's, cvnsim's --trace beside both). A provider is enabled by one
// session at a time, so listeners share one per control GUID: it enables the
// provider with the highest level and every flag the live listeners ask for,
// and each listener picks out what it asked for itself. Plain C++ types:
// kernel and user-mode models may both use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kernel/etw.h"

namespace platform::trace {

class SessionListener {
 public:
  using Consumer = std::function<void(const etw::Message&)>;
  // The consumer hears every message of the shared session, on the thread
  // that wrote it, until the listener is gone.
  SessionListener(const GUID& control, uint8_t level, uint32_t flags, Consumer consumer);
  ~SessionListener();  // waits for a message the consumer is hearing
  SessionListener(const SessionListener&) = delete;
  SessionListener& operator=(const SessionListener&) = delete;

  struct Entry;

 private:
  GUID control_;
  int id_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace platform::trace
