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
  LanOptions lan;
  std::int64_t durationMs = 60'000;
  std::int64_t staggerMs = 0;  // programs start at seeded random moments within this span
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

// "90", "90s", "1.5s", "250ms", "2m", "1h": milliseconds; a plain number is seconds.
std::int64_t ParseDuration(std::string_view text);
// "1-3,5/6-8": the hosts of each group, checked against 1..nodes.
std::vector<std::vector<int>> ParseGroups(std::string_view text, int nodes);

extern const char* const kSimUsage;

}  // namespace pulsefold::sim
