/*
 * Turns action text into library calls and phone events and plays them against an application
 * process in virtual time. ParseAppAction reads one action, and the script and comma-list readers
 * feed it piece by piece. AppActionRunner fills in missing times, sorts the actions and then works
 * through them in step(), which starts a call, collects its result under a ticket and prints it
 * with the driver's commands and the callbacks. step() doesn't move the clock: finish() does so
 * between steps, guided by next_at(), and RunAppActions wraps the whole run.
 */
#include "tools/cvnsim/app_actions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/kernel/clock.h"
#include "sim/apps/player_app.h"
#include "sim/avrcp/avrcp_driver.h"

namespace cvnsim {

// The words listed here are matched by the tables and branches below, so a new action needs an
// entry in both places.
const char* const kAppActionsHelp = R"(Actions, each "[at TIME] WHAT" (TIME as 3s, 2.5s or 500ms; without one it
follows the action before):
  avrcp connect|disconnect|play|pause|stop|prev|next|forward|rewind
                        the RarOrodeDuror... command in the application's process
  avrcp volume|repeat|shuffle N
                        its value, then the command
  service connect|disconnect|play|pause|next|prev
                        the AvrcpCmd... control: the service carries it out
  sink-connect ADDRESS, sink-disconnect ADDRESS
                        A2dpCmdSinkConnect / A2dpCmdSinkDisconnect
  listen                every callback registered for the phone's address, the
                        sink status callback, then InitWmiReportEvt
  unlisten              ExitWmiReportEvt
  EXPORT [NUMBER...]    any export of the library by its name, e.g.
                        RarOrodeDurorSetVolumeValue 40 or RegistAvrcpCTNotifyStringCallBack 0
  phone title|artist|album TEXT, phone status LENGTH POSITION STATUS,
  phone changed EVENT PARAMETER, phone not-supported EVENT,
  phone setting ATTRIBUTE VALUE, phone supported ATTRIBUTE VALUE...,
  phone next|prev|play|pause   what the phone's player reports through the AVRCP driver
)";

