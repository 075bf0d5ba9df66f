// One RingNode over recording ports, in virtual time.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ring/ipv4.h"
#include "ring/node_driver.h"
#include "ring/ring_node.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"

namespace pulsefold::test {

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
  TestClock clock{sched};
  sim::RecordingOperator op;
  FailingServer server;
  sim::ScriptedClient client;
  sim::RecordingEvents events;
  RingNode node{NodePorts{&server, &client, &op, &clock, &events}};
  sim::SchedulerAlarm alarm{sched, [this] { driver.OnAlarm(); }};
  NodeDriver driver{node, alarm};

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
    node.tmrWatchdog().SetInterval(s.ReceiveTimeout * 5, 0);
    node.tmrAutoSend().SetInterval(s.HeartbeatInterval, 0);
    node.tmrWatchdog().Enable(0);
    driver.afterInput = [this] { NoteFires(); };
    driver.Rearm();
  }

  std::int64_t NowUs() const { return sched.Now() * 1000; }
  void Deliver(const std::string& data, const std::string& from = "10.0.0.2",
               std::uint16_t fromPort = 40000, std::uint16_t localPort = 5000) {
    server.Deliver(data, from, fromPort, localPort);
  }
  // A change made to the node's timers from outside takes effect from here on.
  void RunFor(std::int64_t ms) { RunTo(sched.Now() + ms); }
  void RunTo(std::int64_t t) {
    driver.Rearm();
    sched.RunUntil(t);
  }
  // When the watchdog and the hand-over timer ran.
  const std::vector<std::int64_t>& WatchdogFires() const { return watchdogFires_; }
  const std::vector<std::int64_t>& AutoSendFires() const { return autoSendFires_; }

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

  void NoteFires() {
    const auto& c = node.counters();
    for (; silences_ < c.silences; ++silences_) watchdogFires_.push_back(sched.Now());
    for (; handOvers_ < c.handOvers; ++handOvers_) autoSendFires_.push_back(sched.Now());
  }
  std::vector<std::int64_t> watchdogFires_, autoSendFires_;
  std::uint64_t silences_ = 0, handOvers_ = 0;

  static std::vector<std::string> Lines(const std::vector<sim::Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.ip + ":" + std::to_string(s.port) + " " + s.data);
    return out;
  }
};

}  // namespace pulsefold::test
