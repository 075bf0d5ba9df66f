// The virtual LAN's links, hosts, clock and addresses behave as the ring needs (the endpoint
// contract of ring/ports.h is held in tests/contract, over the LAN and the sockets alike).
#include "sim/virtual_lan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ring/datagram.h"
#include "sim/scheduler.h"

namespace pulsefold {
namespace {

using sim::Scheduler;
using sim::VirtualLan;

// One datagram as the ring port's sink received it, with its virtual arrival time in microseconds,
// because the LAN's 200 us latency would not show in whole milliseconds.
struct Got {
  std::int64_t atUs;
  std::string data;
  Arrival from;
};

struct ServerLog : ServerSink {
  explicit ServerLog(Scheduler& s) : s_(s) {}
  void conServerUDPRead(const Payload& data, const Arrival& from) override {
    // The text behind the payload is copied into the log, so a test can read it long after the
    // call has returned.
    got.push_back({s_.NowMicros(), *data, from});
  }
  std::vector<Got> got;
  Scheduler& s_;
};

// Datagrams and errors share one list, so a test that checks its size also proves that nothing of
// the other kind came. The entry events[i] happened at atUs[i]; Add keeps the two in step.
struct ClientLog : ClientSink {
  explicit ClientLog(Scheduler& s) : s_(s) {}
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override {
    Add("datagram " + data + " from " + fromIp);
  }
  void OnClientError(const std::string& message) override { Add("error " + message); }
  void Add(const std::string& what) {
    events.push_back(what);
    atUs.push_back(s_.NowMicros());
  }
  std::vector<std::string> events;
  std::vector<std::int64_t> atUs;
  Scheduler& s_;
};

// Hosts 10.77.0.1 .. 10.77.0.n with bare endpoints; the servers listen on port 5000.
struct BareLan {
  // Hosts are numbered from 1 and the vectors from 0, hence the k - 1 in the accessors. The logs
  // are held by pointer because the endpoints keep the address of their sink, which must not move
  // when the vectors grow.
  explicit BareLan(int n, sim::SegmentOptions o = {}) : lan(sched, o) {
    for (int k = 1; k <= n; ++k) {
      lan.AddHost("10.77.0." + std::to_string(k), "");
      auto e = lan.StartBare(k);
      servers.push_back(std::make_unique<ServerLog>(sched));
      clients.push_back(std::make_unique<ClientLog>(sched));
      e.server->SetSink(servers.back().get());
      e.client->SetSink(clients.back().get());
      e.server->Open("10.77.0." + std::to_string(k), 5000);
      ends.push_back(e);
    }
  }
  ServerPort& Server(int k) { return *ends[k - 1].server; }
  ClientPort& Client(int k) { return *ends[k - 1].client; }
  ServerLog& ServerGot(int k) { return *servers[k - 1]; }
  ClientLog& ClientGot(int k) { return *clients[k - 1]; }

