// One RingNode over recording ports, in virtual time.
#pragma once

#include <string>

#include "ring/ipv4.h"
#include "ring/ring_node.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"

namespace pulsefold::test {

struct NodeFixture {
  sim::Scheduler sched;
  sim::SimTimerFactory timers{sched};
  sim::SimWallClock clock{sched};
  sim::RecordingOperator op;
  sim::ScriptedServer server;
  sim::ScriptedClient client{sched};
  RingNode node{NodePorts{&server, &client, &op, &clock, &timers}};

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

  void Deliver(const std::string& data, const std::string& from = "10.0.0.2") {
    server.Deliver(data, from);
  }
  void RunFor(std::int64_t ms) { sched.RunUntil(sched.Now() + ms); }
};

}  // namespace pulsefold::test
