/*
 * Keeps one shared record of the PC's operating system and a local clock offset, and answers the
 * Win32 system queries from it. Setters change the record under its lock and pass the version on
 * to the kernel model once the lock is dropped; readers copy what they need under the lock and
 * work on the copy. Local time is not stored: the platform clock gives system ticks of 100 ns, the
 * offset shifts them, and two calendar routines convert between ticks and SYSTEMTIME.
 */
#include "platform/win32/system_info.h"

#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/os_version.h"
#include "platform/win32/create_process.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace platform::win32 {

namespace {

struct State {
  std::mutex lock;
  PcSystem system;
  LONGLONG local_offset = 0;  // 100-ns units from system time to local time
};

// Built on first use and never deleted, so a call made while the program exits still finds a live
// lock.
State& state() {
  static State* s = new State;
  return *s;
}

// Pseudo handles: kernel32's module and the current process.
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x76F10000));
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr LONGLONG kTicksPerSecond = 10'000'000;
constexpr LONGLONG kTicksPerDay = 86'400 * kTicksPerSecond;

// Days from 1601-01-01 to the civil date (proleptic Gregorian).
LONGLONG DaysFrom1601(int year, int month, int day) {
  // The year is counted from March, which puts the leap day last and lets (153 * mp + 2) / 5 give
  // the days before a month. For 1601-01-01, y is 1600, era 4, yoe 0, mp 10 and doy 306, so the
  // sum is 4 * 146097 + 306 = 584694 and the result 0.
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const LONGLONG days_from_0000 = static_cast<LONGLONG>(era) * 146097 + doe;
  return days_from_0000 - 584694;  // 1601-01-01 counted the same way
}

// Inverse of ToTicks down to the millisecond; finer ticks are cut off. The ticks must not be
// negative, because / and % round toward zero.
SYSTEMTIME FromTicks(LONGLONG ticks) {
  LONGLONG days = ticks / kTicksPerDay;
  LONGLONG rest = ticks % kTicksPerDay;
  SYSTEMTIME t{};
  t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Civil date from days since 0000-03-01.
  const LONGLONG z = days + 584694;
  const LONGLONG era = z / 146097;
  const LONGLONG doe = z - era * 146097;
  // Takes the leap days out of the day count so that dividing by 365 gives the year of the era.
  // For days = 0, doe is 306, yoe 0, doy 306 and mp 10, hence d 1, m 1 and the year 0 + 1600 + 1 =
  // 1601.
  const LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const LONGLONG mp = (5 * doy + 2) / 153;
  const LONGLONG d = doy - (153 * mp + 2) / 5 + 1;
  const LONGLONG m = mp < 10 ? mp + 3 : mp - 9;
  t.wYear = static_cast<WORD>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  t.wMonth = static_cast<WORD>(m);
  t.wDay = static_cast<WORD>(d);
  t.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  rest %= 3600 * kTicksPerSecond;
  t.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
  rest %= 60 * kTicksPerSecond;
  t.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  t.wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10'000);
  return t;
}

// wDayOfWeek is not read, and no field is checked for its range.
LONGLONG ToTicks(const SYSTEMTIME& t) {
  return DaysFrom1601(t.wYear, t.wMonth, t.wDay) * kTicksPerDay +
         (static_cast<LONGLONG>(t.wHour) * 3600 + t.wMinute * 60 + t.wSecond) * kTicksPerSecond +
         static_cast<LONGLONG>(t.wMilliseconds) * 10'000;
}

LONGLONG SystemTicks() { return platform::detail::system_time_base() + platform::now_ns() / 100; }

// Case does not matter and the extension is optional: KERNEL32 and Kernel32.DLL both match, a name
// with a path does not. The given name must not be null.
bool SameModuleName(LPCWSTR given, const wchar_t* base) {
  std::wstring name(given);
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name == base || name == std::wstring(base) + L".dll";
}

}  // namespace

