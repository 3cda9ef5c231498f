// Timed actions of an application that uses RarOrodeDuror, as cvnsim takes
// them from its command line and from script files: calls of the library's
// exports (by name or by a short form) and what the phone's media player
// reports through the outside AVRCP driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::apps {
class PlayerApp;
}
namespace sim::avrcp {
class AvrcpDriver;
}

namespace cvnsim {

struct AppCall {
  std::string name;  // the export
  std::vector<uint64_t> arguments;
};

struct AppAction {
  int64_t at_ns = -1;              // -1: right after the action before
  std::string text;                // as written
  std::vector<AppCall> calls;      // the exports it calls, in order
  std::vector<std::string> phone;  // or: a report of the phone's player ("title", "Song")
};

// One action: "[at TIME] WHAT", TIME as 3s, 2.5s or 500ms. `address` is the
// phone's, for the registrations of "listen".
bool ParseAppAction(const std::string& text, uint64_t address, AppAction* action, std::string* error);
// Actions separated by commas ("3s pause, 5s play": a leading time needs no "at").
bool ParseAppActions(const std::string& text, uint64_t address, std::vector<AppAction>* actions, std::string* error);
// Actions from a file, one a line; # starts a comment. The error names the line.
bool ReadAppScript(const std::string& path, uint64_t address, std::vector<AppAction>* actions, std::string* error);
// A Bluetooth address as 00:11:22:33:44:55 or twelve hexadecimal digits.
bool ParseAddress(const std::string& text, uint64_t* address);
std::string FormatAddress(uint64_t address);

extern const char* const kAppActionsHelp;

// Runs the actions in time order in the application, printing each call
// with its result, and every command the driver received and every callback
// that came back with its virtual time, as they happen; then runs on until
// `until_ns`.
struct AppRunSummary {
  size_t calls = 0;
  size_t received = 0;
  size_t callbacks = 0;
};
// The same, a step at a time, for runs whose time another loop drives (the
// audio of cvnsim play): step() starts what is due now and prints what came
// back, without moving time; next_at() says when it has more to do.
class AppActionRunner {
 public:
  static constexpr int64_t kWaitingForCall = INT64_MAX - 1;  // a call has not returned yet
  AppActionRunner(const std::vector<AppAction>& actions, sim::apps::PlayerApp& app, sim::avrcp::AvrcpDriver* driver);
  void step();
  // The time of the next action (now when it is due), kWaitingForCall, or INT64_MAX when all have run.
  int64_t next_at() const;
  // A call was in flight and has returned (step() prints it).
  bool call_returned() const;
  // Drives time through what is left, then on until until_ns.
  void finish(int64_t until_ns);
  AppRunSummary summary() const;

 private:
  void print_news();
  std::vector<AppAction> actions_;
  sim::apps::PlayerApp& app_;
  sim::avrcp::AvrcpDriver* driver_;
  size_t next_ = 0;        // the action running or to run
  bool in_action_ = false;
  size_t call_ = 0;        // its call running or to start
  int ticket_ = -1;        // the call in flight
  int64_t started_ns_ = 0;
  size_t calls_ = 0, received_ = 0, callbacks_ = 0;
};

AppRunSummary RunAppActions(const std::vector<AppAction>& actions, sim::apps::PlayerApp& app,
                            sim::avrcp::AvrcpDriver* driver, int64_t until_ns);

}  // namespace cvnsim
