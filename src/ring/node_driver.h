// Feeds one RingNode from its endpoints and its alarm: every datagram, client event and alarm
// reaches the node with the current time, and after each the alarm is set to the node's next
// deadline. Nothing reaches the node from inside one of its calls: what a hand-over held back
// is handed in after the call that ended it. Every adapter (sockets, virtual LAN, tests) runs
// its nodes through one of these.
#pragma once

#include <functional>
#include <optional>

#include "ring/ring_node.h"

namespace pulsefold {

// A layer between the node and its endpoints with deadlines of its own (the keyed exchange):
// the driver arms its one alarm for the earlier of the node's deadline and the layer's.
class LayerTimer {
 public:
  virtual ~LayerTimer() = default;
  virtual std::optional<std::int64_t> NextExpiry() const = 0;
  // Runs what came due by `nowUs`; hands nothing to the node.
  virtual void OnExpiry(std::int64_t nowUs) = 0;
  // `moved` is to run whenever NextExpiry moved outside the driver's calls.
  virtual void WatchExpiry(std::function<void()> moved) = 0;
};

class NodeDriver : public ServerSink, public ClientSink {
 public:
  // Becomes the sink of the node's two endpoints; the alarm's owner calls OnAlarm.
  // `layer`, if any, shares the alarm.
  NodeDriver(RingNode& node, Alarm& alarm, LayerTimer* layer = nullptr);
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
  LayerTimer* layer_;
  bool delivering_ = false;  // handing in what the server held: After follows for all at once
};

}  // namespace pulsefold
