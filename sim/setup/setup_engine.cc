/*
 * Puts a simulated setup program on the PC's disk and records how it is started. A process start
 * lands in a free entry function that is handed no object, so it finds its engine in a table keyed
 * by the folded path of the running program. The run then notes the command line and the watched
 * files, sleeps for the set time and exits with the set code. One lock guards the table, another
 * in each engine guards its settings and records.
 */
#include "sim/setup/setup_engine.h"

#include <cwctype>
#include <map>

#include "platform/win32/create_process.h"
#include "platform/win32/file_system.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace sim {

namespace {

struct Engines {
  std::mutex lock;
  std::map<std::wstring, SetupEngine*> by_path;  // folded
};

// Never deleted, so an engine destroyed during static teardown still finds the table.
Engines& engines() {
  static Engines* e = new Engines;
  return *e;
}

// Windows paths ignore case, so SETUP.EXE and setup.exe have to give the same key.
std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// What the disk holds where the program is a program: the start of a PE image.
constexpr char kProgramFile[] = "MZ\x90\x00 setup engine";
constexpr char kNotAProgram[] = "this file is damaged";

}  // namespace

int SetupEngineEntry(int, wchar_t**) {
  SetupEngine* engine = nullptr;
  {
    // Held for the lookup alone, because Run() may sleep. A path without an engine exits with 1.
    std::lock_guard<std::mutex> guard(engines().lock);
    auto it = engines().by_path.find(Fold(platform::win32::current_process().path()));
    if (it != engines().by_path.end()) engine = it->second;
  }
  if (engine == nullptr) return 1;
  engine->Run();
  // Read after the run, so a set_exit_code() made during the sleep still counts.
  std::lock_guard<std::mutex> guard(engine->lock_);
  return static_cast<int>(engine->exit_code_);
}

// The table entry is made before the image, so a process cannot start before its engine can be
// found.
SetupEngine::SetupEngine(std::wstring path) : path_(std::move(path)) {
  {
    std::lock_guard<std::mutex> guard(engines().lock);
    engines().by_path[Fold(path_)] = this;
  }
  set_presence(Presence::Program);
}

SetupEngine::~SetupEngine() {
  platform::win32::remove_image(path_);
  platform::win32::fs::remove(path_);
  std::lock_guard<std::mutex> guard(engines().lock);
  engines().by_path.erase(Fold(path_));
}

// Clears image and file first, so any state can follow any other; Missing is just that cleared
// state.
void SetupEngine::set_presence(Presence presence) {
  platform::win32::remove_image(path_);
  platform::win32::fs::remove(path_);
  if (presence == Presence::Program) {
    platform::win32::Image image;
    image.path = path_;
    image.entry = &SetupEngineEntry;
    image.x86 = true;
    platform::win32::install_image(image);
    // The text has a zero byte inside, so its length is given; the 1 taken off is the closing
    // zero.
    platform::win32::fs::write_file(path_, std::string(kProgramFile, sizeof(kProgramFile) - 1));
  } else if (presence == Presence::NotAProgram) {
    platform::win32::fs::write_file(path_, kNotAProgram);
  }
}

void SetupEngine::set_exit_code(DWORD code) {
  std::lock_guard<std::mutex> guard(lock_);
  exit_code_ = code;
}

void SetupEngine::set_run_time_ms(DWORD ms) {
  std::lock_guard<std::mutex> guard(lock_);
  run_time_ms_ = ms;
}

void SetupEngine::look_for(std::wstring path) {
  std::lock_guard<std::mutex> guard(lock_);
  look_for_.push_back(std::move(path));
}

std::vector<SetupRun> SetupEngine::runs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return runs_;
}

void SetupEngine::Run() {
  SetupRun run;
  run.command_line = GetCommandLineW();
  std::vector<std::wstring> look_for;
  DWORD run_time;
  {
    std::lock_guard<std::mutex> guard(lock_);
    look_for = look_for_;
    run_time = run_time_ms_;
  }
  for (const auto& path : look_for) {
    if (auto octets = platform::win32::fs::read_file(path)) run.ini_files.push_back({path, *octets});
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the sleep, so runs() already shows a run that is still going.
    runs_.push_back(std::move(run));
  }
  if (run_time) Sleep(run_time);
}

}  // namespace sim
