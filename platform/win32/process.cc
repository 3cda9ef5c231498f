/*
 * Models processes inside one real program: a table of installed images and libraries, and Process
 * objects whose threads are platform threads tagged with the process they run for. start_process
 * binds the image's imports and hands over to Launch, which starts the main thread; a ThreadScope
 * makes the process current there for current_process to find. BeginExit records the code and asks
 * the other threads to end, and the last ThreadScope to go runs Finish. Where both locks are
 * needed, the table's is taken before the process's.
 */
#include "platform/win32/process.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/create_process.h"
#include "platform/win32/exceptions.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace platform::win32 {

namespace {

std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

struct Disk {
  std::mutex lock;
  std::map<std::wstring, Image> images;    // by folded path
  std::map<std::wstring, Module> modules;  // by folded file name
  std::vector<std::weak_ptr<Process>> processes;
  std::atomic<DWORD> next_id{1000};
};

Disk& disk() {
  static Disk* d = new Disk;
  return *d;
}

platform::ThreadLocal<std::shared_ptr<Process>> tls_current;

struct Slot {
  void* storage;
  detail::SlotFree destroy;
};

// The exit object of a thread started by detail::start_thread.
struct ThreadExitObject {
  DISPATCHER_HEADER header;
};

}  // namespace

namespace {
std::atomic<uint64_t> next_state_serial{1};
}  // namespace

struct Process::State {
  const uint64_t serial = next_state_serial.fetch_add(1);  // never the same for two processes
  mutable std::mutex lock;
  std::vector<void*> threads;  // exit objects of the threads that run
  std::map<void*, ThreadInfo> thread_info;  // by exit object
  // Counted so that a process whose listed threads have all gone is not finished while another is
  // still on its way.
  int starting = 0;            // threads started but not yet running
  // exiting comes first and fixes exit_code; ended follows in Finish, when the threads are gone
  // and the handles closed. Threads may still run between the two.
  bool exiting = false;
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  std::string out;
  std::string err;
  std::map<const void*, Slot> slots;
  std::map<std::wstring, Module> bound;  // imported modules by folded name
  std::function<void(Process&)> on_exit;
  std::vector<std::wstring> argv;

  ~State() {
    for (auto& [variable, slot] : slots) {
      // The alignment given to delete must match the one process_slot gave to new.
      slot.destroy(slot.storage);
      ::operator delete(slot.storage, std::align_val_t(alignof(std::max_align_t)));
    }
  }
};

namespace {

Process& HostProcess() {
  static Process* host = [] {
    auto* p = new Process(std::make_unique<Process::State>());
    return p;
  }();
  return *host;
}

// The process's address serves as the key of its handles; Finish and handle_count pass the same
// pointer to the kernel.
void* HandleOwner() {
  Process* p = tls_current->get();
  return p;  // null for the host: the kernel's handles and the driver of time's
}

void InstallOwnerHook() {
  static std::once_flag once;
  std::call_once(once, [] { platform::set_handle_owner_hook(&HandleOwner); });
}

struct Cleanups {
  std::mutex lock;
  std::vector<void (*)(Process&)> list;
};

Cleanups& cleanups() {
  static Cleanups* c = new Cleanups;
  return *c;
}

// With the process's last thread gone: close its handles, then tell.
void Finish(Process& p) {
  std::function<void(Process&)> on_exit;
  platform::close_handles_of(&p);
  std::vector<void (*)(Process&)> list;
  {
    std::lock_guard<std::mutex> guard(cleanups().lock);
    list = cleanups().list;
  }
  for (auto cleanup : list) cleanup(p);
  {
    std::lock_guard<std::mutex> guard(p.state().lock);
    // Set only after the handles are closed and the cleanups have run, so whoever sees ended()
    // true finds both done. on_exit is moved out and called after the lock is released, since it
    // may ask for exit_code(), which takes the same lock.
    p.state().ended = true;
    on_exit = std::move(p.state().on_exit);
  }
  if (on_exit) on_exit(p);
}

// Marks the process as ending with code and asks its other threads to end.
void BeginExit(Process& p, DWORD code, void* caller) {
  std::vector<void*> others;
  {
    std::lock_guard<std::mutex> guard(p.state().lock);
    // The first exit code wins: if one thread calls ExitProcess(3) and the main function then
    // returns 0, the code stays 3.
    if (p.state().exiting) return;
    p.state().exiting = true;
    p.state().exit_code = code;
    for (void* t : p.state().threads) {
      if (t != caller) others.push_back(t);
    }
  }
  for (void* t : others) platform::detail::request_thread_exit(static_cast<DISPATCHER_HEADER*>(t));
}

}  // namespace

