// One node as every program and test assembles it: the ring core over two endpoints, its
// driver on one alarm, and with a key the guard and its endpoint wrappers between the two,
// the guard's expiry on the same alarm (the service, the desktop program, the simulator and
// the tests alike).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/auth_ports.h"
#include "auth/datagram_guard.h"
#include "ring/node_driver.h"
#include "ring/ring_node.h"

namespace pulsefold {

struct NodeKeys {
  const auth::Key* key = nullptr;        // none: an unkeyed node, the endpoints as they are
  const auth::Key* alsoOpens = nullptr;  // a second key that opens what arrives
  auth::SequenceSource sequence = auth::SequenceSource();
  auth::DatagramGuard::FloorOpener floor;  // none: no floor kept
  auth::Random random = auth::SystemRandom;
  // Hears of each sender whose datagrams are dropped for want of the key.
  std::function<void(const std::string&)> onWarning;
};

class NodeAssembly {
 public:
  // `alarm`'s owner calls driver().OnAlarm(); the others must outlive the assembly.
  NodeAssembly(ServerPort& server, ClientPort& client, Alarm& alarm, OperatorPort& op,
               WallClock& clock, EventPort* events, NodeKeys keys = {});
  ~NodeAssembly();
  NodeAssembly(const NodeAssembly&) = delete;
  NodeAssembly& operator=(const NodeAssembly&) = delete;

  RingNode& node() { return *node_; }
  const RingNode& node() const { return *node_; }
  NodeDriver& driver() { return *driver_; }
  // With a key: what its checks passed and dropped, and ReplaceKeys; null without one.
  auth::DatagramGuard* guard() { return guard_.get(); }
  const auth::DatagramGuard* guard() const { return guard_.get(); }

 private:
  std::unique_ptr<auth::DatagramGuard> guard_;
  std::unique_ptr<auth::KeyedPorts> keyed_;
  std::unique_ptr<RingNode> node_;      // after the adapters: destroyed before them
  std::unique_ptr<NodeDriver> driver_;  // and this before the node
};

}  // namespace pulsefold