  // Must stay above lan: members are built in the order of declaration, and lan's constructor
  // takes the scheduler.
  Scheduler sched;
  VirtualLan lan;
  std::vector<VirtualLan::Endpoints> ends;
  std::vector<std::unique_ptr<ServerLog>> servers;
  std::vector<std::unique_ptr<ClientLog>> clients;
};

TEST(LanBroadcast, ReachesEveryRunningHostOnItsSideTheSenderIncludedAfterTheLatency) {
  BareLan b(5);
  b.lan.Kill(3);
  b.lan.Partition({{5}});
  // Moves the clock off zero, so that the arrival at 10'200 us below is 10 ms of running plus 200
  // us of latency.
  b.lan.RunFor(10);
  b.Server(1).Broadcast(5000, "B1");
  b.Server(1).Broadcast(5001, "elsewhere");  // no ring port there
  b.lan.RunFor(1);
  for (int k : {1, 2, 4}) {
    // Exactly one datagram also shows that the broadcast to port 5001 did not end up at port 5000.
    ASSERT_EQ(b.ServerGot(k).got.size(), 1u) << "host " << k;
    const Got& g = b.ServerGot(k).got[0];
    EXPECT_EQ(g.data, "B1");
    EXPECT_EQ(g.atUs, 10'200);
    EXPECT_EQ(g.from.peerIp, "10.77.0.1");
    EXPECT_EQ(g.from.localPort, 5000);
  }
  EXPECT_TRUE(b.ServerGot(5).got.empty()) << "across the partition";
  b.lan.Heal();
  b.Server(2).Broadcast(5000, "B2");
  b.lan.RunFor(1);
  // One, not two: what was sent during the partition is lost and does not turn up after the
  // healing.
  EXPECT_EQ(b.ServerGot(5).got.size(), 1u);
}

TEST(SegmentClient, ATokenLeavesFromAPortOfItsOwnAndTheReplyComesBackThere) {
  BareLan b(2);
  b.Client(1).Open();
  b.Client(1).SetDestination("10.77.0.2", 5000);
  b.Client(1).Send("token");
  b.lan.RunFor(1);
  ASSERT_EQ(b.ServerGot(2).got.size(), 1u);
  const Arrival from = b.ServerGot(2).got[0].from;
  EXPECT_EQ(from.peerIp, "10.77.0.1");
  EXPECT_NE(from.peerPort, 5000) << "the client has a port of its own";
  b.Client(1).Listen(true);
  // The reply goes to the address and port read from the arrival, just as a ring member answers a
  // token.
  b.Server(2).SendTo(from.peerIp, from.peerPort, "OK");
  b.lan.RunFor(1);
  EXPECT_EQ(b.ClientGot(1).events, std::vector<std::string>{"datagram OK from 10.77.0.2"});
  EXPECT_TRUE(b.ServerGot(1).got.empty()) << "the reply went to the client, not the ring port";
}

// A killed program's host either stays silent or refuses; a refusal fails the wait only when it
// comes from the host the token went to.
TEST(SegmentClient, ARefusalFromTheDestinationFailsTheWait) {
  BareLan b(3);
  // The flag chooses how the dead host behaves: with true it refuses what reaches it, with false
  // it says nothing.
  b.lan.Kill(2, true);
  b.lan.Kill(3, false);
  ClientPort& c = b.Client(1);
  ClientLog& log = b.ClientGot(1);
  c.Open();
  c.SetDestination("10.77.0.2", 5000);
  c.Send("token");
  c.Listen(true);
  // Still the time of sending, since the clock moves only while the LAN runs. The token takes 200
  // us and the refusal another 200, which makes the 400 below.
  const std::int64_t sent = b.sched.NowMicros();
  b.lan.RunFor(200);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0], "error Socket Error # 111\r\nConnection refused");
  EXPECT_EQ(log.atUs[0] - sent, 400) << "there and back";

  c.SetDestination("10.77.0.3", 5000);
  c.Send("token");
  c.Listen(true);
  b.lan.RunFor(200);
  EXPECT_EQ(log.events.size(), 1u) << "a silent host";