bool Token::has_sid(const std::wstring& sid) const {
  return user == sid || std::find(groups.begin(), groups.end(), sid) != groups.end();
}

Token Token::LocalSystem() {
  return Token{L"SYSTEM", kSidLocalSystem, {kSidAdministrators, kSidEveryone, kSidAuthenticatedUsers}, 0};
}

Token Token::User(const std::wstring& name, bool administrator) {
  // One SID per name: the machine's domain part and a relative ID from the name.
  DWORD rid = 1000;
  // Unsigned arithmetic wraps for long names, and the same name gives the same SID in each run.
  // The name "a" gives 1000 * 31 + 97 = 31097, so the SID ends in 32097; that last part lies
  // between 1000 and 100999.
  for (wchar_t c : name) rid = rid * 31 + static_cast<DWORD>(c);
  Token t{name, L"S-1-5-21-3623811015-3361044348-30300820-" + std::to_wstring(1000 + rid % 100000),
          {kSidUsers, kSidEveryone, kSidAuthenticatedUsers, kSidInteractive}, 1};
  if (administrator) t.groups.push_back(kSidAdministrators);
  return t;
}

void install_image(const Image& image) {
  std::lock_guard<std::mutex> guard(disk().lock);
  // Replaces an earlier image of the same path in any letter case. Processes already started keep
  // the copy they took.
  disk().images[Fold(image.path)] = image;
}

void remove_image(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(disk().lock);
  disk().images.erase(Fold(path));
}

bool image_exists(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(disk().lock);
  return disk().images.count(Fold(path)) != 0;
}

void install_module(const Module& module) {
  std::lock_guard<std::mutex> guard(disk().lock);
  disk().modules[Fold(module.name)] = module;
}

void remove_module(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(disk().lock);
  disk().modules.erase(Fold(name));
}

std::wstring default_module_path(const Module& module) {
  return module.path.empty() ? L"C:\\Windows\\System32\\" + module.name : module.path;
}

// True means that the file exists; its version may still be empty, and callers must tell the two
// apart. Libraries are keyed by file name and not by path, so they need a scan that works out each
// one's full path.
bool module_file(const std::wstring& path, std::optional<FileVersion>* version) {
  const std::wstring folded = Fold(path);
  std::lock_guard<std::mutex> guard(disk().lock);
  if (auto it = disk().images.find(folded); it != disk().images.end()) {
    *version = it->second.version;
    return true;
  }
  for (const auto& [name, module] : disk().modules) {
    if (Fold(default_module_path(module)) == folded) {
      *version = module.version;
      return true;
    }
  }
  return false;
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;

DWORD Process::exit_code() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->ended ? state_->exit_code : STILL_ACTIVE;
}

bool Process::ended() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->ended;
}

std::string Process::standard_output() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->out;
}

std::string Process::standard_error() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->err;
}

std::vector<ThreadInfo> Process::threads() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::vector<ThreadInfo> list;
  for (void* t : state_->threads) {
    auto it = state_->thread_info.find(t);
    if (it != state_->thread_info.end()) list.push_back(it->second);
  }
  return list;
}

size_t Process::handle_count() const { return platform::handle_count_of(const_cast<Process*>(this)); }

void Process::write_stream(DWORD which, const std::string& text) {
  std::lock_guard<std::mutex> guard(state_->lock);
  (which == STD_ERROR_HANDLE ? state_->err : state_->out) += text;
}

