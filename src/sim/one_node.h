// One RingNode over recording ports in virtual time: the node assembly (node_assembly.h) and its
// alarm on one scheduler, the wiring that the unit tests, the fuzzers, the benchmarks and the
// widget tests share. The ports are parameters, so that a harness can put its own in (a server that
// counts, a client that fails, the main window as the operator side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "auth/node_assembly.h"
#include "ring/ipv4.h"
#include "ring/node_driver.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"
#include "sim/invariants.h"
#include "sim/node_test_peer.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"
#include "sim/virtual_lan.h"
#include "startup/startup.h"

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
      : assembly(server, client, alarm, op, clock, withEvents ? &events : nullptr),
        node(assembly.node()),
        driver(assembly.driver()) {}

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

  // What a test sets from outside, now; it takes effect once the driver rearms (RunFor).
  // The ring list as a token of it leaves it: `list`, with its first entry next.
  void SetList(const std::string& list) {
    node.state().ServerList = list;
    node.state().NextNode = FirstEntry(list);
  }
  // This node holds the token (with `list`, where given): its hand-over is due one period
  // from now.
  void HoldToken() { RingNodeTestPeer::StartHandOverTimer(node, driver.NowUs()); }
  void HoldToken(const std::string& list) {
    SetList(list);
    HoldToken();
  }
  // A watchdog period far beyond any test's run, so that no silence comes between.
  void SilenceWatchdog() { SetWatchdogPeriod(1'000'000); }
  void SetWatchdogPeriod(std::int32_t ms) {
    RingNodeTestPeer::SetWatchdogPeriod(node, ms, driver.NowUs());
  }
  // The hand-over period, as the Heartbeat Intervall of the configuration sets it.
  void SetHandOverPeriod(std::int32_t ms) {
    node.state().HeartbeatInterval = ms;
    RingNodeTestPeer::SetHandOverPeriod(node, ms, driver.NowUs());
  }
  void SetRetryCount(std::int32_t n) { node.state().RetryCount = n; }
  // The alias list: address, name, address, name...
  void SetAliases(AliasTable aliases) { node.state().AliasList = std::move(aliases); }
  void AddLogMessage(const std::string& text) { RingNodeTestPeer::AddLogMessage(node, text); }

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
  SchedulerAlarm alarm{sched, [this] { driver.OnAlarm(); }};
  NodeAssembly assembly;  // unkeyed: the node's endpoints are the ports above
  RingNode& node;
  NodeDriver& driver;
};

}  // namespace pulsefold::sim
