// What an adversary does to a cvnsim run: pool allocations that fail, the
// radio link's faults, the air delay, a node stopped and started again. The
// same knobs as options of every verb and as script commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::world {
class World;
}

namespace cvnsim {

// The radio's controls of the link to the remote.
struct LinkFaults {
  bool drop = false;            // packets lost both ways
  bool silent = false;          // the remote neither hears nor sends
  bool refuse = false;          // the remote refuses the PC's channel opens (no resources)
  bool security_block = false;  // ... with a security block
  int64_t delay_ns = 0;         // added to the air delay
};

// The knobs given on the command line; each holds from the start of the run.
struct FaultOptions {
  uint64_t fail_alloc = 0;  // the N-th pool allocation of the run fails (0: none)
  std::optional<uint32_t> fail_tag;
  std::optional<int64_t> air_delay_ns;
  std::optional<LinkFaults> link;
  bool report_allocations = false;
  bool keep_going = false;  // a script goes on past its mismatches
};

// One option at argv[*i]: false when it is not a fault option; true when it
// is, with *i on its last word, or with *error set when it is malformed.
bool ParseFaultOption(int argc, char** argv, int* i, FaultOptions* options, std::string* error);

// The options' lines of --help.
extern const char* const kFaultOptionsHelp;

// A script's fault command.
struct FaultCommand {
  enum class Kind : uint8_t { kFailAlloc, kFailTag, kClearFaults, kLink, kAirDelay, kRestart };
  Kind kind = Kind::kClearFaults;
  uint64_t count = 0;  // fail-alloc
  uint32_t tag = 0;    // fail-tag
  LinkFaults link;     // link
  int64_t ns = 0;      // air-delay
  bool has_role = false, sink_role = false;  // restart
};

// The words of a line, when its command is a fault command: true with the
// command, or false with *error; nullopt for another command.
std::optional<bool> ParseFaultLine(const std::vector<std::string>& words, FaultCommand* command, std::string* error);

// The script's lines for --help.
extern const char* const kFaultCommandsHelp;

// A run's knobs: made before its world, it arms the pool's faults (the air
// delay goes in through the world's options); OnRemote sets the link's
// controls once the remote is in range; End, after the world is gone,
// clears the faults and reports the run's allocations.
class FaultRun {
 public:
  explicit FaultRun(const FaultOptions& options);
  ~FaultRun();
  FaultRun(const FaultRun&) = delete;
  FaultRun& operator=(const FaultRun&) = delete;

  void OnRemote(sim::world::World& world, uint64_t address);
  // A script's command; false with *error when it cannot be carried out.
  bool Apply(const FaultCommand& command, sim::world::World& world, const uint64_t* address, std::string* error);
  // Clears the pool's faults; with --allocations, prints the run's count and
  // the allocation fault injection failed.
  void End();

 private:
  FaultOptions options_;
  unsigned long long first_ = 0;  // the pool's count when the run began
  bool ended_ = false;
};

// The air delay of a run: the option's when given, else the verb's own.
int64_t AirDelay(const FaultOptions& options, int64_t verb_default_ns);

}  // namespace cvnsim
