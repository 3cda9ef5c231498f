#include "platform/win32/exceptions.h"

#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <set>

#include "platform/kernel/dispatcher.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/symbols.h"

namespace platform::win32 {

namespace {

// Segment selectors of a 64-bit user-mode thread, as the OS sets them.
constexpr WORD kUserCodeSelector = 0x33;
constexpr WORD kUserStackSelector = 0x2B;
// Interrupts enabled: the flags of any user-mode thread.
constexpr DWORD kUserFlags = 0x202;
// An execute fault: the first parameter of an access violation.
constexpr ULONG_PTR kExecuteFault = 8;

std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

struct Armed {
  CrashPoint point;
  std::set<const void*> functions;  // host code of the named function
};

struct Points {
  std::mutex lock;
  std::vector<Armed> armed;
  std::atomic<size_t> count{0};
  std::vector<CrashReport> reports;
};

Points& points() {
  static Points* p = new Points;
  return *p;
}

// Set by one thread, read by the one that faults: under the points' lock.
ProcessWide<LPTOP_LEVEL_EXCEPTION_FILTER> TopLevelFilter;
ProcessWide<UINT> ErrorMode;

template <typename T>
T Exchange(ProcessWide<T>& variable, T value) {
  T& current = variable.get();
  std::lock_guard<std::mutex> guard(points().lock);
  const T previous = current;
  current = value;
  return previous;
}

template <typename T>
T Read(ProcessWide<T>& variable) {
  T& current = variable.get();
  std::lock_guard<std::mutex> guard(points().lock);
  return current;
}

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The function's address in its module: a fixed place for its name, as a
// linker would lay it out once.
ULONG_PTR AddressIn(const LoadedModule& module, const std::string& function) {
  uint32_t h = 2166136261u;
  for (unsigned char c : function) h = (h ^ c) * 16777619u;
  constexpr DWORD kHeaders = 0x1000;  // the image's headers come first
  const DWORD span = module.size > 2 * kHeaders ? module.size - 2 * kHeaders : 0x10;
  return module.base + kHeaders + ((h % span) & ~DWORD{0xF});
}

[[noreturn]] void Raise(Process& process, const LoadedModule& module, const std::string& function) {
  const ULONG_PTR address = AddressIn(module, function);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<PVOID>(address);
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = kExecuteFault;
  record.ExceptionInformation[1] = address;
  // What the OS knows of the thread at the fault: where it ran and its
  // selectors and flags; the model has no other registers to show.
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  context.SegCs = kUserCodeSelector;
  context.SegSs = kUserStackSelector;
  context.EFlags = kUserFlags;
  context.Rip = address;
  EXCEPTION_POINTERS pointers{&record, &context};

  CrashReport report;
  report.process_id = process.id();
  report.thread_id = GetCurrentThreadId();
  report.program = FileNameOf(process.path());
  report.module = module.name;
  report.function = function;
  report.code = record.ExceptionCode;
  report.address = address;
  const LPTOP_LEVEL_EXCEPTION_FILTER filter = Read(TopLevelFilter);
  if (filter) {
    report.filter_ran = true;
    report.filter_result = filter(&pointers);
  }
  report.error_mode = Read(ErrorMode);
  {
    std::lock_guard<std::mutex> guard(points().lock);
    points().reports.push_back(report);
  }
  // Every answer ends the process here: a fault at a function's entry that
  // continued would fault again.
  detail::begin_exit(process, record.ExceptionCode);
  throw platform::detail::ThreadExit{};
}

}  // namespace

bool arm_crash_point(const CrashPoint& point, std::string* error) {
  Armed a{point, {}};
  for (const void* f : detail::host_functions_named(point.function)) a.functions.insert(f);
  if (a.functions.empty()) {
    if (error) *error = "no function " + point.function + " in the program's code";
    return false;
  }
  a.point.program = Fold(point.program);
  a.point.module = Fold(point.module.empty() ? point.program : point.module);
  std::lock_guard<std::mutex> guard(points().lock);
  points().armed.push_back(std::move(a));
  points().count.store(points().armed.size());
  return true;
}

void disarm_crash_points() {
  std::lock_guard<std::mutex> guard(points().lock);
  points().armed.clear();
  points().count.store(0);
}

std::vector<CrashReport> crash_reports() {
  std::lock_guard<std::mutex> guard(points().lock);
  return points().reports;
}

void clear_crash_reports() {
  std::lock_guard<std::mutex> guard(points().lock);
  points().reports.clear();
}

namespace detail {

void enter_code(const void* function) {
  if (points().count.load(std::memory_order_relaxed) == 0) return;
  auto process = current_process_ref();
  if (!process) return;
  const std::wstring program = Fold(FileNameOf(process->path()));
  std::optional<LoadedModule> module;
  std::string name;
  {
    std::lock_guard<std::mutex> guard(points().lock);
    auto& armed = points().armed;
    for (auto it = armed.begin(); it != armed.end(); ++it) {
      if (it->point.program != program || !it->functions.count(function)) continue;
      for (const LoadedModule& m : process->modules()) {
        if (Fold(m.name) == it->point.module) module = m;
      }
      if (!module) continue;
      name = it->point.function;
      armed.erase(it);
      points().count.store(armed.size());
      break;
    }
  }
  if (module) Raise(*process, *module, name);
}

}  // namespace detail

}  // namespace platform::win32

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return platform::win32::Exchange(platform::win32::TopLevelFilter, filter);
}

UINT WINAPI SetErrorMode(UINT mode) {
  return platform::win32::Exchange(platform::win32::ErrorMode, mode);
}
