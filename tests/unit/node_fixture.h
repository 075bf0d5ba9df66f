// One RingNode over recording ports, in virtual time, with the helpers the unit tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/one_node.h"

namespace pulsefold::test {

using TestClock = sim::NodeClock;

// The values the unit tests' nodes run with.
inline sim::RingSettings UnitValues() {
  sim::RingSettings v;
  v.receiveTimeout = 200;
  v.retryCount = 1;
  v.netName.clear();
  return v;
}

struct NodeFixture : sim::OneNode<> {
  // A node at `own` in ring `list`, set up as start-up leaves it.
  explicit NodeFixture(const std::string& list = "10.0.0.1,10.0.0.2,10.0.0.3",
                       const std::string& own = "10.0.0.1") {
    driver.afterInput = [this] { NoteFires(); };
    SetUp(list, own, UnitValues());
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
