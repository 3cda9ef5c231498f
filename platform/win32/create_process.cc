#include "platform/win32/create_process.h"

#include <atomic>
#include <mutex>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"

namespace platform::win32 {

namespace {

// Signalled once the process has ended; shared by its handles and its end.
struct ProcessEnd {
  // A notification event stays signalled once set, and nothing here resets it, so a wait begun
  // after the end is satisfied too.
  DISPATCHER_HEADER header;
  ProcessEnd() { platform::detail::init_header(&header, platform::detail::kNotificationEvent, 0); }
  void signal() {
    // The state change and the wake share one hold of the dispatcher lock, so a waiter that checks
    // the state under that lock can't miss the wake.
    std::lock_guard<platform::detail::DispatcherLock> guard(platform::detail::dispatcher_lock());
    header.SignalState = 1;
    platform::detail::wake_waiters_locked(&header);
  }
};

// A process handle, and the handle of its first thread (which, in the model,
// ends with its process).
class ProcessObject : public platform::PlatformObject {
 public:
  ProcessObject(std::shared_ptr<Process> p, std::shared_ptr<ProcessEnd> e, bool thread)
      : process(std::move(p)), end(std::move(e)), is_thread(thread) {}
  DISPATCHER_HEADER* wait_header() override { return &end->header; }
  const char16_t* type_name() const override { return is_thread ? u"Thread" : u"Process"; }
  std::shared_ptr<Process> process;
  std::shared_ptr<ProcessEnd> end;
  bool is_thread;
};

// Goes up by 4 per process started: 0x8000, 0x8004, 0x8008. The atomic add keeps ids apart when
// two threads start processes at once.
std::atomic<DWORD> next_thread_id{0x8000};

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

bool HasExtension(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  const size_t dot = path.find_last_of(L'.');
  // Only a dot after the last slash counts: "C:\app.d\tool" has no extension, while "tool." has
  // one and gets no ".exe".
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

enum class Found { Program, NotAProgram, Missing };

// Whether a full path holds a program: an image on the PC's disk, or a file
// that is not one.
Found Probe(const std::wstring& full) {
  if (image_exists(full)) return Found::Program;
  return fs::exists(full) ? Found::NotAProgram : Found::Missing;
}

// The places a name is looked for: as given when it has a folder, else the
// caller's program folder and the Windows folders.
std::vector<std::wstring> Places(const std::wstring& name) {
  std::vector<std::wstring> places;
  // A colon counts as a folder too, so "C:tool" is tried only as given.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    places.push_back(name);
    return places;
  }
  const std::wstring& self = current_process().path();
  const size_t slash = self.find_last_of(L'\\');
  if (slash != std::wstring::npos) places.push_back(self.substr(0, slash + 1) + name);
  places.push_back(L"C:\\Windows\\System32\\" + name);
  places.push_back(L"C:\\Windows\\" + name);
  return places;
}

// The program a name stands for: its full path, or an error.
bool FindProgram(std::wstring name, bool add_extension, std::wstring* program, DWORD* error) {
  if (add_extension && !HasExtension(name)) name += L".exe";
  for (const auto& place : Places(name)) {
    DWORD e;
    const std::wstring full = fs::full_path(place, &e);
    // A place that can't be resolved doesn't end the search; its error stands unless a later place
    // sets another.
    if (full.empty()) {
      *error = e;
      continue;
    }
    switch (Probe(full)) {
      case Found::Program:
        *program = full;
        return true;
      // A file that is no program ends the search, even if a later folder holds a program of that
      // name.
      case Found::NotAProgram:
        *error = ERROR_BAD_EXE_FORMAT;
        return false;
      case Found::Missing:
        *error = ERROR_FILE_NOT_FOUND;
        break;
    }
  }
  return false;
}

// The program of a command line without an application name.
bool ProgramOfCommandLine(const std::wstring& line, std::wstring* program, DWORD* error) {
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  if (start < line.size() && line[start] == L'"') {
    // Without a closing quote the rest of the line is the name. A quoted name gets this one try
    // and is never extended by further words.
    const size_t close = line.find(L'"', start + 1);
    return FindProgram(line.substr(start + 1, close == std::wstring::npos ? std::wstring::npos : close - start - 1),
                       true, program, error);
  }
  // Unquoted: each run of words in turn, the shortest first.
  *error = ERROR_FILE_NOT_FOUND;
  // The end of the line closes a run too, hence the <=. For "C:\My App\t.exe x" the first try is
  // "C:\My", the second "C:\My App\t.exe".
  for (size_t end = start; end <= line.size(); ++end) {
    if (end < line.size() && !IsSpace(line[end])) continue;
    // In a row of blanks only the first ends a run; the others would repeat the same words with
    // blanks behind them.
    if (end > start && !IsSpace(line[end - 1])) {
      DWORD e = ERROR_FILE_NOT_FOUND;
      if (FindProgram(line.substr(start, end - start), true, program, &e)) return true;
      *error = e;
      if (e == ERROR_BAD_EXE_FORMAT) return false;
    }
  }
  return false;
}

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> argv;
  size_t i = 0;
  // The program: quoted or up to white space, taken as it stands.
  std::wstring program;
  if (i < line.size() && line[i] == L'"') {
    const size_t close = line.find(L'"', 1);
    program = std::wstring(line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsSpace(line[i])) program += line[i++];
  }
  // Pushed even when empty, so argv has at least one entry; CreateProcessW relies on that when it
  // skips the first.
  argv.push_back(program);
  for (;;) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsSpace(line[i]))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        // Backslashes before a quote count in pairs: two and a quote give one backslash and switch
        // quoting, three and a quote give one backslash and a literal quote.
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2) {
          arg += L'"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';  // "" inside quotes is one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      // Backslashes with no quote after them are plain text, so "C:\a\b" stays as it is.
      arg.append(backslashes, L'\\');
      if (i < line.size() && (quoted || !IsSpace(line[i]))) arg += line[i++];
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::wstring compose_command_line(const std::wstring& path, const std::vector<std::wstring>& arguments) {
  // The path is not escaped because split_command_line takes the program as it stands up to the
  // next quote; it must hold no quote itself.
  std::wstring line = L"\"" + path + L"\"";
  for (const auto& a : arguments) {
    line += L' ';
    // An empty argument has to be quoted, or it would vanish when the line is split.
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) {
      line += a;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // One backslash before a quote becomes three, which split back into one and a literal quote.
      // Before other characters the count is unchanged.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; a single one would turn that
    // quote into text.
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

std::shared_ptr<Process> process_of_handle(HANDLE handle) {
  platform::PlatformObject* object = platform::reference_handle(handle);
  auto* p = dynamic_cast<ProcessObject*>(object);
  // The shared pointer is copied before the object's reference is released, so the process
  // outlives a handle closed meanwhile. A handle to another kind of object gives null through the
  // cast.
  std::shared_ptr<Process> process = p && !p->is_thread ? p->process : nullptr;
  if (object) object->release();
  return process;
}

}  // namespace platform::win32

using platform::win32::ProcessEnd;
using platform::win32::ProcessObject;

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW startup_info,
                           LPPROCESS_INFORMATION process_information) {
  if ((application_name == nullptr && command_line == nullptr) || startup_info == nullptr ||
      process_information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring program;
  DWORD error = ERROR_FILE_NOT_FOUND;
  // A given application name is searched without adding ".exe", and the command line then plays no
  // part in choosing the program.
  const bool found = application_name
                         ? platform::win32::FindProgram(application_name, false, &program, &error)
                         : platform::win32::ProgramOfCommandLine(command_line, &program, &error);
  if (!found) {
    SetLastError(error);
    return 0;
  }
  platform::win32::StartOptions options;
  options.token = platform::win32::current_process().token();
  options.command_line = command_line ? command_line : L"\"" + program + L"\"";
  auto argv = platform::win32::split_command_line(options.command_line);
  options.arguments.assign(argv.begin() + 1, argv.end());
  // Made before the start because the process may end before its handles exist; the signal is then
  // already set when the first wait comes. The callback's own copy keeps it alive after both
  // handles are closed.
  auto end = std::make_shared<ProcessEnd>();
  options.on_exit = [end](platform::win32::Process&) { end->signal(); };
  auto process = platform::win32::start_process(program, std::move(options), &error);
  if (!process) {
    SetLastError(error);
    return 0;
  }
  process_information->hProcess = platform::create_handle(new ProcessObject(process, end, false), PROCESS_ALL_ACCESS);
  process_information->hThread = platform::create_handle(new ProcessObject(process, end, true), THREAD_ALL_ACCESS);
  process_information->dwProcessId = process->id();
  process_information->dwThreadId = platform::win32::next_thread_id.fetch_add(4);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The caller is running as it asks, so no lookup is needed.
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return 1;
  }
  auto p = platform::win32::process_of_handle(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  *exit_code = p->exit_code();
  return 1;
}

LPWSTR WINAPI GetCommandLineW() {
  // The cast only fits the Windows signature: the pointer leads into a string's own buffer, so
  // callers must not write through it.
  return const_cast<LPWSTR>(platform::win32::current_process().command_line().c_str());
}