PcSystem PcSystem::Windows7(bool x64) {
  PcSystem s;
  s.major = 6;
  s.minor = 1;
  s.build = 7601;
  s.service_pack = 1;
  s.x64 = x64;
  return s;
}

// The member defaults already describe this system, so only the bitness is set.
PcSystem PcSystem::Windows10(bool x64) {
  PcSystem s;
  s.x64 = x64;
  return s;
}

void set_pc_system(const PcSystem& system) {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().system = system;
  }
  platform::kernel::set_os_version({system.major, system.minor, system.build});  // the kernel runs the same OS
}

PcSystem pc_system() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().system;
}

void set_local_time(const SYSTEMTIME& now) {
  // The difference is kept, not the time itself, so local time runs on with the clock. If system
  // time is 12:00 and now says 14:00, the offset is 7200 * 10,000,000 = 72,000,000,000 ticks.
  const LONGLONG offset = ToTicks(now) - SystemTicks();
  std::lock_guard<std::mutex> guard(state().lock);
  state().local_offset = offset;
}

void reset_pc_system() {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().system = PcSystem{};
    state().local_offset = 0;
  }
  const PcSystem system;
  platform::kernel::set_os_version({system.major, system.minor, system.build});
}

LONGLONG system_time_at(int64_t platform_ns) { return platform::detail::system_time_base() + platform_ns / 100; }

bool runs_under_wow64(const Process& process) { return pc_system().x64 && process.x86(); }

}  // namespace platform::win32

using platform::win32::pc_system;

// The caller's size field chooses between the two structures and must be set beforehand; with
// another size nothing is written.
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW version) {
  if (version == nullptr || (version->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                             version->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const auto s = pc_system();
  version->dwMajorVersion = s.major;
  version->dwMinorVersion = s.minor;
  version->dwBuildNumber = s.build;
  version->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The zero fill also supplies the terminator, since the copy below moves only the characters, 14
  // of them for service pack 1.
  std::wmemset(version->szCSDVersion, 0, 128);
  if (s.service_pack) {
    const std::wstring sp = L"Service Pack " + std::to_wstring(s.service_pack);
    std::wmemcpy(version->szCSDVersion, sp.c_str(), sp.size());
  }
  if (version->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(version);
    ex->wServicePackMajor = s.service_pack;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0x100;  // single user
    ex->wProductType = 1;    // workstation
    ex->wReserved = 0;
  }
  return 1;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name) {
  if (module_name != nullptr && platform::win32::SameModuleName(module_name, L"kernel32")) return platform::win32::kKernel32;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// The range test has to precede strcmp, which would otherwise read an ordinal as an address. A
// caller must cast the result back to the real signature before calling it.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
  // A name below 0x10000 is an ordinal; kernel32's are not modelled.
  if (module == platform::win32::kKernel32 && reinterpret_cast<uintptr_t>(proc_name) >= 0x10000 &&
      std::strcmp(proc_name, "IsWow64Process") == 0 && pc_system().exports_is_wow64_process) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&IsWow64Process));
  }
  SetLastError(module == platform::win32::kKernel32 ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HANDLE WINAPI GetCurrentProcess() { return platform::win32::kCurrentProcess; }

BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The pseudo handle is recognised by value and does not go through the handle lookup.
  if (process == platform::win32::kCurrentProcess) {
    *wow64 = platform::win32::runs_under_wow64(platform::win32::current_process()) ? 1 : 0;
    return 1;
  }
  auto p = platform::win32::process_of_handle(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  *wow64 = platform::win32::runs_under_wow64(*p) ? 1 : 0;
  return 1;
}

void WINAPI GetLocalTime(LPSYSTEMTIME time) {
  LONGLONG offset;
  {
    std::lock_guard<std::mutex> guard(platform::win32::state().lock);
    offset = platform::win32::state().local_offset;
  }
  *time = platform::win32::FromTicks(platform::win32::SystemTicks() + offset);
}

UINT WINAPI GetACP() { return pc_system().ansi_code_page; }
