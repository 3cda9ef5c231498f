#include "platform/kernel/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CVN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CVN_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CVN_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CVN_FIBER_TSAN 1
#endif
#endif

#if CVN_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if CVN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace platform::detail {
namespace {

// As much as an OS thread's stack gets by default; only the pages a thread
// touches take memory.
constexpr size_t kStackSize = 8u << 20;

#if defined(__x86_64__)
extern "C" void cvn_fiber_switch(void** save_sp, void* to_sp);
extern "C" void cvn_fiber_start();

// Saves the callee-saved registers and the FPU and SSE control words on the
// current stack, stores its pointer in *save_sp, and resumes the stack at
// to_sp the same way. A new stack starts in cvn_fiber_start with the fiber in
// r12 and the routine in r13.
asm(R"(
  .text
  .p2align 4
  .globl cvn_fiber_switch
  .hidden cvn_fiber_switch
  .type cvn_fiber_switch, @function
cvn_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size cvn_fiber_switch, .-cvn_fiber_switch

  .p2align 4
  .globl cvn_fiber_start
  .hidden cvn_fiber_start
  .type cvn_fiber_start, @function
cvn_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size cvn_fiber_start, .-cvn_fiber_start
)");
#else
thread_local Fiber* t_starting = nullptr;
#endif

struct Stack {
  char* base;  // the mapping, guard page first
  size_t length;
};

class StackPool {
 public:
  bool take(Stack* out) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!free_.empty()) {
        *out = free_.back();
        free_.pop_back();
        return true;
      }
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = kStackSize + page;
    void* p =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    mprotect(p, page, PROT_NONE);  // an overflow faults instead of running into other memory
    *out = Stack{static_cast<char*>(p), length};
    return true;
  }
  void give_back(const Stack& s) {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(s);
  }

 private:
  std::mutex lock_;
  std::vector<Stack> free_;
};

StackPool& Stacks() {
  static StackPool* pool = new StackPool;  // lives until exit, as the dispatcher
  return *pool;
}

#if defined(__GLIBCXX__)
// The runtime's per-thread record of exceptions (libsupc++'s __cxa_eh_globals).
struct EhGlobals {
  void* caught;
  unsigned int uncaught;
};
EhGlobals* Eh() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }
#endif

}  // namespace

Fiber* Fiber::create(void (*entry)(void*), void* arg) {
  Stack s;
  if (!Stacks().take(&s)) return nullptr;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* f = new Fiber;
  f->stack_ = s.base + page;
  f->size_ = s.length - page;
  f->entry_ = entry;
  f->arg_ = arg;
#if CVN_FIBER_ASAN
  // What a fiber that ran on this stack before left poisoned.
  __asan_unpoison_memory_region(f->stack_, f->size_);
  // What a blocked fiber's stack holds is reachable, as an OS thread's is.
  __lsan_register_root_region(f->stack_, f->size_);
#endif
#if defined(__x86_64__)
  auto top = reinterpret_cast<uintptr_t>(f->stack_ + f->size_) & ~static_cast<uintptr_t>(15);
  auto* frame = reinterpret_cast<uint64_t*>(top) - 8;
  frame[0] = 0x1F80u | (uint64_t{0x037F} << 32);         // MXCSR and x87 control word at their defaults
  frame[1] = 0;                                          // r15
  frame[2] = 0;                                          // r14
  frame[3] = reinterpret_cast<uint64_t>(&Fiber::Start);  // r13
  frame[4] = reinterpret_cast<uint64_t>(f);              // r12
  frame[5] = 0;                                          // rbx
  frame[6] = 0;                                          // rbp
  frame[7] = reinterpret_cast<uint64_t>(&cvn_fiber_start);
  f->sp_ = frame;
#endif
#if CVN_FIBER_TSAN
  f->tsan_fiber_ = __tsan_create_fiber(0);
#endif
  return f;
}

void Fiber::destroy(Fiber* f) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#if CVN_FIBER_TSAN
  __tsan_destroy_fiber(f->tsan_fiber_);
#endif
#if CVN_FIBER_ASAN
  __lsan_unregister_root_region(f->stack_, f->size_);
#endif
#if !defined(__x86_64__)
  delete static_cast<ucontext_t*>(f->sp_);
  delete static_cast<ucontext_t*>(f->host_sp_);
#endif
  Stacks().give_back(Stack{f->stack_ - page, f->size_ + page});
  delete f;
}

void Fiber::Start(Fiber* f) {
#if CVN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->host_stack_, &f->host_stack_size_);
#endif
  f->entry_(f->arg_);
  f->done_ = true;
#if CVN_FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, f->host_stack_, f->host_stack_size_);
#endif
#if CVN_FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_host_, 0);
#endif
#if defined(__x86_64__)
  cvn_fiber_switch(&f->sp_, f->host_sp_);
#else
  setcontext(static_cast<ucontext_t*>(f->host_sp_));
#endif
  std::abort();  // a finished fiber is never run again
}

void Fiber::run() {
#if defined(__GLIBCXX__)
  EhGlobals* eh = Eh();
  const EhGlobals host = *eh;
  *eh = EhGlobals{eh_caught_, eh_uncaught_};
#endif
#if CVN_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack_, size_);
#endif
#if CVN_FIBER_TSAN
  tsan_host_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#if defined(__x86_64__)
  cvn_fiber_switch(&host_sp_, sp_);
#else
  if (!host_sp_) host_sp_ = new ucontext_t;
  if (!sp_) {
    auto* c = new ucontext_t;
    getcontext(c);
    c->uc_stack.ss_sp = stack_;
    c->uc_stack.ss_size = size_;
    c->uc_link = nullptr;
    t_starting = this;
    makecontext(c, reinterpret_cast<void (*)()>(+[] { Start(t_starting); }), 0);
    sp_ = c;
  }
  swapcontext(static_cast<ucontext_t*>(host_sp_), static_cast<ucontext_t*>(sp_));
#endif
#if CVN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#if defined(__GLIBCXX__)
  eh_caught_ = eh->caught;
  eh_uncaught_ = eh->uncaught;
  *eh = host;
#endif
}

void Fiber::suspend() {
#if CVN_FIBER_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, host_stack_, host_stack_size_);
#endif
#if CVN_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_host_, 0);
#endif
#if defined(__x86_64__)
  cvn_fiber_switch(&sp_, host_sp_);
#else
  swapcontext(static_cast<ucontext_t*>(sp_), static_cast<ucontext_t*>(host_sp_));
#endif
#if CVN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, &host_stack_, &host_stack_size_);
#endif
}

}  // namespace platform::detail