namespace {

// Splits on runs of whitespace; blank text gives an empty list, which callers use to recognise an
// empty action.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The unit is compulsory, so a bare "40" isn't a time. "2.5s" gives 2500000000 and "500ms" gives
// 500000000; adding 0.5 before the cast rounds to the nearest nanosecond. *ns is written only on
// success, which ParseAppAction relies on.
bool ParseTime(const std::string& text, int64_t* ns) {
  double value = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || value < 0 || value > 86400) return false;
  const std::string unit(end);
  if (unit == "s") {
    *ns = static_cast<int64_t>(value * 1e9 + 0.5);
  } else if (unit == "ms") {
    *ns = static_cast<int64_t>(value * 1e6 + 0.5);
  } else {
    return false;
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but doesn't clear it, so an old value would look like a
  // failure. Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The minus sign needs its own test because strtoull accepts it and wraps "-1" to the largest
  // value.
  if (*end != 0 || errno != 0 || text[0] == '-') return false;
  *value = v;
  return true;
}

struct Short {
  const char* word;
  const char* export_name;
};

const Short kAvrcp[] = {
    {"connect", "RarOrodeDurorConnect"},   {"disconnect", "RarOrodeDurorDisconnect"},
    {"play", "RarOrodeDurorPlay"},         {"pause", "RarOrodeDurorPause"},
    {"stop", "RarOrodeDurorStop"},         {"prev", "RarOrodeDurorPrevTrack"},
    {"next", "RarOrodeDurorNextTrack"},    {"forward", "RarOrodeDurorFastForward"},
    {"rewind", "RarOrodeDurorRewind"},
};
const Short kValued[] = {
    {"volume", "RarOrodeDurorSetVolumeValue"},
    {"repeat", "RarOrodeDurorSetValueOfRepeatMode"},
    {"shuffle", "RarOrodeDurorSetValueOfShuffleMode"},
};
// Paired with kValued by index: entry i sends the value that kValued[i] stores. Keep both in the
// same order and of the same length.
const char* const kValuedCommands[] = {"RarOrodeDurorVolumeChange", "RarOrodeDurorSetRepeatMode",
                                       "RarOrodeDurorSetShuffle"};
const Short kService[] = {
    {"connect", "AvrcpCmdConnect"}, {"disconnect", "AvrcpCmdDisconnect"}, {"play", "AvrcpCmdPlay"},
    {"pause", "AvrcpCmdPause"},     {"next", "AvrcpCmdNext"},             {"prev", "AvrcpCmdPrev"},
};

// Only checks the words, with "phone" at index 0 and the kind at 1. Phone() later indexes and
// converts them without further tests, so a new kind has to be counted here as well.
bool PhoneAction(const std::vector<std::string>& w, std::string* error) {
  static const char* const kinds[] = {"title",   "artist", "album", "status", "changed", "not-supported",
                                      "setting", "supported", "next", "prev", "play",   "pause"};
  if (w.size() < 2 || std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return w[1] == k; })) {
    *error = "phone: title, artist, album, status, changed, not-supported, setting, supported, next, prev, play or pause";
    return false;
  }
  const std::string& k = w[1];
  size_t numbers = 0;
  if (k == "status") numbers = 3;
  if (k == "changed" || k == "setting") numbers = 2;
  if (k == "not-supported") numbers = 1;
  if (k == "title" || k == "artist" || k == "album") {
    if (w.size() < 3) {
      *error = "phone " + k + " needs a text";
      return false;
    }
    return true;
  }
  // Takes as many values as are given but needs at least one: a bare "phone supported" has 2 words
  // where 2 + 1 are wanted, and is refused. Otherwise the count matches by construction.
  if (k == "supported") numbers = w.size() >= 3 ? w.size() - 2 : 1;
  if (numbers && w.size() != 2 + numbers) {
    *error = "phone " + k + " takes " + std::to_string(numbers) + " numbers";
    return false;
  }
  for (size_t i = 2; i < w.size(); ++i) {
    uint64_t v;
    if (!ParseNumber(w[i], &v)) {
      *error = "not a number: " + w[i];
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseAddress(const std::string& text, uint64_t* address) {
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Colons are skipped only at indexes 2, 5, 8, 11 and 14 of a 17-character text; elsewhere they
    // fail the hex test. If a digit stands in a colon's place, more than 12 digits are collected
    // and the length test refuses it.
    if (c == ':' && i % 3 == 2 && text.size() == 17) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(c);
  }
  if (hex.size() != 12) return false;
  *address = std::strtoull(hex.c_str(), nullptr, 16);
  return true;
}

// The first pair printed is the highest of the six bytes, which matches how ParseAddress reads the
// text. Bits above the lower 48 are dropped.
std::string FormatAddress(uint64_t a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return text;
}

// Strips an optional time, then tries the short words before export names. *action is written only
// on success, so a failure leaves the caller's value alone. An action without a time keeps the
// default at_ns, which the runner recognises by its being negative.
bool ParseAppAction(const std::string& text, uint64_t address, AppAction* action, std::string* error) {
  std::vector<std::string> w = Words(text);
  AppAction a;
  a.text = text;
  // After "at" a time is required. Without "at" the first word is tried as a time, so "3s avrcp
  // play" works too; if it isn't one, it stays as the start of the action.
  if (!w.empty() && w[0] == "at") {
    if (w.size() < 2 || !ParseTime(w[1], &a.at_ns)) {
      *error = "a time after \"at\", such as 3s or 500ms: " + text;
      return false;
    }
    w.erase(w.begin(), w.begin() + 2);
  } else if (!w.empty() && ParseTime(w[0], &a.at_ns)) {
    w.erase(w.begin());
  }
  while (!a.text.empty() && a.text.front() == ' ') a.text.erase(a.text.begin());
  if (w.empty()) {
    *error = "an empty action";
    return false;
  }
  auto fail = [&](const std::string& why) {
    *error = why + ": " + text;
    return false;
  };
  if (w[0] == "avrcp" || w[0] == "service") {
    if (w.size() < 2) return fail("what to send is missing");
    if (w[0] == "avrcp") {
      for (size_t i = 0; i < std::size(kValued); ++i) {
        if (w[1] != kValued[i].word) continue;
        uint64_t v;
        if (w.size() != 3 || !ParseNumber(w[2], &v)) return fail("a number after " + w[1]);
        // Two calls, in this order: the first stores the value and the second sends the command
        // that uses it. "avrcp volume 40" becomes RarOrodeDurorSetVolumeValue with 40, then
        // RarOrodeDurorVolumeChange without arguments.
        a.calls = {{kValued[i].export_name, {v}}, {kValuedCommands[i], {}}};
      }
      for (const Short& s : kAvrcp) {
        // An extra word prevents the match, so "avrcp play 1" leaves calls empty and is refused
        // below.
        if (w[1] == s.word && w.size() == 2) a.calls = {{s.export_name, {}}};
      }
    } else {
      for (const Short& s : kService) {
        if (w[1] == s.word && w.size() == 2) a.calls = {{s.export_name, {}}};
      }
    }
    if (a.calls.empty()) return fail("not a command of " + w[0]);
  } else if (w[0] == "sink-connect" || w[0] == "sink-disconnect") {
    uint64_t target;
    if (w.size() != 2 || !ParseAddress(w[1], &target)) return fail("an address such as 00:11:22:33:44:55");
    a.calls = {{w[0] == "sink-connect" ? "A2dpCmdSinkConnect" : "A2dpCmdSinkDisconnect", {target}}};
  } else if (w[0] == "listen" && w.size() == 1) {
    // The callbacks are registered before InitWmiReportEvt is called, so they are in place when
    // reporting starts.
    for (const char* r : {"RegistAvrcpCTNotifyStringCallBack", "RegistAvrcpCTNotifyChangedCallBack",
                          "RegistAvrcpCTNotSupportV14CallBack", "RegistAvrcpCTPlyingPlayStatusCallBack",
                          "RegistAvrcpCTAppSettingCallBack", "RegistAvrcpCTAppSettingSupportedValuesCallBack"}) {
      a.calls.push_back({r, {address}});
    }
    // Added only if the library has this export; otherwise each "listen" would print a call that
    // failed for want of it.
    if (sim::apps::find_export("RegisterA2dpSinkStatus")) a.calls.push_back({"RegisterA2dpSinkStatus", {}});
    a.calls.push_back({"InitWmiReportEvt", {}});
  } else if (w[0] == "unlisten" && w.size() == 1) {
    a.calls = {{"ExitWmiReportEvt", {}}};
  } else if (w[0] == "phone") {
    if (!PhoneAction(w, error)) return false;
    a.phone.assign(w.begin() + 1, w.end());
    if (a.phone[0] == "title" || a.phone[0] == "artist" || a.phone[0] == "album") {
      // Cut from the raw text and not rebuilt from the words, so that runs of spaces inside a
      // title survive. PhoneAction has already made sure that at least one word follows.
      const size_t start = text.find(w[1]) + w[1].size();
      std::string rest = text.substr(start);
      while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
      a.phone = {w[1], rest};
    }
  } else if (sim::apps::find_export(w[0])) {
    AppCall c{w[0], {}};
    for (size_t i = 1; i < w.size(); ++i) {
      uint64_t v;
      // A plain number is tried first, so twelve decimal digits without colons are read as a
      // number; with colons the number parse stops at the first one and the address parse takes
      // over.
      if (!ParseNumber(w[i], &v) && !ParseAddress(w[i], &v)) return fail("not a number: " + w[i]);
      c.arguments.push_back(v);
    }
    a.calls = {c};
  } else {
    return fail("not an action");
  }
  *action = a;
  return true;
}

// Stops at the first bad line and prefixes the error with path and line number, for which blank
// and comment lines count too. Actions read before that line stay in *actions.
bool ReadAppScript(const std::string& path, uint64_t address, std::vector<AppAction>* actions, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The cut applies anywhere in the line, so a title in a script can't contain this character.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A script with CRLF line ends leaves a carriage return here, which would become part of a
    // title, since titles are cut from the raw line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AppAction a;
    if (!ParseAppAction(line, address, &a, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
    actions->push_back(a);
  }
  return true;
}


// Splits at commas, so a title given this way can't contain one. Empty pieces are skipped: "avrcp
// play,,avrcp stop" gives two actions. After the last piece, start becomes size + 1 and ends the
// loop.
bool ParseAppActions(const std::string& text, uint64_t address, std::vector<AppAction>* actions, std::string* error) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(start, end - start);
    if (!Words(one).empty()) {
      AppAction a;
      if (!ParseAppAction(one, address, &a, error)) return false;
      actions->push_back(a);
    }
    start = end + 1;
  }
  return true;
}

