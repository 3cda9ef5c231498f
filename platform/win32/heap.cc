/*
 * Serves every process from the host's C heap, keeps a table of live blocks with their owners and
 * fails chosen allocations on request. HeapAlloc asks ShouldFail first, then allocates and records
 * the block; HeapFree accepts only recorded blocks. One lock guards the table and the fault
 * settings. Blocks of ended processes are freed when HeapAlloc or live_blocks next sweeps the
 * table.
 */
#include "platform/win32/heap.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <map>
#include <memory>

#include "platform/win32/process.h"

#include "platform/win32/sync.h"

namespace platform::win32::heap {
namespace {

struct Faults {
  std::mutex lock;
  unsigned countdown = 0;  // 0: none
  size_t size = 0;         // 0: none
  // Each block with the process it belongs to (none: allocated outside any);
  // an ended process's blocks go with it, also once the process is gone.
  struct Owner {
    std::weak_ptr<Process> process;
    // Needed because an empty weak pointer alone cannot tell a block allocated outside any
    // process, which Sweep keeps, from one whose process is gone.
    bool in_process = false;
  };
  std::map<void*, Owner> live;
};

Faults& faults() {
  static Faults* f = new Faults;
  return *f;
}

// The one heap of every process: a token only.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000));

bool ShouldFail(size_t bytes) {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  // Tested first, so a failure by size does not use up a step of the countdown.
  if (f.size != 0 && bytes == f.size) return true;
  // Fires once: after fail_nth(3) the count goes to 2, then 1, then 0, where that third allocation
  // fails and the countdown is off again.
  if (f.countdown != 0 && --f.countdown == 0) return true;
  return false;
}

}  // namespace

void fail_nth(unsigned n) {
  std::lock_guard<std::mutex> guard(faults().lock);
  faults().countdown = n;
}

void fail_size(size_t bytes) {
  std::lock_guard<std::mutex> guard(faults().lock);
  faults().size = bytes;
}

void clear_faults() {
  std::lock_guard<std::mutex> guard(faults().lock);
  faults().countdown = 0;
  faults().size = 0;
}

// Frees the blocks of processes that have ended; under the lock.
void Sweep(Faults& f) {
  for (auto it = f.live.begin(); it != f.live.end();) {
    auto owner = it->second.process.lock();
    if (it->second.in_process && (!owner || owner->ended())) {
      std::free(it->first);
      it = f.live.erase(it);
    } else {
      ++it;
    }
  }
}

size_t live_blocks() {
  std::lock_guard<std::mutex> guard(faults().lock);
  Sweep(faults());
  return faults().live.size();
}

}  // namespace platform::win32::heap

HANDLE WINAPI GetProcessHeap() { return platform::win32::heap::kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  namespace h = platform::win32::heap;
  // ShouldFail takes and drops the lock itself, so it must run before this function locks; the
  // mutex is not recursive.
  if (heap != h::kProcessHeap || h::ShouldFail(bytes)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A request for 0 octets takes 1, since the C functions may return null for 0.
  void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(h::faults().lock);
  h::Sweep(h::faults());
  auto owner = platform::win32::current_process_ref();
  h::faults().live[p] = {owner, owner != nullptr};
  return p;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, LPVOID memory) {
  namespace h = platform::win32::heap;
  if (memory == nullptr) return TRUE;
  {
    std::lock_guard<std::mutex> guard(h::faults().lock);
    // The entry goes before the memory does. Were it freed first, another thread could get the
    // same address and lose its new entry here.
    if (heap != h::kProcessHeap || h::faults().live.erase(memory) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::free(memory);
  return TRUE;
}
