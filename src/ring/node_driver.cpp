#include "ring/node_driver.h"

namespace pulsefold {

NodeDriver::NodeDriver(RingNode& node, Alarm& alarm) : node_(node), alarm_(alarm) {
  node_.ports().server->SetSink(this);
  node_.ports().client->SetSink(this);
}

NodeDriver::~NodeDriver() {
  alarm_.Set(std::nullopt);
  node_.ports().server->SetSink(nullptr);
  node_.ports().client->SetSink(nullptr);
}

void NodeDriver::conServerUDPRead(const Payload& data, const Arrival& from) {
  ++depth_;
  node_.conServerUDPRead(alarm_.NowUs(), data, from);
  After();
}

void NodeDriver::OnClientDatagram(const std::string& data, const std::string& fromIp) {
  ++depth_;
  node_.OnClientDatagram(alarm_.NowUs(), data, fromIp);
  After();
}

void NodeDriver::OnClientError(const std::string& message) {
  ++depth_;
  node_.OnClientError(alarm_.NowUs(), message);
  After();
}

void NodeDriver::OnAlarm() {
  ++depth_;
  node_.OnDeadline(alarm_.NowUs());
  After();
}

void NodeDriver::Rearm() { alarm_.Set(node_.NextDeadline()); }

void NodeDriver::After() {
  // A hand-over that ends hands the datagrams it held back in from inside the call: the
  // outermost input sets the alarm.
  if (--depth_ > 0) return;
  Rearm();
  if (afterInput) afterInput();
}

}  // namespace pulsefold
