// The package's setup engine (InstallShield's setup.exe), outside the
// system: a program on the PC's disk that records the command line it was
// started with and the configuration files it finds, runs for a while and
// exits with a chosen code. It can also be missing, or a file that is not a
// program. Any other program a test wants to watch can be one too.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

namespace sim {

struct IniFound {
  std::wstring path;
  std::string octets;  // the file as it was when the engine started
};

struct SetupRun {
  std::wstring command_line;  // as GetCommandLineW gave it
  std::vector<IniFound> ini_files;
};

class SetupEngine {
 public:
  enum class Presence { Program, Missing, NotAProgram };

  // Puts the program at path (a full path on the PC's disk).
  explicit SetupEngine(std::wstring path);
  // Takes the program away; none of its runs may still be going.
  ~SetupEngine();
  SetupEngine(const SetupEngine&) = delete;
  SetupEngine& operator=(const SetupEngine&) = delete;

  void set_presence(Presence presence);
  void set_exit_code(DWORD code);
  // How long a run takes on the PC's clock.
  void set_run_time_ms(DWORD ms);
  // A configuration file the engine reads when it starts, if it is there.
  void look_for(std::wstring path);

  const std::wstring& path() const { return path_; }
  std::vector<SetupRun> runs() const;

 private:
  friend int SetupEngineEntry(int, wchar_t**);
  void Run();

  const std::wstring path_;
  mutable std::mutex lock_;
  DWORD exit_code_ = 0;
  DWORD run_time_ms_ = 0;
  std::vector<std::wstring> look_for_;
  std::vector<SetupRun> runs_;
};

}  // namespace sim
