/*
 * Keeps one process-wide OS version behind a mutex, so a reader gets a whole copy and never a mix
 * of two settings.
 */
#include "platform/kernel/os_version.h"

#include <mutex>

namespace platform::kernel {
namespace {

struct State {
  std::mutex lock;
  OsVersion version;
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void set_os_version(const OsVersion& version) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().version = version;
}

OsVersion os_version() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().version;
}

}  // namespace platform::kernel
