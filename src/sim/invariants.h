// What must hold after every event, whatever came before: for one node on its own, and for a
// whole ring on the virtual LAN. The scenario tests check these after every event of the LAN,
// the fuzzers after every step.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ring/ring_node.h"
#include "sim/virtual_lan.h"

namespace pulsefold::sim {

// Where the node's endpoints and alarm stand; what is not known is not checked.
struct NodeSurroundings {
  std::optional<bool> serverPaused, clientListening, alarmArmed;
};

// The offline list holds no name twice; the log keeps at most 27 lines, in order; the list
// fits a datagram; no token is kept during a hand-over; the server holds datagrams back and the
// client listens exactly while a hand-over runs; the alarm is set while the node has a deadline.
// Returns what is broken, or nothing.
std::optional<std::string> BrokenInvariant(const RingNode& node, const NodeSurroundings& around);

// Every node of a ring on the virtual LAN after every event: the node's own invariants, every
// node that handled a beat holds the list the first one to handle it held, and (unless turned
// off) each ring list is a rotation of the configured one. The first broken one is reported.
class RingInvariants : public LanObserver {
 public:
  RingInvariants(VirtualLan& lan, std::function<void(const std::string&)> onBroken);
  bool listsAreRotations = true;
  std::map<int, std::string> ringOf;  // each host's configured list, for the rotation check

  bool WatchesDatagrams() const override { return true; }
  void OnHandled(int host, const std::string& data, const Arrival&, bool repeat,
                 bool dropped) override;
  void CheckAll();

 private:
  void Broken(const std::string& what);

  VirtualLan& lan_;
  std::function<void(const std::string&)> onBroken_;
  std::map<std::string, std::pair<int, std::string>> afterBeat_;
  bool broken_ = false;
};

}  // namespace pulsefold::sim
