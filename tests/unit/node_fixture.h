// One RingNode over recording ports, in virtual time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ring/ipv4.h"
#include "ring/ring_node.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"

namespace pulsefold::test {

// Virtual-time timers that also note when each one fires, so that a test can tell a restarted
// countdown from one that ran on.
class RecordingTimers : public TimerFactory {
 public:
  explicit RecordingTimers(sim::Scheduler& s) : sched_(s), inner_(s) {}
  std::unique_ptr<TimerPort> CreateTimer(std::function<void()> onFire) override {
    const int id = static_cast<int>(created_.size());
    auto timer = inner_.CreateTimer([this, id, fn = std::move(onFire)] {
      fires_.push_back({id, sched_.Now()});
      fn();
    });
    created_.push_back(timer.get());
    return timer;
  }
  // Which of the created timers sits behind `outer`; call while `outer` is disabled.
  int Identify(TimerPort& outer) {
    const std::int32_t keep = outer.Interval();
    outer.SetInterval(-424242);
    int id = -1;
    for (std::size_t i = 0; i < created_.size(); ++i)
      if (created_[i]->Interval() == -424242) id = static_cast<int>(i);
    outer.SetInterval(keep);
    return id;
  }
  std::vector<std::int64_t> FireTimes(int id) const {
    std::vector<std::int64_t> out;
    for (const auto& f : fires_)
      if (f.timer == id) out.push_back(f.at);
    return out;
  }

 private:
  struct Fire {
    int timer;
    std::int64_t at;
  };
  sim::Scheduler& sched_;
  sim::SimTimerFactory inner_;
  std::vector<TimerPort*> created_;
  std::vector<Fire> fires_;
};

// A server endpoint whose n-th send (counted from 0, successful or not) can be made to fail.
class FailingServer : public sim::ScriptedServer {
 public:
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    Count();
    ScriptedServer::SendTo(ip, port, data);
  }
  void Broadcast(std::uint16_t port, const std::string& data) override {
    Count();
    ScriptedServer::Broadcast(port, data);
  }
  // From now on, the sends numbered in `which` (0 is the next one) throw.
  void FailSends(std::set<int> which) {
    failing_ = std::move(which);
    attempts_ = 0;
  }

 private:
  void Count() {
    if (failing_.count(attempts_++)) throw NetError(failMessage);
  }
  std::set<int> failing_;
  int attempts_ = 0;
};

// Local time that follows virtual time, unless a test fixes it.
class TestClock : public WallClock {
 public:
  explicit TestClock(const sim::Scheduler& s) : follow_(s) {}
  LocalTime Now() const override { return fixed ? *fixed : follow_.Now(); }
  std::optional<LocalTime> fixed;

 private:
  sim::SimWallClock follow_;
};

struct NodeFixture {
  sim::Scheduler sched;
  RecordingTimers timers{sched};
  TestClock clock{sched};
  sim::RecordingOperator op;
  FailingServer server;
  sim::ScriptedClient client{sched};
  sim::RecordingEvents events;
  RingNode node{NodePorts{&server, &client, &op, &clock, &timers, &events}};
  int watchdogId = timers.Identify(node.tmrWatchdog());
  int autoSendId = timers.Identify(node.tmrAutoSend());

  // A node at `own` in ring `list`, set up as start-up leaves it.
  explicit NodeFixture(const std::string& list = "10.0.0.1,10.0.0.2,10.0.0.3",
                       const std::string& own = "10.0.0.1") {
    NodeState& s = node.state();
    s.ServerList = list;
    s.OwnIP = own;
    s.Port = 5000;
    s.HeartbeatInterval = 1000;
    s.ReceiveTimeout = 200;
    s.RetryCount = 1;
    s.ShowMessage = "Y";
    s.MessageTime = 3000;
    node.SetConfiguredMembers(list);
    if (auto ip = ParseIPv4(own)) server.localAddresses.insert(*ip);
    node.tmrWatchdog().SetInterval(s.ReceiveTimeout * 5);
    node.tmrAutoSend().SetInterval(s.HeartbeatInterval);
    node.tmrWatchdog().SetEnabled(true);
  }

  void Deliver(const std::string& data, const std::string& from = "10.0.0.2",
               std::uint16_t fromPort = 40000, std::uint16_t localPort = 5000) {
    server.Deliver(data, from, fromPort, localPort);
  }
  void RunFor(std::int64_t ms) { sched.RunUntil(sched.Now() + ms); }
  std::vector<std::int64_t> WatchdogFires() const { return timers.FireTimes(watchdogId); }
  std::vector<std::int64_t> AutoSendFires() const { return timers.FireTimes(autoSendId); }

  // What the server endpoint sent, as "address:port payload".
  std::vector<std::string> ServerSends() const { return Lines(server.sent); }
  std::vector<std::string> ClientSends() const { return Lines(client.sent); }
  // The log's texts without their time stamps, in the order they were added.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> out;
    for (const auto& l : op.logLines) out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
  }
  // Notices as "colour:text".
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& n : op.notices) out.push_back(std::string(ColorName(n.color)) + ":" + n.text);
    return out;
  }

  static std::vector<std::string> Lines(const std::vector<sim::Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.ip + ":" + std::to_string(s.port) + " " + s.data);
    return out;
  }
};

}  // namespace pulsefold::test
