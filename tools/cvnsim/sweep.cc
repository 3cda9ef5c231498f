// cvnsim sweep: a script rerun once for every pool allocation it makes, that
// one failing, each run in a process of its own so that a crash, a hang or
// a sanitizer report is seen from outside.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cvnsim/verbs.h"

extern char** environ;

namespace cvnsim {

const char* const kSweepHelp = R"(usage: cvnsim sweep FILE... [--jobs N] [--timeout SECONDS] [--from N] [--to N]
                    [--quiet] [-- SCRIPT OPTIONS...]

Runs each script once as it stands to count the pool allocations the run
makes (driver, platform and their teardown), then once more for every one of
them with that allocation failing (cvnsim script FILE --fail-alloc N
--keep-going: the script goes on past its mismatches, so the rest of the
session meets what the failure left behind), each run in a process of its
own. A run survives when it ends by itself (the script may hold or not: a
failed allocation changes what the PC does) with no crash, no hang, no
sanitizer report and no pool block left. Prints one line
per run that did not survive (the allocation's number, tag and size, what
went wrong and the first lines it printed) and a summary per script.

  --jobs N           runs at once (default 4)
  --timeout SECONDS  wall time after which a run counts as hung (default 60;
                     the platform itself reports a thread stuck for 20 s and
                     a removal that never returns)
  --from N, --to N   sweep only allocations N.. (inclusive), for a rerun
  --quiet            only the summaries
  -- OPTIONS         passed to every run (e.g. --setting MaxBitpool=53)

Exits 0 when every run of every script survived, 1 when one did not, 2 on
bad arguments or when a script's own run could not be counted.
)";

namespace {

// These are the exit codes, ordered by gravity: RunSweep keeps the largest result over the
// scripts, so kBad must stay above kFound.
constexpr int kOk = 0, kFound = 1, kBad = 2;
// Lines of a failed run's output kept for the report.
constexpr int kReportLines = 6;

// exit_code is the child's own code, or 128 plus the signal that ended it, so a run ended by
// SIGKILL shows 137. The value -1 marks a run that could not be started.
struct Outcome {
  enum Kind { kSurvived, kCrash, kHang, kSanitizer, kPoolLeft } kind = kSurvived;
  int exit_code = 0;
  std::string output;
};

const char* KindName(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::kSurvived: return "survived";
    case Outcome::kCrash: return "crash";
    case Outcome::kHang: return "hang";
    case Outcome::kSanitizer: return "sanitizer report";
    case Outcome::kPoolLeft: return "pool blocks left";
  }
  return "?";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run under way; allocation is 0 for the plain counting run. timed_out is set when RunAll
// kills the run and stays set until it is reaped, which is how Classify tells a hang from a crash.
struct Child {
  pid_t pid = -1;
  uint64_t allocation = 0;
  std::string log;
  std::chrono::steady_clock::time_point started;
  bool timed_out = false;
};

// Starts `self script FILE OPTIONS... [--fail-alloc N] --allocations` with
// its output to a file of its own.
bool Spawn(const std::string& self, const std::string& file, const std::vector<std::string>& options, uint64_t n,
           Child* child) {
  char path[] = "/tmp/cvnsim-sweep-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  child->log = path;
  std::vector<std::string> args = {self, "script", file};
  args.insert(args.end(), options.begin(), options.end());
  if (n != 0) {
    args.push_back("--fail-alloc");
    args.push_back(std::to_string(n));
  }
  args.push_back("--allocations");
  // Past a mismatch the rest of the session meets what the failure left behind.
  args.push_back("--keep-going");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: a hang is ended whole
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&child->pid, self.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fd);
  child->allocation = n;
  child->started = std::chrono::steady_clock::now();
  return rc == 0;
}

// Reads and removes the log, so it can be called once per child. The order of the tests matters,
// as several can be true at once: AddressSanitizer by default exits with 1, which would pass for a
// script that did not hold, and a run killed at its time limit ended by a signal, which the crash
// test would claim. Exit codes 0 to 2 count as an orderly end, 3 and above as a crash.
Outcome Classify(const Child& child, int status) {
  Outcome o;
  o.output = ReadFile(child.log);
  unlink(child.log.c_str());
  const auto has = [&](const char* text) { return o.output.find(text) != std::string::npos; };
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (has("ERROR: AddressSanitizer") || has("ERROR: LeakSanitizer") || has("WARNING: ThreadSanitizer") ||
      has("runtime error:")) {
    o.kind = Outcome::kSanitizer;
  } else if (child.timed_out || has("did not return within") || has("ms of wall time; a platform thread")) {
    o.kind = Outcome::kHang;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) {
    o.kind = Outcome::kCrash;
  } else if (has("pool block(s) left")) {
    // This rests on the wording PoolEmptyAtEnd prints to stderr; the two must change together.
    o.kind = Outcome::kPoolLeft;
  }
  return o;
}

