// What tests and benchmarks change in a RingNode that nothing else may change from outside: its
// countdowns and its System Log. Only fixtures use it (sim/one_node.h); a test asks them.
#pragma once

#include <cstdint>
#include <string>

#include "ring/ring_node.h"

namespace pulsefold {

class RingNodeTestPeer {
 public:
  static void SetHandOverPeriod(RingNode& node, std::int32_t ms, std::int64_t nowUs) {
    node.autoSend_.SetInterval(ms, nowUs);
  }
  static void SetWatchdogPeriod(RingNode& node, std::int32_t ms, std::int64_t nowUs) {
    node.watchdog_.SetInterval(ms, nowUs);
  }
  static void StartHandOverTimer(RingNode& node, std::int64_t nowUs) {
    node.autoSend_.Enable(nowUs);
  }
  static void StartWatchdog(RingNode& node, std::int64_t nowUs) { node.watchdog_.Enable(nowUs); }
  static void AddLogMessage(RingNode& node, const std::string& text) { node.AddLogMessage(text); }
};

}  // namespace pulsefold
