// Processes of the virtual PC: an image from the PC's disk, the modules it
// imports (bound by the loader before the entry runs), a token, the handles
// it opened, its standard streams and its exit code. Every platform thread
// belongs to the process that created it, so a deliverable's process-wide
// variables (ProcessWide) have one copy per process, as globals do on the
// real OS.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win32/win_types.h"

// NTSTATUS values the loader ends a process with.
constexpr DWORD STATUS_DLL_NOT_FOUND = 0xC0000135;
constexpr DWORD STATUS_ORDINAL_NOT_FOUND = 0xC0000138;
constexpr DWORD STATUS_ENTRYPOINT_NOT_FOUND = 0xC0000139;

constexpr DWORD STATUS_DLL_INIT_FAILED = 0xC0000142;

// A library's entry, called with the reason.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
using DllEntryPoint = BOOL(WINAPI*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard output or error: WriteFile appends to it. The
// handle is the process's own (it is not closed by the caller).
HANDLE WINAPI GetStdHandle(DWORD which);
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size);
DWORD WINAPI GetCurrentProcessId();
[[noreturn]] void WINAPI ExitProcess(UINT exit_code);

namespace platform::win32 {

// Well-known SIDs.
inline const std::wstring kSidLocalSystem = L"S-1-5-18";
inline const std::wstring kSidAdministrators = L"S-1-5-32-544";
inline const std::wstring kSidUsers = L"S-1-5-32-545";
inline const std::wstring kSidAuthenticatedUsers = L"S-1-5-11";
inline const std::wstring kSidEveryone = L"S-1-1-0";
inline const std::wstring kSidInteractive = L"S-1-5-4";

struct Token {
  std::wstring account;              // for messages: "SYSTEM", "alice"
  std::wstring user;                 // the user's SID
  std::vector<std::wstring> groups;  // group SIDs the token holds
  DWORD session = 0;                 // 0 for services, 1 for the logged-on user

  bool has_sid(const std::wstring& sid) const;
  bool is_admin() const { return has_sid(kSidAdministrators); }

  static Token LocalSystem();
  // A logged-on user of the PC; an elevated administrator also holds Administrators.
  static Token User(const std::wstring& name = L"alice", bool administrator = false);
};

using EntryPoint = int (*)(int argc, wchar_t** argv);

struct Import {
  std::wstring module;                // e.g. L"VavOrureVo.dll"
  std::vector<WORD> ordinals;         // bound by ordinal
  std::vector<std::string> names;     // bound by name
};

// A file's fixed version (its version resource's VS_FIXEDFILEINFO).
struct FileVersion {
  WORD major = 0, minor = 0, build = 0, revision = 0;
};

struct Image {
  std::wstring path;  // full path on the PC's disk
  EntryPoint entry = nullptr;
  std::vector<Import> imports;
  bool x86 = false;  // a 32-bit program: under WOW64 on a 64-bit OS
  std::optional<FileVersion> version = std::nullopt;  // none: the file has no version resource
};

struct Module {
  std::wstring name;                        // file name, compared without regard to case
  std::wstring path;                        // where it lies; the system folder when empty
  std::optional<FileVersion> version;
  std::map<WORD, void*> ordinals;           // exports by ordinal
  std::map<std::string, void*> names;       // exports by name
  // Called on the process's main thread: DLL_PROCESS_ATTACH before the
  // program's entry (FALSE ends the process with STATUS_DLL_INIT_FAILED),
  // DLL_PROCESS_DETACH after the entry returns.
  DllEntryPoint dll_main = nullptr;
};

// The PC's disk: programs by path, libraries by file name.
void install_image(const Image& image);
void remove_image(const std::wstring& path);
bool image_exists(const std::wstring& path);
void install_module(const Module& module);
void remove_module(const std::wstring& name);
// Whether path is a program or library file on the disk, with its version.
bool module_file(const std::wstring& path, std::optional<FileVersion>* version);
// Where a library lies when its module names no path.
std::wstring default_module_path(const Module& module);

class Process;

// A module mapped in a process: the program's image or a library it imports.
struct LoadedModule {
  std::wstring name;  // file name
  std::wstring path;
  ULONG_PTR base = 0;  // its HMODULE
  DWORD size = 0;
  std::optional<FileVersion> version;
};

// What a process's threads are, for the OS's tools (a dump of the process).
struct ThreadInfo {
  DWORD id = 0;
  int64_t created_ns = 0;  // platform time
};

struct StartOptions {
  Token token = Token::LocalSystem();
  std::vector<std::wstring> arguments;  // after the program path
  // What GetCommandLineW returns; made from the path and arguments when empty.
  std::wstring command_line;
  std::wstring service_name;            // set when the service manager starts it
  // Called once, on the thread that ended last, when the process is gone.
  std::function<void(Process&)> on_exit;
};

// Starts the image at path: false with *error ERROR_FILE_NOT_FOUND when there
// is no such program. A missing import ends the process at once with the
// loader's code (the entry never runs).
std::shared_ptr<Process> start_process(const std::wstring& path, StartOptions options, DWORD* error = nullptr);

// Starts a process that runs body as its program (a tool of a test or of
// cvnsim acting as a program on the PC); it imports nothing.
std::shared_ptr<Process> start_process(const std::wstring& path, std::function<int()> body, StartOptions options);

class Process {
 public:
  DWORD id() const { return id_; }
  const std::wstring& path() const { return path_; }
  const Token& token() const { return token_; }
  const std::wstring& service_name() const { return service_name_; }
  const std::wstring& command_line() const { return command_line_; }
  bool x86() const { return x86_; }
  // STILL_ACTIVE until the process has ended.
  DWORD exit_code() const;
  // Every thread has ended and the handles are closed.
  bool ended() const;
  std::string standard_output() const;
  std::string standard_error() const;
  size_t handle_count() const;
  // The program first, then the libraries in load order.
  const std::vector<LoadedModule>& modules() const { return modules_; }
  int64_t created_ns() const { return created_ns_; }
  std::vector<ThreadInfo> threads() const;