namespace {

// Decodes UTF-8 by its lead byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9. If the text ends before a
// sequence is complete, the lead byte is passed on as a single character, so the loop doesn't read
// past the end.
std::wstring Wide(const std::string& utf8) {
  std::wstring w;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      n = 2;
    }
    w.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return w;
}

// For console output only: a character outside ASCII becomes a question mark.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

// Expects words that PhoneAction has accepted, without the leading "phone", so p[0] is the kind
// and the numbers start at p[1]. They are converted with base 0, as in the check, then cut to the
// width the driver takes.
void Phone(const std::vector<std::string>& p, sim::avrcp::AvrcpDriver& d) {
  auto n = [&](size_t i) { return static_cast<uint32_t>(std::strtoull(p[i].c_str(), nullptr, 0)); };
  const std::string& k = p[0];
  if (k == "title") d.title(Wide(p[1]));
  if (k == "artist") d.artist(Wide(p[1]));
  if (k == "album") d.album(Wide(p[1]));
  if (k == "status") d.play_status(n(1), n(2), static_cast<uint8_t>(n(3)));
  if (k == "changed") d.notify_changed(static_cast<uint8_t>(n(1)), n(2));
  if (k == "not-supported") d.not_supported(static_cast<uint8_t>(n(1)));
  if (k == "setting") d.app_setting(static_cast<uint8_t>(n(1)), static_cast<uint8_t>(n(2)));
  if (k == "supported") {
    std::vector<uint8_t> values;
    for (size_t i = 2; i < p.size(); ++i) values.push_back(static_cast<uint8_t>(n(i)));
    d.supported_values(static_cast<uint8_t>(n(1)), values);
  }
  if (k == "next") d.press(sim::avrcp::kNextTrack);
  if (k == "prev") d.press(sim::avrcp::kPrevTrack);
  if (k == "play") d.press(sim::avrcp::kPlay);
  if (k == "pause") d.press(sim::avrcp::kPause);
}