  // The refusal for a token sent earlier does not fail a wait for another host.
  c.SetDestination("10.77.0.2", 5000);
  // Host 2 refuses this token, but by the time the refusal arrives the client is waiting for host
  // 3, so the count of events stays at 1.
  c.Send("token");
  c.SetDestination("10.77.0.3", 5000);
  c.Send("token");
  c.Listen(true);
  b.lan.RunFor(200);
  EXPECT_EQ(log.events.size(), 1u);
}

TEST(LanLinks, LossFollowsTheSeedAndCanBeSetPerLink) {
  // Sends 200 numbered datagrams over a fresh LAN and returns the numbers that arrived, such as
  // "0,3,4,". Comparing two such strings compares which datagrams were lost, not just how many.
  const auto run = [](std::uint64_t seed) {
    sim::SegmentOptions o;
    o.loss = 0.5;
    o.seed = seed;
    BareLan b(2, o);
    for (int i = 0; i < 200; ++i) b.Server(1).SendTo("10.77.0.2", 5000, std::to_string(i));
    b.lan.RunFor(1);
    std::string received;
    for (const auto& g : b.ServerGot(2).got) received += g.data + ",";
    return received;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
  const std::string some = run(7);
  // Each number received is followed by one comma, so the commas count the datagrams. With a loss
  // of 0.5 about 100 of 200 arrive, and the bounds of 60 and 140 leave ample room for chance.
  const auto count = std::count(some.begin(), some.end(), ',');
  EXPECT_GT(count, 60);
  EXPECT_LT(count, 140);

  BareLan b(3);
  b.lan.SetLinkLoss(1, 2, 1.0);
  b.lan.Disconnect(1, 3);
  b.Server(1).Broadcast(5000, "B");
  b.lan.RunFor(1);
  EXPECT_EQ(b.ServerGot(1).got.size(), 1u) << "a host always hears itself";
  EXPECT_TRUE(b.ServerGot(2).got.empty());
  EXPECT_TRUE(b.ServerGot(3).got.empty());
  // A loss of -1 takes back the setting for this link, and the next broadcast gets through again.
  b.lan.SetLinkLoss(1, 2, -1);
  b.lan.Reconnect(1, 3);
  b.Server(1).Broadcast(5000, "B");
  b.lan.RunFor(1);
  EXPECT_EQ(b.ServerGot(2).got.size(), 1u);
  EXPECT_EQ(b.ServerGot(3).got.size(), 1u);
}

TEST(LanLinks, JitterAndLinkLatencyDelayEachDatagramWithinTheirBounds) {
  sim::SegmentOptions o;
  o.jitterUs = 500;
  BareLan b(3, o);
  // The link's latency replaces the general 200 us and the jitter of up to 500 us comes on top:
  // 5000 to 5500 us for host 3, 200 to 700 us for the others, host 1 hearing itself included. All
  // is sent at time zero, so arrival times are delays.
  b.lan.SetLinkLatency(1, 3, 5000);
  for (int i = 0; i < 20; ++i) b.Server(1).Broadcast(5000, std::to_string(i));
  b.lan.RunFor(10);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(b.ServerGot(k).got.size(), 20u);
    for (const auto& g : b.ServerGot(k).got) {
      EXPECT_GE(g.atUs, k == 3 ? 5000 : 200);
      EXPECT_LE(g.atUs, k == 3 ? 5500 : 700);
    }
  }
}

TEST(LanHost, AProgramStartsUpOneSecondAfterItStartsFromItsConfiguration) {
  Scheduler s;
  VirtualLan lan(s);
  sim::RingSettings r;
  r.heartbeatInterval = 700;
  r.receiveTimeout = 300;
  r.port = 6000;
  lan.AddRing(3, r);
  // The own address is left empty, so host 2 has to find it among its local addresses.
  lan.SetConfig(2, sim::MakeConfigText("10.77.0.1,10.77.0.2,10.77.0.3", "", r));
  // A word stands on the third line, where the port belongs; this leads to the yellow notice
  // checked below.
  lan.SetConfig(3, "10.77.0.1,10.77.0.2,10.77.0.3\n10.77.0.3\nport\n");
  // The programs start at 500 ms, so the second of start-up is measured from their start and not
  // from time zero.
  lan.RunFor(500);
  lan.StartAll();
  // Stopping at 999 ms and then adding 1 pins the moment: the node exists from the start but is
  // ready only after the full second.
  lan.RunFor(999);
  ASSERT_NE(lan.Node(1), nullptr);
  EXPECT_FALSE(lan.Ready(1));
  lan.RunFor(1);
  ASSERT_TRUE(lan.Ready(1));
  const NodeState& st = lan.Node(1)->state();
  EXPECT_EQ(st.ServerList, "10.77.0.1,10.77.0.2,10.77.0.3");
  EXPECT_EQ(st.OwnIP, "10.77.0.1");
  EXPECT_EQ(st.Port, 6000);
  EXPECT_EQ(lan.Node(1)->tmrWatchdog().Interval(), 1500);
  EXPECT_EQ(lan.Node(1)->tmrAutoSend().Interval(), 700);
  EXPECT_EQ(lan.Node(2)->state().OwnIP, "10.77.0.2") << "found by the host lookup";
  ASSERT_EQ(lan.Notices(3).size(), 1u);
  EXPECT_EQ(lan.Notices(3)[0].text, "Config Error [Port] !");
  EXPECT_EQ(lan.Notices(3)[0].color, Color::Yellow);

  // Killed, the program and its timers are gone; restarted, it starts up a second later.
  lan.Kill(1);
  EXPECT_EQ(lan.Node(1), nullptr);
  lan.Restart(1);
  lan.RunFor(999);
  EXPECT_FALSE(lan.Ready(1));
  lan.RunFor(1);
  EXPECT_TRUE(lan.Ready(1));
}

TEST(LanHost, AnOwnAddressOfAnotherHostFailsTheStartUp) {
  Scheduler s;
  VirtualLan lan(s);
  struct Failures : sim::LanObserver {
    void OnHostEvent(int host, sim::HostEvent e, const std::string& detail) override {
      if (e == sim::HostEvent::StartupFailed) seen.push_back(std::to_string(host) + ": " + detail);
    }
    std::vector<std::string> seen;
  } failures;
  lan.AddObserver(&failures);
  lan.AddRing(2, {});
  // Host 2 claims the address of host 1. Only host 2 fails, and the single entry expected in seen
  // shows that host 1 reported no failure.
  lan.SetConfig(2, sim::MakeConfigText("10.77.0.1,10.77.0.2", "10.77.0.1", {}));
  lan.StartAll();
  lan.RunFor(1000);
  EXPECT_TRUE(lan.Ready(1));
  EXPECT_FALSE(lan.Ready(2));
  EXPECT_EQ(failures.seen,
            std::vector<std::string>{"2: Socket Error # 99\r\nCannot assign requested address"});
}

TEST(LanAddresses, RingsOfAnySizeGetAddressesWhoseListFitsADatagram) {
  EXPECT_EQ(sim::HostAddress(1, 5), "10.77.0.1");
  // Each third octet holds 250 hosts, so host 251 is the first of the next one.
  EXPECT_EQ(sim::HostAddress(251, 300), "10.77.1.1");
  // Large rings get one-digit octets, counted from zero: host 1000 is 999 and becomes 1.9.9.9. At
  // 7 characters each, 1000 addresses and their 999 commas take 7999 bytes.
  EXPECT_EQ(sim::HostAddress(1, 1000), "1.0.0.0");
  EXPECT_EQ(sim::HostAddress(1000, 1000), "1.9.9.9");
  EXPECT_EQ(sim::HostAddress(1, sim::kMaxRingSize + 1), "");
  for (int n : {100, 600, 700, 1000, sim::kMaxRingSize}) {
    std::size_t length = 0;
    for (int k = 1; k <= n; ++k) length += sim::HostAddress(k, n).size() + 1;
    // The sum has one comma too many, hence length - 1. The list must also leave a byte free for
    // the letter put in front of it, as in a beat, "B" and then the list.
    EXPECT_LE(length - 1, kMaxDatagram - 1) << n << " members";
  }
}

TEST(SimScheduler, RunsByTimeThenByOrderOfSchedulingInMicroseconds) {
  Scheduler s;
  std::string order;
  // At takes milliseconds and AtMicros microseconds. This one is scheduled first but runs after
  // "b", which is due at 1500 us, and before "d", which has the same time but was scheduled later.
  s.At(2, [&] { order += "c"; });
  s.AtMicros(1500, [&] { order += "b"; });
  const auto cancelled = s.At(1, [&] { order += "x"; });
  s.At(1, [&] {
    order += "a";
    s.At(0, [&] { order += "!"; });  // never before now: after what is due now
  });
  s.At(2, [&] { order += "d"; });
  EXPECT_TRUE(s.Pending(cancelled));
  s.Cancel(cancelled);
  EXPECT_FALSE(s.Pending(cancelled));
  s.Cancel(cancelled);  // twice is harmless
  // Two ran, "a" and the "!" it scheduled; the cancelled one is not counted.
  EXPECT_EQ(s.RunUntil(1), 2u);
  EXPECT_EQ(order, "a!");
  EXPECT_EQ(s.NextTimeMicros(), 1500);
  // Whole milliseconds are rounded down, so 1500 us reads as 1 although the clock already stands
  // at 1 and nothing is due yet.
  EXPECT_EQ(s.NextTime(), 1);
  s.RunUntil(10);
  EXPECT_EQ(order, "a!bcd");
  // The clock goes on to the time asked for, although the last event was at 2.
  EXPECT_EQ(s.Now(), 10);
  EXPECT_FALSE(s.Step());
}

}  // namespace
}  // namespace pulsefold
