// One RingNode over recording ports in virtual time: the node, its driver and its alarm on one
// scheduler, the wiring that the unit tests, the fuzzers, the benchmarks and the widget tests
// share. The ports are parameters, so that a harness can put its own in (a server that counts,
// a client that fails, the main window as the operator side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ring/ipv4.h"
#include "ring/node_driver.h"
#include "ring/ring_node.h"
#include "setup/startup.h"
#include "sim/invariants.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"
#include "sim/virtual_lan.h"

namespace pulsefold::sim {

// Local time that follows virtual time, unless a test fixes it.
class NodeClock : public WallClock {
 public:
  explicit NodeClock(const Scheduler& s) : follow_(s) {}
  LocalTime Now() const override { return fixed ? *fixed : follow_.Now(); }
  std::optional<LocalTime> fixed;

 private:
  SimWallClock follow_;
};

template <class Server = ScriptedServer, class Client = ScriptedClient,
          class Operator = RecordingOperator, class Clock = NodeClock>
struct OneNode {
  // `withEvents`: the node reports its typed events to `events` (a benchmark leaves them out).
  explicit OneNode(bool withEvents = true)
      : node(NodePorts{&server, &client, &op, &clock, withEvents ? &events : nullptr}) {}

  // The node at `own` in ring `list`, set up by hand as start-up leaves it: the values, the
  // configured members, the own address local, the timer periods, the watchdog running.
  void SetUp(const std::string& list, const std::string& own, const RingSettings& values) {
    NodeConfig c;
    c.ServerList = list;
    c.OwnIP = own;
    c.Port = values.port;
    c.HeartbeatInterval = values.heartbeatInterval;
    c.ReceiveTimeout = values.receiveTimeout;
    c.RetryCount = values.retryCount;
    c.ShowMessage = values.showMessage;
    c.MessageTime = values.messageTime;
    c.NetName = values.netName;
    for (const auto& [address, alias] : values.aliases) {
      c.AliasList.push_back(address);
      c.AliasList.push_back(alias);
    }
    if (auto ip = ParseIPv4(own)) server.localAddresses.insert(*ip);
    node.Configure(c, 0);
    node.StartWatchdog(0);
    driver.Rearm();
  }

  // The node's invariants with what its endpoints and alarm show (sim/invariants.h).
  std::optional<std::string> Broken() const {
    NodeSurroundings around;
    around.serverPaused = server.paused;
    around.clientListening = client.Waiting();
    around.alarmArmed = alarm.Armed();
    return BrokenInvariant(node, around);
  }

  // The real start-up over `env`, now; the alarm follows the node after it.
  std::optional<std::string> Start(const StartupEnv& env) {
    auto failed = RunStartup(node, env, driver.NowUs());
    driver.Rearm();
    return failed;
  }

  Scheduler sched;
  Clock clock{sched};
  Operator op;
  Server server;
  Client client;
  RecordingEvents events;
  RingNode node;
  SchedulerAlarm alarm{sched, [this] { driver.OnAlarm(); }};
  NodeDriver driver{node, alarm};
};

}  // namespace pulsefold::sim
