// A virtual LAN for whole rings: hosts that each run one RingNode over UDP ports that talk to
// the LAN, on one shared Scheduler. Datagrams take a per-link latency and may be lost; hosts
// can be stopped, restarted (through the real start-up, from an in-memory Pulsefold.cfg) and
// cut apart. Every run is deterministic for a given seed.
//
// Hosts are numbered from 1, in the order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ring/ports.h"
#include "ring/ring_node.h"
#include "sim/scheduler.h"

namespace pulsefold::sim {

struct LanOptions {
  std::int64_t latencyUs = 200;  // one way, every link
  std::int64_t jitterUs = 0;     // plus up to this much, drawn per datagram
  double loss = 0;               // chance that a datagram on a link between two hosts is lost
  std::uint64_t seed = 1;
  std::int64_t startupDelayMs = 1000;  // from program start to its start-up event
  // Whether a host without a program on a port answers with an ICMP refusal, as Linux does;
  // off models a host that is down or a firewall that drops silently.
  bool refuseClosedPorts = false;
  std::size_t socketQueueLimit = 4096;  // datagrams a socket holds while nobody reads
  bool keepOutput = true;               // keep every host's log lines and notices (Log, Notices)
  bool unicast = false;                 // every node in unicast mode (--unicast)
};

// The values a host's Pulsefold.cfg gives, apart from the ring list and the own address.
struct RingSettings {
  std::int32_t port = 5000;
  std::int32_t heartbeatInterval = 1000;
  std::int32_t receiveTimeout = 1000;
  std::int32_t retryCount = 3;
  std::string showMessage = "Y";
  std::int32_t messageTime = 3000;
  std::string netName = "Sim";
  std::vector<std::pair<std::string, std::string>> aliases;  // address, alias
};

// The text of a Pulsefold.cfg with these values.
std::string MakeConfigText(const std::string& ringList, const std::string& ownIp,
                           const RingSettings& settings);

// The address of host `k` (1-based) in a ring of `ringSize`: 10.77.x.y, or, for a ring whose
// list of such addresses would not fit into 8191 characters, seven-character addresses
// 1.x.y.z. Empty when the ring is too large for any list.
std::string HostAddress(int k, int ringSize);
constexpr int kMaxRingSize = 1024;

struct TimedLine {
  std::int64_t atUs;
  std::string text;
};
struct TimedNotice {
  std::int64_t atUs;
  Color color;
  std::string text;
};

enum class HostEvent { Started, Ready, StartupFailed, Killed };

// Sees what happens on the LAN. Every call comes right after the event it reports.
class LanObserver {
 public:
  virtual ~LanObserver() = default;
  virtual void OnLog(int /*host*/, const std::string& /*line*/) {}
  virtual void OnNotice(int /*host*/, Color, const std::string& /*text*/) {}
  virtual void OnHostEvent(int /*host*/, HostEvent, const std::string& /*detail*/) {}
  // A datagram the node at `host` has just been handed on its server endpoint. `repeat`: it
  // equalled the node's LastDatagram; `dropped`: the node refused its sender. Only for
  // observers that watch datagrams: a beat to a large ring is a lot of calls.
  virtual bool WatchesDatagrams() const { return false; }
  virtual void OnHandled(int /*host*/, const std::string& /*data*/, const Arrival&, bool /*repeat*/,
                         bool /*dropped*/) {}
  virtual void OnBroadcast(int /*host*/, const std::string& /*data*/) {}
  // The host starts or stops holding a token (see VirtualLan::Holding).
  virtual void OnHolding(int /*host*/, bool /*holding*/) {}
  // What the node at `host` reported, right after its log line and notice.
  virtual void OnRingEvent(int /*host*/, const RingEvent&) {}
};

class VirtualLan {
 public:
  explicit VirtualLan(Scheduler& sched, LanOptions options = {});
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  Scheduler& scheduler() { return sched_; }
  const LanOptions& options() const { return options_; }

  // A host on the LAN with this address and the configuration its program will read.
  int AddHost(const std::string& ip, std::string configText);
  // `n` hosts with the addresses of HostAddress, every one a member of the ring of all.
  void AddRing(int n, const RingSettings& settings);
  int HostCount() const { return static_cast<int>(hosts_.size()); }
  const std::string& Address(int host) const;
  int HostOf(const std::string& ip) const;  // 0 when no host has it
  void SetConfig(int host, std::string configText);
  const std::string& Config(int host) const;