// Looks only in the copies bound at start, so a library installed or removed later changes nothing
// for this process.
void* Process::import(const std::wstring& module, WORD ordinal) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto m = state_->bound.find(Fold(module));
  if (m == state_->bound.end()) return nullptr;
  auto e = m->second.ordinals.find(ordinal);
  return e == m->second.ordinals.end() ? nullptr : e->second;
}

void* Process::import(const std::wstring& module, const std::string& name) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto m = state_->bound.find(Fold(module));
  if (m == state_->bound.end()) return nullptr;
  auto e = m->second.names.find(name);
  return e == m->second.names.end() ? nullptr : e->second;
}

// The reference stays good while the calling thread's scope holds the process. Code that keeps it
// longer needs current_process_ref, which is null on host threads.
Process& current_process() {
  const std::shared_ptr<Process>& current = *tls_current;
  return current ? *current : HostProcess();
}

std::shared_ptr<Process> current_process_ref() { return *tls_current; }

namespace detail {

namespace {

// The slots a thread used last, of the process it used them in: a slot
// stays where it is until its process is gone.
struct SlotCache {
  // Compared instead of the process's address, which a later process may be given again once the
  // first is freed. Zero matches no process, as serials start at 1.
  uint64_t serial = 0;
  struct {
    const void* variable;
    void* storage;
  } entries[8] = {};
  unsigned next = 0;
};
platform::ThreadLocal<SlotCache> slot_cache;

}  // namespace

// Gives the current process's own copy of a variable, made on first use. A hit in the thread's
// cache needs no lock; a miss goes to the slots map, where two racing threads get the same storage
// because lookup and creation happen under one lock.
void* process_slot(const void* variable, size_t size, size_t, SlotInit init, SlotFree destroy) {
  Process& p = current_process();
  SlotCache& cache = *slot_cache;
  if (cache.serial == p.state().serial) {
    for (const auto& e : cache.entries) {
      if (e.variable == variable) return e.storage;
    }
  } else {
    cache = SlotCache{};
    cache.serial = p.state().serial;
  }
  void* storage;
  {
    std::lock_guard<std::mutex> guard(p.state().lock);
    auto it = p.state().slots.find(variable);
    if (it != p.state().slots.end()) {
      storage = it->second.storage;
    } else {
      storage = ::operator new(size, std::align_val_t(alignof(std::max_align_t)));
      // Runs with the process's lock held. That lock is not recursive, so init must not ask for
      // another slot or call anything else that takes it.
      init(storage, variable);
      p.state().slots[variable] = Slot{storage, destroy};
    }
  }
  // Entries are filled in turn, so the ninth miss overwrites the first entry. A variable pushed
  // out is found again in the slots map.
  cache.entries[cache.next++ % std::size(cache.entries)] = {variable, storage};
  return storage;
}

ThreadScope::ThreadScope(std::shared_ptr<Process> process, void* exit_object)
    : process_(std::move(process)), previous_(*tls_current), exit_object_(exit_object) {
  *tls_current = process_;
  if (!process_) return;
  bool exiting;
  {
    std::lock_guard<std::mutex> guard(process_->state().lock);
    // The reservation turns into a listed thread under one lock, so nobody can see both counts at
    // zero in between and finish the process early. Whoever makes a scope for a process must have
    // called reserve_thread first.
    --process_->state().starting;
    process_->state().threads.push_back(exit_object_);
    process_->state().thread_info[exit_object_] = ThreadInfo{GetCurrentThreadId(), platform::now_ns()};
    // BeginExit takes the same lock to set exiting and to collect the threads, so a new thread is
    // either in its list or sees the flag here.
    exiting = process_->state().exiting;
  }
  // A thread that starts while its process ends ends at its first wait.
  if (exiting) platform::detail::request_thread_exit(static_cast<DISPATCHER_HEADER*>(exit_object_));
}

ThreadScope::~ThreadScope() {
  *tls_current = previous_;
  if (!process_) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(process_->state().lock);
    auto& t = process_->state().threads;
    t.erase(std::remove(t.begin(), t.end(), exit_object_), t.end());
    process_->state().thread_info.erase(exit_object_);
    // A thread that ends while the process is not exiting finishes nothing. Once it is, the last
    // one out does, provided no other is reserved and Finish has not run.
    last = t.empty() && process_->state().starting == 0 && process_->state().exiting && !process_->state().ended;
  }
  // Runs on the ending thread with the earlier process current again, so cleanups must use their
  // argument, not current_process(). process_ keeps the object alive meanwhile.
  if (last) Finish(*process_);
}