  // The address an import binds to in this process, or null.
  void* import(const std::wstring& module, WORD ordinal) const;
  void* import(const std::wstring& module, const std::string& name) const;

  // What the process writes to STD_OUTPUT_HANDLE or STD_ERROR_HANDLE.
  void write_stream(DWORD which, const std::string& text);

  struct State;
  explicit Process(std::unique_ptr<State> state);
  ~Process();
  State& state() { return *state_; }

 private:
  friend std::shared_ptr<Process> start_process(const std::wstring&, StartOptions, DWORD*);
  friend std::shared_ptr<Process> start_process(const std::wstring&, std::function<int()>, StartOptions);
  friend std::shared_ptr<Process> Launch(const Image&, std::function<int()>, StartOptions, DWORD, DWORD*,
                                         std::map<std::wstring, Module>);
  DWORD id_ = 0;
  std::wstring path_;
  Token token_;
  std::wstring service_name_;
  std::wstring command_line_;
  bool x86_ = false;
  std::vector<LoadedModule> modules_;
  int64_t created_ns_ = 0;
  std::unique_ptr<State> state_;
};

// The process of the calling thread (a host "system" process on threads the
// platform did not start for one).
Process& current_process();
std::shared_ptr<Process> current_process_ref();

// Runs a program to its end, driving virtual time (call from the driver of time).
struct RunResult {
  DWORD exit_code = STILL_ACTIVE;
  std::string out;
  std::string err;
};
RunResult run_program(const std::wstring& path, std::vector<std::wstring> arguments, Token token,
                      int64_t limit_ns = 600'000'000'000);
// Runs body as a program of the token to its end, driving virtual time.
RunResult run_as(Token token, std::function<int()> body, int64_t limit_ns = 600'000'000'000);

// The id the next process gets.
void set_next_process_id(DWORD id);

// Processes started since the last reset that are still alive.
std::vector<std::shared_ptr<Process>> live_processes();
// Forgets the disk and the process list (a new world); no process may run.
void reset_processes();

namespace detail {

// Storage of one process-wide variable in the current process, created on
// first use from the variable's initial value.
using SlotInit = void (*)(void* storage, const void* variable);
using SlotFree = void (*)(void* storage);
void* process_slot(const void* variable, size_t size, size_t align, SlotInit init, SlotFree destroy);

// Makes the calling platform thread one of the process's threads until the
// scope ends (also when the thread is ended by its process's exit).
class ThreadScope {
 public:
  ThreadScope(std::shared_ptr<Process> process, void* exit_object);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  std::shared_ptr<Process> process_;
  std::shared_ptr<Process> previous_;
  void* exit_object_;
};

// CreateThread's bracket around starting a thread of the process, so the
// process does not end between the start and the thread's ThreadScope.
void reserve_thread(Process& process);
void cancel_thread_reservation(Process& process);
// The process ends with the code; its other threads are asked to end.
void begin_exit(Process& process, DWORD exit_code);

// Called with each process that has ended, before its on_exit: what other
// parts of the OS release for it (the SDP records it registered).
void add_exit_cleanup(void (*cleanup)(Process& process));

// Starts a platform thread of the process running fn (the Config Manager's
// and the service manager's threads in a process).
bool start_thread(std::shared_ptr<Process> process, std::function<void()> fn, const char* name);

}  // namespace detail

// A variable with one copy per process: reads and writes like the global it
// is in the real OS's build.
template <typename T>
class ProcessWide {
 public:
  ProcessWide() = default;
  template <typename U>
  explicit ProcessWide(const U& initial) : initial_(initial), has_initial_(true) {}
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  T& get() {
    return *static_cast<T*>(detail::process_slot(this, sizeof(T), alignof(T), &Init, &Free));
  }
  operator T&() { return get(); }
  T* operator&() { return &get(); }
  template <typename U>
  ProcessWide& operator=(const U& value) {
    get() = value;
    return *this;
  }

 private:
  using Plain = std::remove_cv_t<T>;
  static void Init(void* storage, const void* variable) {
    auto* self = static_cast<const ProcessWide*>(variable);
    // A variable that cannot be copied (one of atomics) starts zeroed.
    if constexpr (std::is_copy_constructible_v<Plain>) {
      if (self->has_initial_) {
        new (storage) Plain(self->initial_);
        return;
      }
    }
    new (storage) Plain{};
  }
  static void Free(void* storage) { static_cast<Plain*>(storage)->~Plain(); }

  Plain initial_{};
  bool has_initial_ = false;
};

}  // namespace platform::win32

// A deliverable's process-wide variable: a plain global on the real OS.
#define CVN_PROCESS_WIDE(type, name) ::platform::win32::ProcessWide<type> name
#define CVN_PROCESS_WIDE_INIT(type, name, initial) ::platform::win32::ProcessWide<type> name(initial)
#define CVN_PROCESS_WIDE_EXTERN(type, name) extern ::platform::win32::ProcessWide<type> name
