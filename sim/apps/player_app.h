// An application of the PC that uses RarOrodeDuror: a program that imports
// the library, runs each export it is asked for on a thread of its own
// process, and records every callback the library makes with its virtual
// time. Tests and cvnsim drive it; callbacks arrive on the library's and
// WMI's threads in the application's process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/process.h"

namespace sim::apps {

inline const std::wstring kPlayerPath = L"C:\\Program Files\\Corvane Player\\Player.exe";

struct CallbackRecord {
  int64_t time_ns;
  std::string text;  // e.g. title "Song", play-status length 214000 position 0 status 1
};

// How an export is called: its arguments after the name.
struct ExportInfo {
  std::string name;
  std::string arguments;  // for help texts: "", "ADDRESS", "VALUE", "ADDRESS [SET]"
};
const std::vector<ExportInfo>& player_exports();
const ExportInfo* find_export(const std::string& name);

class PlayerApp {
 public:
  // Puts the program on the disk (once) and starts it as the token's process.
  explicit PlayerApp(platform::win32::Token token = platform::win32::Token::User());
  // Ends the program and waits for its end, driving virtual time.
  ~PlayerApp();
  PlayerApp(const PlayerApp&) = delete;
  PlayerApp& operator=(const PlayerApp&) = delete;

  // True while the program runs (false when the loader refused it).
  bool running() const;
  DWORD exit_code() const;

  // Starts the export on a new thread of the program. A registration takes
  // the address and optionally which callback set to pass: 1 (the default,
  // recorded plainly), 2 (recorded with "2:" in front) or 0 (a null callback).
  int start(const std::string& name, std::vector<uint64_t> arguments = {});
  // The same on a thread that has entered COM's single-threaded apartment.
  int start_in_sta(const std::string& name, std::vector<uint64_t> arguments = {});
  bool finished(int call) const;
  // The export's result (0 for those without one).
  int result(int call) const;
  // Drives virtual time until the call returned; its result.
  int wait(int call, int64_t limit_ns = 600'000'000'000);
  // start and wait.
  int call(const std::string& name, std::vector<uint64_t> arguments = {});

  std::vector<CallbackRecord> callbacks() const;
  size_t callback_count() const;
  std::string standard_output() const;
  platform::win32::Process& process() { return *process_; }

  struct State;

 private:
  int start(const std::string& name, std::vector<uint64_t> arguments, bool sta);
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::win32::Process> process_;
};

}  // namespace sim::apps
