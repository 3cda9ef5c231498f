/*
 * Models the helper library: install registers a module whose exports log each call, and the two
 * global functions at the end reach those exports through the calling process's imports. The log
 * is one shared recorder, read and written under its lock.
 */
#include "sim/helper_library/vavorurevo.h"

#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/win32/process.h"
#include "service/outside_library.h"

namespace sim::vavorurevo {

namespace {

const wchar_t* const kModule = L"VavOrureVo.dll";

struct Recorder {
  std::mutex lock;
  std::vector<Call> calls;
};

// The recorder is allocated once and never freed, so a call recorded during process exit still
// finds it.
Recorder& recorder() {
  static Recorder* r = new Recorder;
  return *r;
}

void Record(int ordinal, uint64_t address) {
  std::lock_guard<std::mutex> guard(recorder().lock);
  recorder().calls.push_back({ordinal, address, platform::now_ns()});
}

void WINAPI Ordinal7(ULONGLONG address) { Record(7, address); }
void WINAPI Ordinal8(ULONGLONG address) { Record(8, address); }

using Export = void(WINAPI*)(ULONGLONG);

// The import thunk: the export the loader bound in the calling process.
void CallBound(WORD ordinal, ULONGLONG address) {
  void* target = platform::win32::current_process().import(kModule, ordinal);
  // When the lookup gives no address, the call is dropped without a record.
  if (target) reinterpret_cast<Export>(target)(address);
}

}  // namespace

void install(bool ordinal7, bool ordinal8) {
  platform::win32::Module m;
  m.name = kModule;
  // An ordinal switched off is left out of the table, as if the library lacked it.
  if (ordinal7) m.ordinals[7] = reinterpret_cast<void*>(&Ordinal7);
  if (ordinal8) m.ordinals[8] = reinterpret_cast<void*>(&Ordinal8);
  platform::win32::install_module(m);
}

void uninstall() { platform::win32::remove_module(kModule); }

std::vector<Call> calls() {
  std::lock_guard<std::mutex> guard(recorder().lock);
  return recorder().calls;
}

void clear_calls() {
  std::lock_guard<std::mutex> guard(recorder().lock);
  recorder().calls.clear();
}

}  // namespace sim::vavorurevo

// What the service's import library names the two ordinals.
void WINAPI VavOrureVoOrdinal7(ULONGLONG address) { sim::vavorurevo::CallBound(7, address); }
void WINAPI VavOrureVoOrdinal8(ULONGLONG address) { sim::vavorurevo::CallBound(8, address); }
