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
AppRunSummary RunAppActions(const std::vector<AppAction>& actions, sim::apps::PlayerApp& app,
                            sim::avrcp::AvrcpDriver* driver, int64_t until_ns);

}  // namespace cvnsim