void begin_exit(Process& process, DWORD exit_code) {
  BeginExit(process, exit_code, platform::detail::current_thread_object());
}

void add_exit_cleanup(void (*cleanup)(Process& process)) {
  std::lock_guard<std::mutex> guard(cleanups().lock);
  cleanups().list.push_back(cleanup);
}

void reserve_thread(Process& process) {
  std::lock_guard<std::mutex> guard(process.state().lock);
  ++process.state().starting;
}

void cancel_thread_reservation(Process& process) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(process.state().lock);
    --process.state().starting;
    last = process.state().threads.empty() && process.state().starting == 0 && process.state().exiting &&
           !process.state().ended;
  }
  // The failed start may have been the last thing an exiting process waited for, so this path must
  // finish it too.
  if (last) Finish(process);
}

bool start_thread(std::shared_ptr<Process> process, std::function<void()> fn, const char* name) {
  struct Start {
    std::shared_ptr<Process> process;
    std::function<void()> fn;
    ThreadExitObject exit;
  };
  // Holds all the thread needs, its exit object included, in one block. The platform is given a
  // function to free it with; after a failed start it is freed here instead. process is copied,
  // not moved, because the lines below still use it.
  auto* start = new Start{process, std::move(fn), {}};
  platform::detail::init_header(&start->exit.header, platform::detail::kNotificationEvent, 0);
  // Must come before the platform thread exists, since that thread may reach ThreadScope, which
  // uses up the reservation, before start_platform_thread returns.
  if (process) reserve_thread(*process);
  platform::detail::ThreadStart s{
      [](void* c) {
        auto* st = static_cast<Start*>(c);
        ThreadScope scope(st->process, &st->exit.header);
        st->fn();
      },
      start, &start->exit.header, [](void* c) { delete static_cast<Start*>(c); }, start, name};
  if (!platform::detail::start_platform_thread(s)) {
    if (process) cancel_thread_reservation(*process);
    delete start;
    return false;
  }
  return true;
}

}  // namespace detail

namespace {

// Where the loader maps modules: the program at its preferred base, the
// libraries one after the other above it.
constexpr ULONG_PTR kProgramBase64 = 0x140000000;
constexpr ULONG_PTR kProgramBase32 = 0x00400000;
constexpr ULONG_PTR kLibraryBase64 = 0x180000000;
constexpr ULONG_PTR kLibraryBase32 = 0x10000000;
constexpr DWORD kModuleSize = 0x100000;

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A 64-bit program with two bound imports gets 0x140000000, 0x180000000 and 0x180100000. The
// program must stay first: GetModuleHandleExW with a null name returns entry 0.
std::vector<LoadedModule> Layout(const Image& image, const std::map<std::wstring, Module>& bound) {
  std::vector<LoadedModule> list;
  list.push_back({FileNameOf(image.path), image.path, image.x86 ? kProgramBase32 : kProgramBase64, kModuleSize,
                  image.version});
  ULONG_PTR next = image.x86 ? kLibraryBase32 : kLibraryBase64;
  for (const Import& i : image.imports) {
    auto m = bound.find(Fold(i.module));
    if (m == bound.end()) continue;
    const Module& module = m->second;
    list.push_back({module.name, default_module_path(module), next, kModuleSize, module.version});
    next += kModuleSize;
  }
  return list;
}

}  // namespace