// Returns the rest of the line after the first occurrence of prefix, or an empty string when there
// is none: "pool allocations: 120" gives "120". The prefix need not stand at the start of a line.
std::string Field(const std::string& output, const std::string& prefix) {
  const auto at = output.find(prefix);
  if (at == std::string::npos) return "";
  const auto end = output.find('\n', at);
  return output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

std::string Head(const std::string& output) {
  std::string head;
  std::istringstream in(output);
  std::string line;
  for (int n = 0; n < kReportLines && std::getline(in, line);) {
    if (line.starts_with("pool allocations:") || line.starts_with("fault injection failed")) continue;
    head += "    " + line + "\n";
    ++n;
  }
  return head;
}

struct Options {
  std::vector<std::string> files;
  std::vector<std::string> script_options;
  int jobs = 4;
  int timeout_s = 60;
  uint64_t from = 1, to = UINT64_MAX;
  bool quiet = false;
};

// Blocks until a child ends or the nearest run reaches its time limit (the
// runs are real processes: a hang shows on the host's clock, not the model's).
void WaitForChild(const std::vector<Child>& running, int timeout_s) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  for (const Child& c : running) {
    // A killed run is already past its limit; counting it would make the wait zero and the
    // caller's loop spin until the run is reaped.
    if (!c.timed_out) deadline = std::min(deadline, c.started + std::chrono::seconds(timeout_s));
  }
  auto left = std::chrono::seconds(1);  // killed runs only: their ends are on the way
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto now = std::chrono::steady_clock::now();
    // duration_cast rounds down, so a second is added to wake after the deadline and not just
    // before it: with 12.4 s left the wait is 13 s, and RunAll then finds the run over its limit.
    left = deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(deadline - now) + std::chrono::seconds(1)
                          : std::chrono::seconds(0);
  }
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const timespec wait{static_cast<time_t>(left.count()), 0};
  // Relies on SIGCHLD being blocked, which RunAll sees to. The result is not needed: after a
  // signal, a timeout or an interruption the caller polls its children anyway.
  sigtimedwait(&child_ended, nullptr, &wait);
}

// Runs children until every allocation is done; the outcome of each.
std::map<uint64_t, Outcome> RunAll(const std::string& self, const std::string& file, const Options& o,
                                   std::vector<uint64_t> todo) {
  std::map<uint64_t, Outcome> outcomes;
  std::vector<Child> running;
  size_t next = 0;
  // SIGCHLD stays pending while blocked, so an end between the reaping pass
  // and the wait is not missed.
  sigset_t child_ended, previous;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &previous);
  while (next < todo.size() || !running.empty()) {
    while (next < todo.size() && static_cast<int>(running.size()) < o.jobs) {
      Child c;
      if (!Spawn(self, file, o.script_options, todo[next], &c)) {
        // A run that cannot be started is recorded as a crash, so it counts as not survived. It
        // takes no slot, and next still moves on, so the loop cannot stick on it.
        outcomes[todo[next]] = {Outcome::kCrash, -1, "could not start the run"};
      } else {
        running.push_back(c);
      }
      ++next;
    }
    bool reaped = false;
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      // Several ends can merge into one pending SIGCHLD, so each child is asked for by its pid
      // instead of reaping one per signal. WNOHANG leaves those still running in the list.
      const pid_t r = waitpid(it->pid, &status, WNOHANG);
      if (r == it->pid) {
        // A negative pid addresses a process group; its number is the child's pid because Spawn
        // put the child in a new group of its own.
        kill(-it->pid, SIGKILL);  // anything the run left in its group
        outcomes[it->allocation] = Classify(*it, status);
        it = running.erase(it);
        reaped = true;
        continue;
      }
      if (!it->timed_out && std::chrono::steady_clock::now() - it->started > std::chrono::seconds(o.timeout_s)) {
        // The run stays in the list for a later pass to reap. The flag keeps it from being killed
        // for its time again and from setting the deadline in WaitForChild.
        it->timed_out = true;
        kill(-it->pid, SIGKILL);
      }
      ++it;
    }
    // After a reap the loop goes round at once to fill the free slot; it sleeps only when a pass
    // reaped nothing.
    if (!reaped && !running.empty()) WaitForChild(running, o.timeout_s);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return outcomes;
}

