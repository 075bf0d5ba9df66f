// Feeds one RingNode from its endpoints and its alarm: every datagram, client event and alarm
// reaches the node with the current time, and after each the alarm is set to the node's next
// deadline. Nothing reaches the node from inside one of its calls: what a hand-over held back
// is handed in after the call that ended it. Every adapter (sockets, virtual LAN, tests) runs
// its nodes through one of these.
#pragma once

#include <functional>

#include "ring/ring_node.h"

namespace pulsefold {

class NodeDriver : public ServerSink, public ClientSink {
 public:
  // Becomes the sink of the node's two endpoints; the alarm's owner calls OnAlarm.
  NodeDriver(RingNode& node, Alarm& alarm);
  ~NodeDriver() override;
  NodeDriver(const NodeDriver&) = delete;
  NodeDriver& operator=(const NodeDriver&) = delete;

  RingNode& node() { return node_; }
  std::int64_t NowUs() const { return alarm_.NowUs(); }

  void conServerUDPRead(const Payload& data, const Arrival& from) override;
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override;
  void OnClientError(const std::string& message) override;
  void OnAlarm();

  // For a change made to the node from outside (start-up, a test): the alarm follows it.
  void Rearm();
  // An input from outside (a stop, a reload): `input` gets the current time, then the driver
  // follows it as any input: what it released, the alarm, the hook.
  template <class Fn>
  void Input(Fn&& input) {
    input(alarm_.NowUs());
    After();
  }
  // Runs after every input the driver hands on, for bookkeeping that watches the node.
  std::function<void()> afterInput;

 private:
  void After();

  RingNode& node_;
  Alarm& alarm_;
  bool delivering_ = false;  // handing in what the server held: After follows for all at once
};

}  // namespace pulsefold