// Creates the process and runs its main thread: the loader's error, or body.
std::shared_ptr<Process> Launch(const Image& image, std::function<int()> body, StartOptions options,
                                DWORD load_error, DWORD* error, std::map<std::wstring, Module> bound) {
  auto p = std::make_shared<Process>(std::make_unique<Process::State>());
  p->state().bound = std::move(bound);
  // Ids go up in steps of four: 1000, 1004, 1008, unless set_next_process_id chose another start.
  p->id_ = disk().next_id.fetch_add(4);
  p->path_ = image.path;
  p->token_ = options.token;
  p->service_name_ = options.service_name;
  p->x86_ = image.x86;
  p->modules_ = Layout(image, p->state().bound);
  p->created_ns_ = platform::now_ns();
  p->command_line_ = options.command_line.empty() ? compose_command_line(image.path, options.arguments)
                                                  : options.command_line;
  p->state().on_exit = std::move(options.on_exit);
  p->state().argv.push_back(image.path);
  for (auto& a : options.arguments) p->state().argv.push_back(a);
  {
    std::lock_guard<std::mutex> guard(disk().lock);
    std::erase_if(disk().processes, [](const std::weak_ptr<Process>& w) { return w.expired(); });
    disk().processes.push_back(p);
  }
  std::weak_ptr<Process> weak = p;
  const bool started = detail::start_thread(
      p,
      [weak, body, load_error] {
        auto self = weak.lock();
        if (!self) return;
        // A loader error becomes the exit code and the program's code never runs. The start itself
        // still counts as a success: Launch returns the process and sets ERROR_SUCCESS.
        const DWORD code = load_error ? load_error : static_cast<DWORD>(body());
        BeginExit(*self, code, platform::detail::current_thread_object());
      },
      "process main");
  if (!started) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (error) *error = ERROR_SUCCESS;
  return p;
}

