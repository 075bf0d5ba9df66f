/*
 * Puts a node together from the endpoints inwards. With a key, the guard and the wrapped endpoints
 * are made first and take the place of the caller's endpoints in `ports`; the ring node is then
 * built on that struct, and the driver on the node. Without a key, guard and wrappers stay null.
 */
#include "auth/node_assembly.h"

namespace pulsefold {

NodeAssembly::NodeAssembly(ServerPort& server, ClientPort& client, Alarm& alarm, OperatorPort& op,
                           WallClock& clock, EventPort* events, NodeKeys keys) {
  NodePorts ports{&server, &client, &op, &clock, events};
  if (keys.key) {
    guard_ = std::make_unique<auth::DatagramGuard>(*keys.key, 0, std::move(keys.sequence), 2048,
                                                   std::move(keys.random));
    // The guard's constructor takes one key, so the second comes in by setting the pair, with the
    // first unchanged.
    if (keys.alsoOpens) guard_->ReplaceKeys(*keys.key, keys.alsoOpens);
    if (keys.onWarning)
      guard_->SetReporter(
          [warn = keys.onWarning](const std::string& sender, auth::CheckStatus status) {
            warn(auth::ReportText(sender, status));
          });
    if (keys.floor) guard_->KeepFloorWith(std::move(keys.floor));
    keyed_ = std::make_unique<auth::KeyedPorts>(server, client, *guard_,
                                                [&alarm] { return alarm.NowUs(); });
    ports.server = &keyed_->server();
    ports.client = &keyed_->client();
  }
  node_ = std::make_unique<RingNode>(ports);
  driver_ = std::make_unique<NodeDriver>(*node_, alarm, keyed_.get());
}

NodeAssembly::~NodeAssembly() {
  driver_.reset();
  node_.reset();
}

}  // namespace pulsefold
