// Stacks of their own for the platform threads under the virtual clock. The
// driver of time runs each thread's turn on its own OS thread and switches
// stacks in user mode, so a hand-off between threads never goes through the
// kernel's scheduler.
#pragma once

#include <cstddef>

namespace platform::detail {

class Fiber {
 public:
  // A fiber whose first run() calls entry(arg); when entry returns, the
  // fiber's run ends for good (run() returns and done() holds). Null when no
  // stack could be had.
  static Fiber* create(void (*entry)(void*), void* arg);
  // Gives the stack back; only once done(), and never from the fiber itself.
  static void destroy(Fiber* fiber);

  // On the host's OS thread: runs the fiber until it suspends or ends.
  void run();
  // On the fiber: back to the host, until its next run().
  void suspend();
  bool done() const { return done_; }

 private:
  Fiber() = default;
  [[noreturn]] static void Start(Fiber* fiber);

  void* sp_ = nullptr;       // the fiber's saved stack pointer while it is not running
  void* host_sp_ = nullptr;  // the host's while the fiber runs
  char* stack_ = nullptr;    // usable stack, above the guard page
  size_t size_ = 0;
  void (*entry_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool done_ = false;
  // The exception-handling state of the C++ runtime (the caught exceptions
  // and the count of uncaught ones) belongs to the fiber, not the OS thread.
  void* eh_caught_ = nullptr;
  unsigned int eh_uncaught_ = 0;
  // Sanitizers' views of the switch.
  void* tsan_fiber_ = nullptr;
  void* tsan_host_ = nullptr;
  const void* host_stack_ = nullptr;
  size_t host_stack_size_ = 0;
};

}  // namespace platform::detail