  // The program starts now; its start-up runs LanOptions::startupDelayMs later.
  void Start(int host);
  void StartAll();
  // The program is killed: it neither receives nor sends and its timers are gone. With
  // `refuse` the host then answers datagrams to its ports with a refusal. Observers hear of
  // it even when no program ran.
  void Kill(int host, bool refuse);
  void Kill(int host) { Kill(host, options_.refuseClosedPorts); }
  // Kills the program if it runs, then starts it again.
  void Restart(int host);
  // The endpoints of a program without a ring node, for driving them by hand.
  struct Endpoints {
    ServerPort* server;
    ClientPort* client;
  };
  Endpoints StartBare(int host);
  bool Paused(int host) const;  // the server endpoint holds datagrams back

  bool Running(int host) const;  // the program runs (its start-up may still be due)
  bool Ready(int host) const;    // its start-up is done and its endpoints are open
  RingNode* Node(int host);      // null while no program runs
  const RingNode* Node(int host) const;

  // What the host's programs logged and showed, across restarts.
  const std::vector<TimedLine>& Log(int host) const;
  const std::vector<TimedNotice>& Notices(int host) const;

  // Links. A partition puts every host of a group together; the hosts not named form one
  // more group. Groups reach each other again on Heal.
  void Partition(const std::vector<std::vector<int>>& groups);
  void Heal();
  void Disconnect(int a, int b);
  void Reconnect(int a, int b);
  bool Linked(int a, int b) const;
  void SetLoss(double p) { options_.loss = p; }
  void SetLinkLoss(int a, int b, double p);            // below 0: the LAN's loss again
  void SetLinkLatency(int a, int b, std::int64_t us);  // below 0: the LAN's latency again

  // A datagram from any address and port, for instance a host outside the ring. Datagrams to
  // addresses no host holds are kept in Strays().
  void Inject(const std::string& fromIp, std::uint16_t fromPort, const std::string& toIp,
              std::uint16_t toPort, const std::string& data);
  struct Stray {
    std::string fromIp;
    std::uint16_t fromPort;
    std::string toIp;
    std::uint16_t toPort;
    std::string data;
  };
  const std::vector<Stray>& Strays() const { return strays_; }

  // Stepping. Checks run after every event stepped through these (not through the scheduler
  // itself).
  void AddCheck(std::function<void()> check) { checks_.push_back(std::move(check)); }
  bool Step();
  void RunFor(std::int64_t ms);
  void RunUntilTime(std::int64_t ms);
  // Steps until `done()` holds, for at most `maxMs`; true when it held.
  bool RunUntil(const std::function<bool()>& done, std::int64_t maxMs);

  void AddObserver(LanObserver* o) {
    observers_.push_back(o);
    if (o->WatchesDatagrams()) datagramObservers_.push_back(o);
  }

  // Token holders: a host holds a token from taking it (its tmrAutoSend enabled) until
  // another host has taken it from its hand-over, or its hand-over ends without a taker.
  bool Holding(int host) const;
  int TokensAlive() const { return holders_; }
  int MostTokensAlive() const { return mostHolders_; }

  struct Counters {
    std::uint64_t sent = 0, delivered = 0, lost = 0, cut = 0, refused = 0, overflow = 0;
  };
  const Counters& counters() const { return counters_; }
  // Hand-overs begun by every program so far, the killed ones included.
  std::uint64_t HandOvers() const;

  class Host;

 private:
  friend class LanServer;
  friend class LanClient;
  friend class LanOperator;
  friend struct Process;

  struct Packet {
    int fromHost;  // 0: injected from outside
    std::string fromIp;
    std::uint16_t fromPort;
    std::uint16_t toPort;
    std::shared_ptr<const std::string> data;
    bool fromClient;
  };

  Host& H(int host);
  const Host& H(int host) const;
  std::int64_t LatencyUs(int from, int to);
  bool Drops(int from, int to);
  void Route(Packet p, const std::string& toIp);
  void Broadcast(Packet p);
  void BroadcastArrives(int host, const Packet& p);
  void Arrive(int host, const Packet& p);
  void Refuse(int host, const Packet& p);
  void RunStartupOf(int host);
  void AfterHostEvent(int host);
  void Handled(int host, const std::string& data, const Arrival& from, bool repeat, bool dropped);
  void RunChecks();
  std::uint64_t LinkKey(int a, int b) const;

  Scheduler& sched_;
  LanOptions options_;
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::unordered_map<std::string, int> byIp_;
  std::vector<int> group_;  // partition group per host, index host - 1
  std::unordered_set<std::uint64_t> cutLinks_;
  std::unordered_map<std::uint64_t, double> linkLoss_;
  std::unordered_map<std::uint64_t, std::int64_t> linkLatency_;
  std::vector<Stray> strays_;
  std::vector<std::function<void()>> checks_;
  std::vector<LanObserver*> observers_, datagramObservers_;
  int holders_ = 0, mostHolders_ = 0;
  std::uint64_t pastHandOvers_ = 0;
  Counters counters_;
};

}  // namespace pulsefold::sim