std::shared_ptr<Process> start_process(const std::wstring& path, StartOptions options, DWORD* error) {
  InstallOwnerHook();
  Image image;
  std::map<std::wstring, Module> modules;
  {
    std::lock_guard<std::mutex> guard(disk().lock);
    auto it = disk().images.find(Fold(path));
    if (it == disk().images.end()) {
      if (error) *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    image = it->second;
    modules = disk().modules;
  }
  // The loader binds every import before the entry runs.
  DWORD load_error = 0;
  std::map<std::wstring, Module> bound;
  std::vector<std::pair<std::wstring, DllEntryPoint>> dll_mains;  // in import order
  for (const Import& i : image.imports) {
    auto m = modules.find(Fold(i.module));
    if (m == modules.end()) {
      load_error = STATUS_DLL_NOT_FOUND;
      break;
    }
    for (WORD o : i.ordinals) {
      // Later misses overwrite earlier ones, so a module that lacks both an ordinal and a name
      // gives STATUS_ENTRYPOINT_NOT_FOUND.
      if (!m->second.ordinals.count(o)) load_error = STATUS_ORDINAL_NOT_FOUND;
    }
    for (const auto& n : i.names) {
      if (!m->second.names.count(n)) load_error = STATUS_ENTRYPOINT_NOT_FOUND;
    }
    if (load_error) break;
    bound[m->first] = m->second;
    if (m->second.dll_main) dll_mains.emplace_back(m->first, m->second.dll_main);
  }
  std::shared_ptr<Process> p;
  const EntryPoint entry = image.entry;
  std::function<int()> body = [entry, dll_mains]() -> int {
    Process& self = current_process();
    // A library's instance handle is its base in the process.
    auto instance = [&self, &dll_mains](size_t i) {
      for (const LoadedModule& m : self.modules()) {
        if (Fold(m.name) == dll_mains[i].first) return reinterpret_cast<HINSTANCE>(m.base);
      }
      return HINSTANCE{};
    };
    static int static_load;  // lpvReserved is non-null for libraries bound at load time
    size_t attached = 0;
    int code = 0;
    // attached counts the libraries that accepted the attach. If the third of three refuses, it
    // stays at 2, the entry is skipped, and the loop below detaches the second and then the first.
    for (; attached < dll_mains.size(); ++attached) {
      if (!dll_mains[attached].second(instance(attached), DLL_PROCESS_ATTACH, &static_load)) {
        code = static_cast<int>(STATUS_DLL_INIT_FAILED);
        break;
      }
    }
    if (code == 0 && entry) {
      std::vector<wchar_t*> argv;
      for (auto& a : self.state().argv) argv.push_back(a.data());
      // The list ends in a null pointer that the count passed to entry leaves out. The characters
      // stay in the process's state, filled by Launch before this thread started.
      argv.push_back(nullptr);
      detail::enter_code(reinterpret_cast<const void*>(entry));
      code = entry(static_cast<int>(argv.size() - 1), argv.data());
    }
    while (attached > 0) {
      --attached;
      dll_mains[attached].second(instance(attached), DLL_PROCESS_DETACH, &static_load);
    }
    return code;
  };
  p = Launch(image, std::move(body), std::move(options), load_error, error, std::move(bound));
  return p;
}

std::shared_ptr<Process> start_process(const std::wstring& path, std::function<int()> body, StartOptions options) {
  InstallOwnerHook();
  Image image;
  image.path = path;
  return Launch(image, std::move(body), std::move(options), 0, nullptr, {});
}

RunResult run_as(Token token, std::function<int()> body, int64_t limit_ns) {
  StartOptions options;
  options.token = std::move(token);
  RunResult r;
  auto p = start_process(L"C:\\Windows\\System32\\program.exe", std::move(body), std::move(options));
  if (!p) return r;
  // If the limit passes first, exit_code is STILL_ACTIVE and the output is what was written so
  // far.
  platform::run_until([&] { return p->ended(); }, limit_ns);
  r.exit_code = p->exit_code();
  r.out = p->standard_output();
  r.err = p->standard_error();
  return r;
}

RunResult run_program(const std::wstring& path, std::vector<std::wstring> arguments, Token token, int64_t limit_ns) {
  StartOptions options;
  options.token = std::move(token);
  options.arguments = std::move(arguments);
  RunResult r;
  auto p = start_process(path, std::move(options));
  if (!p) return r;
  platform::run_until([&] { return p->ended(); }, limit_ns);
  r.exit_code = p->exit_code();
  r.out = p->standard_output();
  r.err = p->standard_error();
  return r;
}

void set_next_process_id(DWORD id) { disk().next_id.store(id); }

std::vector<std::shared_ptr<Process>> live_processes() {
  std::lock_guard<std::mutex> guard(disk().lock);
  std::vector<std::shared_ptr<Process>> live;
  for (auto& w : disk().processes) {
    if (auto p = w.lock(); p && !p->ended()) live.push_back(p);
  }
  return live;
}

void reset_processes() {
  std::lock_guard<std::mutex> guard(disk().lock);
  disk().images.clear();
  disk().modules.clear();
  disk().processes.clear();
  // The host process is never destroyed, so its slots are freed here the way ~State does it for
  // the others.
  std::lock_guard<std::mutex> host(HostProcess().state().lock);
  for (auto& [variable, slot] : HostProcess().state().slots) {
    slot.destroy(slot.storage);
    ::operator delete(slot.storage, std::align_val_t(alignof(std::max_align_t)));
  }
  HostProcess().state().slots.clear();
}

}  // namespace platform::win32

using platform::win32::current_process;

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
  if (filename == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring path = current_process().path();
  if (module != nullptr) {
    path.clear();
    for (const auto& m : current_process().modules()) {
      if (m.base == reinterpret_cast<ULONG_PTR>(module)) path = m.path;
    }
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  // A path as long as the buffer leaves no room for the terminator and is cut too: with size 10,
  // nine characters and a null are written and 10 is returned. An uncut path returns less than
  // size.
  if (path.size() >= size) {
    std::wmemcpy(filename, path.data(), size - 1);
    filename[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::wmemcpy(filename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

// Launch gives each process its id; one without an id, such as the host, reports 4.
DWORD WINAPI GetCurrentProcessId() { return current_process().id() ? current_process().id() : 4; }

void WINAPI ExitProcess(UINT exit_code) {
  platform::win32::detail::begin_exit(current_process(), exit_code);
  // begin_exit does not ask the calling thread to end, so it unwinds by this exception up to its
  // ThreadScope, whose destructor may finish the process.
  throw platform::detail::ThreadExit{};
}