void PrintAt(int64_t ns, const std::string& what) {
  std::printf("%9.3f s  %s\n", static_cast<double>(ns) / 1e9, what.c_str());
}

// How many entries of the driver's and the application's growing lists have been printed; each
// count is also the index of the next new entry.
struct Printed {
  size_t received = 0;
  size_t callbacks = 0;
};

// What the driver received and the callbacks that came since the last print, in time order.
void PrintNews(sim::apps::PlayerApp& app, sim::avrcp::AvrcpDriver* driver, Printed* printed) {
  struct Line {
    int64_t ns;
    int order;
    std::string text;
  };
  std::vector<Line> lines;
  if (driver) {
    const auto r = driver->received();
    for (size_t i = printed->received; i < r.size(); ++i) {
      char t[160];
      std::snprintf(t, sizeof(t), "AVRCP driver: cmdType %u cmdPara %u btAddr %s on %s%s",
                    static_cast<unsigned>(r[i].type), static_cast<unsigned>(r[i].parameter),
                    FormatAddress(r[i].address).c_str(), Narrow(r[i].instance).c_str(),
                    r[i].found ? "" : " (no such instance)");
      lines.push_back({r[i].time_ns, 0, t});
    }
    printed->received = r.size();
  }
  const auto c = app.callbacks();
  for (size_t i = printed->callbacks; i < c.size(); ++i) lines.push_back({c[i].time_ns, 1, "callback " + c[i].text});
  printed->callbacks = c.size();
  // A stable sort on time alone: at equal times the driver's line stays ahead of the callback,
  // because it was added first.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.ns < b.ns; });
  for (const Line& l : lines) PrintAt(l.ns, l.text);
}

}  // namespace

// Untimed actions take the time of their predecessor in the given order, so this has to happen
// before sorting. Actions at 3 s, untimed and at 1 s become 3, 3, 1 and run as third, first,
// second; the stable sort keeps the untimed one behind the action it follows. A leading untimed
// action runs at 0.
AppActionRunner::AppActionRunner(const std::vector<AppAction>& actions, sim::apps::PlayerApp& app,
                                 sim::avrcp::AvrcpDriver* driver)
    : actions_(actions), app_(app), driver_(driver) {
  int64_t last = 0;
  for (AppAction& a : actions_) {
    if (a.at_ns < 0) a.at_ns = last;
    last = a.at_ns;
  }
  std::stable_sort(actions_.begin(), actions_.end(),
                   [](const AppAction& a, const AppAction& b) { return a.at_ns < b.at_ns; });
}

void AppActionRunner::print_news() {
  Printed printed{received_, callbacks_};
  PrintNews(app_, driver_, &printed);
  received_ = printed.received;
  callbacks_ = printed.callbacks;
}

