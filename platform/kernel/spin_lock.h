// A lock for the platform's own tables, held for a few operations on them and
// never across a wait or a call out: cheaper than a mutex when, as under the
// virtual clock, one thread takes it nearly always.
#pragma once

#include <atomic>
#include <thread>

namespace platform::detail {

class SpinLock {
 public:
  void lock() {
    if (held_.exchange(true, std::memory_order_acquire)) lock_contended();
  }
  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  void lock_contended() {
    for (unsigned i = 1; !try_lock(); ++i) {
      if (i % 64 == 0) {
        std::this_thread::yield();  // the holder may have lost its core
      } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }

  std::atomic<bool> held_{false};
};

}  // namespace platform::detail