int Sweep(const std::string& self, const std::string& file, const Options& o) {
  // The run as it stands: how many allocations it makes.
  auto base = RunAll(self, file, o, {0});
  const Outcome& b = base[0];
  const std::string counted = Field(b.output, "pool allocations: ");
  // A script whose expectations fail still gives a usable count, as exit codes 0 to 2 do not make
  // a run a crash. A crash, a hang, a sanitizer report, leftover blocks or a missing count ends
  // the work on this script.
  if (b.kind != Outcome::kSurvived || counted.empty()) {
    std::printf("%s: its own run did not end cleanly (%s, exit %d):\n%s", file.c_str(), KindName(b.kind), b.exit_code,
                Head(b.output).c_str());
    return kBad;
  }
  const uint64_t total = std::strtoull(counted.c_str(), nullptr, 10);
  std::vector<uint64_t> todo;
  // The range is cut to the count just taken: with 120 allocations, --from 100 --to 500 runs 100
  // to 120. A --from above the count gives no runs, and the result is then kOk.
  for (uint64_t n = o.from; n <= total && n <= o.to; ++n) todo.push_back(n);
  const auto outcomes = RunAll(self, file, o, todo);
  std::map<Outcome::Kind, int> by_kind;
  int held = 0, not_reached = 0;
  for (const auto& [n, out] : outcomes) {
    ++by_kind[out.kind];
    const std::string failed = Field(out.output, "fault injection failed ");
    // Without an injection line in its output, the run is taken to have ended before it came to
    // allocation n.
    if (failed.empty()) ++not_reached;
    if (out.kind == Outcome::kSurvived) {
      if (out.exit_code == 0) ++held;
      continue;
    }
    const auto tag_at = failed.find("(tag ");
    const std::string site = tag_at == std::string::npos ? "not reached" : failed.substr(tag_at);
    std::printf("%s: allocation %llu %s: %s (exit %d)\n%s", file.c_str(), static_cast<unsigned long long>(n),
                site.c_str(), KindName(out.kind), out.exit_code, o.quiet ? "" : Head(out.output).c_str());
  }
  const int survived = by_kind[Outcome::kSurvived];
  std::printf("%s: %llu allocations, %zu runs, %d survived (%d with the script still holding, %d where the run made "
              "fewer allocations); %d crashes, %d hangs, %d sanitizer reports, %d with pool blocks left\n",
              file.c_str(), static_cast<unsigned long long>(total), outcomes.size(), survived, held, not_reached,
              by_kind[Outcome::kCrash], by_kind[Outcome::kHang], by_kind[Outcome::kSanitizer],
              by_kind[Outcome::kPoolLeft]);
  std::fflush(stdout);
  return survived == static_cast<int>(outcomes.size()) ? kOk : kFound;
}

// Twelve digits at most, so strtoull cannot overflow. Zero is refused, which also keeps it out of
// --from, where 0 would mean a run with no failing allocation.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return *out > 0;
}

}  // namespace

int RunSweep(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    uint64_t v = 0;
    auto number = [&](uint64_t* out) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
        std::fprintf(stderr, "cvnsim sweep: %s wants a number from 1\n", a.c_str());
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kSweepHelp, stdout);
      return kOk;
    } else if (a == "--jobs" || a == "--timeout") {
      if (!number(&v) || v > 100000) return kBad;
      (a == "--jobs" ? o.jobs : o.timeout_s) = static_cast<int>(v);
    } else if (a == "--from" || a == "--to") {
      if (!number(a == "--from" ? &o.from : &o.to)) return kBad;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--") {
      o.script_options.assign(argv + i + 1, argv + argc);
      break;
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "cvnsim sweep: unknown option %s\n%s", a.c_str(), kSweepHelp);
      return kBad;
    } else {
      o.files.push_back(a);
    }
  }
  if (o.files.empty()) {
    std::fputs(kSweepHelp, stderr);
    return kBad;
  }
  // The files are checked before the first run, so a mistyped name is reported at once and not
  // after a long sweep.
  for (const auto& f : o.files) {
    if (!std::ifstream(f)) {
      std::fprintf(stderr, "cvnsim sweep: cannot read %s\n", f.c_str());
      return kBad;
    }
  }
  char self[4096];
  // The children run this same program, found through Linux's /proc and not argv[0], which may be
  // a bare name that posix_spawn does not look up in PATH. readlink adds no terminator, so one
  // byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    std::fprintf(stderr, "cvnsim sweep: cannot find its own program\n");
    return kBad;
  }
  self[n] = 0;
  int result = kOk;
  for (const auto& f : o.files) {
    const int r = Sweep(self, f, o);
    if (r > result) result = r;
  }
  return result;
}

}  // namespace cvnsim
