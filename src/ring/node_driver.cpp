#include "ring/node_driver.h"

namespace pulsefold {

NodeDriver::NodeDriver(RingNode& node, Alarm& alarm, LayerTimer* layer)
    : node_(node), alarm_(alarm), layer_(layer) {
  node_.ports().server->SetSink(this);
  node_.ports().client->SetSink(this);
  if (layer_) layer_->WatchExpiry([this] { Rearm(); });
}

NodeDriver::~NodeDriver() {
  if (layer_) layer_->WatchExpiry({});
  alarm_.Set(std::nullopt);
  node_.ports().server->SetSink(nullptr);
  node_.ports().client->SetSink(nullptr);
}

void NodeDriver::conServerUDPRead(const Payload& data, const Arrival& from) {
  node_.conServerUDPRead(alarm_.NowUs(), data, from);
  if (!delivering_) After();
}

void NodeDriver::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  node_.OnClientDatagram(alarm_.NowUs(), data, fromIp);
  if (!delivering_) After();
}

void NodeDriver::OnClientError(const std::string& message) {
  node_.OnClientError(alarm_.NowUs(), message);
  if (!delivering_) After();
}

void NodeDriver::OnAlarm() {
  // What has arrived is handled before the deadlines that came due: after a stall of the
  // process (a VM paused, SIGSTOP) the loop may turn to the alarm before the sockets, and the
  // answer waiting in the client socket or the beats in the server's would come too late.
  // (The heartbeat flash's frames alone need no look at the sockets.)
  const std::int64_t now = alarm_.NowUs();
  if (node_.RingDeadlineDue(now)) {
    delivering_ = true;
    if (node_.AwaitingReply()) node_.ports().client->DeliverWaiting();
    node_.TakeServerResumed();  // a hand-over that the answer ended: the server's turn follows
    if (!node_.HandOverRunning()) node_.ports().server->DeliverHeld();
    delivering_ = false;
  }
  if (layer_) {
    if (const auto due = layer_->NextExpiry(); due && *due <= now) layer_->OnExpiry(now);
  }
  node_.OnDeadline(now);
  After();
}

void NodeDriver::Rearm() {
  if (!layer_) {
    alarm_.Set(node_.NextDeadline());
    return;
  }
  std::optional<std::int64_t> at = node_.NextDeadline();
  if (const auto due = layer_->NextExpiry(); due && (!at || *due < *at)) at = due;
  alarm_.Set(at);
}

void NodeDriver::After() {
  // A hand-over that ended released what the server held back: handed in now that the node's
  // call has returned, then the timers that came due meanwhile (which may start and end
  // another). The alarm and the hook follow once, for the whole.
  while (node_.TakeServerResumed()) {
    delivering_ = true;
    node_.ports().server->DeliverHeld();
    delivering_ = false;
    node_.OnDeadline(alarm_.NowUs());
  }
  Rearm();
  if (afterInput) afterInput();
}

}  // namespace pulsefold