// Does whatever is possible at the present time, then returns: when a call is still running, when
// the next action lies in the future or when none is left. A ticket_ of 0 or more means that a
// call is out; in_action_ means that action next_ has begun, and call_ is its current call. It is
// meant to be called again after threads have run or time has passed.
void AppActionRunner::step() {
  for (;;) {
    if (ticket_ >= 0) {
      if (!app_.finished(ticket_)) break;
      const AppCall& c = actions_[next_].calls[call_];
      std::string line = c.name;
      const sim::apps::ExportInfo* info = sim::apps::find_export(c.name);
      // The export's argument description tells whether its first argument is printed as an
      // address or as a plain number.
      const bool address_first = info && info->arguments.rfind("ADDRESS", 0) == 0;
      for (size_t i = 0; i < c.arguments.size(); ++i) {
        line += " " + (i == 0 && address_first ? FormatAddress(c.arguments[i]) : std::to_string(c.arguments[i]));
      }
      const int result = app_.result(ticket_);
      ++calls_;
      line += " -> " + (result == -1 ? std::string("(not an export of the library)") : std::to_string(result));
      // The return time is added only if virtual time passed during the call, so calls that return
      // at once keep a short line.
      if (platform::now_ns() != started_ns_) {
        char took[48];
        std::snprintf(took, sizeof(took), " (returned at %.3f s)", static_cast<double>(platform::now_ns()) / 1e9);
        line += took;
      }
      // Printed under the time of the start, then followed by the commands and callbacks that
      // arrived in the meantime.
      PrintAt(started_ns_, line);
      print_news();
      ticket_ = -1;
      ++call_;
    }
    // The calls of one action run strictly one after another: the next starts only when the
    // previous ticket has been cleared. The loop then goes round, so a call that has already
    // finished is collected in the same step.
    if (in_action_ && call_ < actions_[next_].calls.size()) {
      started_ns_ = platform::now_ns();
      ticket_ = app_.start(actions_[next_].calls[call_].name, actions_[next_].calls[call_].arguments);
      continue;
    }
    if (in_action_) {
      in_action_ = false;
      ++next_;
    }
    if (next_ >= actions_.size() || actions_[next_].at_ns > platform::now_ns()) break;
    // Flushed before the action's own line, so that what arrived earlier is printed above it.
    print_news();
    const AppAction& a = actions_[next_];
    if (!a.phone.empty()) {
      // The 6 skips "phone" and the blank after it.
      PrintAt(platform::now_ns(), "phone: " + a.text.substr(a.text.find("phone") + 6));
      if (driver_) {
        Phone(a.phone, *driver_);
      } else {
        PrintAt(platform::now_ns(), "  (no AVRCP driver)");
      }
      // A phone event has no ticket to wait for, so the action is finished at once.
      ++next_;
      continue;
    }
    in_action_ = true;
    call_ = 0;
  }
}

// Tells the code that moves the clock what to wait for: kWaitingForCall for a call without a known
// end, INT64_MAX when nothing is left, otherwise a time. An action that fell due during a long
// call is reported as due now, not in the past.
int64_t AppActionRunner::next_at() const {
  if (ticket_ >= 0) return kWaitingForCall;
  if (next_ >= actions_.size()) return INT64_MAX;
  return std::max(actions_[next_].at_ns, platform::now_ns());
}

bool AppActionRunner::call_returned() const { return ticket_ >= 0 && app_.finished(ticket_); }

// Runs the actions to their end even if that goes beyond until_ns, which only extends the run.
void AppActionRunner::finish(int64_t until_ns) {
  for (;;) {
    step();
    platform::run_until_idle();
    // The second step collects calls that finished while the threads ran, so that next_at()
    // reports a wait only for calls that really block.
    step();
    const int64_t at = next_at();
    if (at == INT64_MAX) break;
    if (at == kWaitingForCall) {
      // Ends as soon as the call returns, so the next step prints the right return time. If 600 s
      // pass first, the loop comes round and waits again.
      platform::run_until([&] { return app_.finished(ticket_); }, platform::seconds(600));
    } else if (at > platform::now_ns()) {
      platform::advance(at - platform::now_ns());
    }
  }
  if (until_ns > platform::now_ns()) platform::advance(until_ns - platform::now_ns());
  // Lets work that fell due at the final time finish, so that its callbacks are still printed and
  // counted.
  platform::run_until_idle();
  print_news();
}

AppRunSummary AppActionRunner::summary() const { return {calls_, received_, callbacks_}; }

AppRunSummary RunAppActions(const std::vector<AppAction>& actions, sim::apps::PlayerApp& app,
                            sim::avrcp::AvrcpDriver* driver, int64_t until_ns) {
  // The runner sorts and fills in times on its own copy, so the caller's list is unchanged.
  AppActionRunner runner(actions, app, driver);
  runner.finish(until_ns);
  return runner.summary();
}

}  // namespace cvnsim
