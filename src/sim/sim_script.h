// The command line of pulsefold-sim: the ring, the LAN and a script of timed events.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/virtual_lan.h"

namespace pulsefold::sim {

struct ScriptEvent {
  enum class Kind { Kill, Restart, Loss, Partition, Heal };
  Kind kind;
  std::int64_t atMs;
  int host = 0;
  double loss = 0;
  std::vector<std::vector<int>> groups;
};

struct SimScript {
  int nodes = 5;
  RingSettings ring;
  SegmentOptions lan;
  std::int64_t durationMs = 60'000;
  std::int64_t staggerMs = 0;  // programs start at seeded random moments within this span
  bool keyed = false;          // --key: every program with one ring key
  bool quiet = false;
  bool help = false;
  std::vector<ScriptEvent> events;  // in the order given
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError with a message that names the bad argument.
SimScript ParseSimArgs(const std::vector<std::string>& args);

// Every option of pulsefold-sim is one entry here, for the parser, --help and the manual page.
struct SimArgs;  // what the parser gathers (sim_script.cpp)
struct SimOption {
  const char* group;      // the heading it stands under: one of SimGroups()
  const char* name;       // without the leading "--"
  char letter;            // its one-letter form ("-q"), or 0
  const char* valueName;  // "N", "K@T"; null for a switch
  const char* help;       // as --help shows it: lower case, no full stop
  void (*read)(SimArgs& args, const std::string& option, const std::string& value);
};
struct SimGroup {
  const char* name;   // "Ring"
  const char* about;  // what --help adds to the heading in brackets, or null
  const char* note;   // a sentence after the group's options, or null
};
const std::vector<SimGroup>& SimGroups();
const std::vector<SimOption>& SimOptionTable();

// "90", "90s", "1.5s", "250ms", "2m", "1h": milliseconds; a plain number is seconds.
std::int64_t ParseDuration(std::string_view text);
// "1-3,5/6-8": the hosts of each group, checked against 1..nodes.
std::vector<std::vector<int>> ParseGroups(std::string_view text, int nodes);

// --help: what the program does, the options by group, what the summary gives, an example.
std::string SimUsage();

}  // namespace pulsefold::sim
