// A value of its own for every thread: each platform thread, and each other
// thread of the host process. Platform threads under the virtual clock share
// the OS thread of the driver of time, so C++'s `thread_local` would be one
// value for all of them.
#pragma once

#include <cstddef>

namespace platform {
namespace detail {

size_t new_thread_value_key();
// The calling thread's value of `key`, made with make() at its first use and
// ended with destroy() when the thread ends.
void* thread_value(size_t key, void* (*make)(), void (*destroy)(void*));

}  // namespace detail

template <typename T>
class ThreadLocal {
 public:
  T& get() { return *static_cast<T*>(detail::thread_value(key_, &Make, &Destroy)); }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

 private:
  static void* Make() { return new T(); }
  static void Destroy(void* p) { delete static_cast<T*>(p); }

  size_t key_ = detail::new_thread_value_key();
};

}  // namespace platform
