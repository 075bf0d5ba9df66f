// Whole rings on the virtual LAN: every host runs one RingNode over the LAN's endpoints, on
// one shared Scheduler. Programs are started (through the real start-up, from an in-memory
// Pulsefold.cfg), killed and restarted; what they do is reported to observers; checks run
// after every event stepped here. The LAN itself, with its links and endpoints, is sim/segment.h.
//
// Hosts are numbered from 1, in the order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_counters.h"
#include "auth/key.h"

#include "ring/ports.h"
#include "ring/ring_node.h"
#include "sim/scheduler.h"
#include "sim/segment.h"

namespace pulsefold::auth {
class DatagramGuard;
}  // namespace pulsefold::auth

namespace pulsefold::sim {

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
  // equalled the node's LastDatagram; `dropped`: the node refused its sender or the payload. Only
  // for observers that watch datagrams: a beat to a large ring is a lot of calls.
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
  explicit VirtualLan(Scheduler& sched, SegmentOptions options = {});
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  Scheduler& scheduler() { return sched_; }
  const SegmentOptions& options() const { return lan_.options(); }
  Segment& segment() { return lan_; }

  // A host on the LAN with this address and the configuration its program will read.
  int AddHost(const std::string& ip, std::string configText);
  // `n` hosts with the addresses of HostAddress, every one a member of the ring of all.
  void AddRing(int n, const RingSettings& settings);
  int HostCount() const { return lan_.HostCount(); }
  const std::string& Address(int host) const { return lan_.Address(host); }
  int HostOf(const std::string& ip) const { return lan_.HostOf(ip); }
  void SetConfig(int host, std::string configText);
  const std::string& Config(int host) const;

  // Every program started from now on seals and checks its datagrams with `key`, as with a
  // Pulsefold.key: a keyed ring, each start with its exchanges.
  void UseKey(const auth::Key& key);
  bool Keyed() const { return key_.has_value(); }
  // The wall clock of the host's next keyed program is `us` off virtual time (a clock step).
  void SetWallOffset(int host, std::int64_t us);
  // The guard of the host's keyed program; null while none runs.
  auth::DatagramGuard* Guard(int host);
  // What the keyed programs' checks counted, those of programs gone included.
  auth::AuthCounters KeyCounters() const;

  // The program starts now; its start-up runs SegmentOptions::startupDelayMs later.
  void Start(int host);
  void StartAll();
  // The program is killed: it neither receives nor sends and its deadlines are gone. With
  // `refuse` the host then answers datagrams to its ports with a refusal. Observers hear of
  // it even when no program ran.
  void Kill(int host, bool refuse);
  void Kill(int host) { Kill(host, options().refuseClosedPorts); }
  // Kills the program if it runs, then starts it again.
  void Restart(int host);
  // The program is stopped for `ms` (SIGSTOP and SIGCONT, a VM paused): what reaches its
  // sockets waits, its deadlines pass unseen. When it goes on, a deadline that passed comes
  // first, as an event loop may take it before the sockets.
  void Stall(int host, std::int64_t ms);
  bool Stalled(int host) const;
  // The endpoints of a program without a ring node, for driving them by hand.
  struct Endpoints {
    ServerPort* server;
    ClientPort* client;
  };
  Endpoints StartBare(int host);
  bool Paused(int host) const;  // the server endpoint holds datagrams back
  // The local ports of the program's server endpoint: own-address binding, ring port; 0 when
  // closed.
  std::uint16_t OwnAddressPort(int host) const;
  std::uint16_t RingPort(int host) const;

  bool Running(int host) const;  // the program runs (its start-up may still be due)
  bool Ready(int host) const;    // its start-up is done and its endpoints are open
  RingNode* Node(int host);      // null while no program runs
  const RingNode* Node(int host) const;

  // What the host's programs logged and showed, across restarts.
  const std::vector<TimedLine>& Log(int host) const;
  const std::vector<TimedNotice>& Notices(int host) const;

  // Links, on the LAN.
  void Partition(const std::vector<std::vector<int>>& groups) { lan_.Partition(groups); }
  void Heal() { lan_.Heal(); }
  void Disconnect(int a, int b) { lan_.Disconnect(a, b); }
  void Reconnect(int a, int b) { lan_.Reconnect(a, b); }
  bool Linked(int a, int b) const { return lan_.Linked(a, b); }
  void SetLoss(double p) { lan_.SetLoss(p); }
  void SetLinkLoss(int a, int b, double p) { lan_.SetLinkLoss(a, b, p); }
  void SetLinkLatency(int a, int b, std::int64_t us) { lan_.SetLinkLatency(a, b, us); }
  void Inject(const std::string& fromIp, std::uint16_t fromPort, const std::string& toIp,
              std::uint16_t toPort, const std::string& data) {
    lan_.Inject(fromIp, fromPort, toIp, toPort, data);
  }
  const std::vector<Segment::Stray>& Strays() const { return lan_.Strays(); }
  const Segment::Counters& counters() const { return lan_.counters(); }

  // Stepping. Checks run after every event stepped through these (not through the scheduler
  // itself).
  void AddCheck(std::function<void()> check) { checks_.push_back(std::move(check)); }
  bool Step();
  void RunFor(std::int64_t ms);
  void RunUntilTime(std::int64_t ms);
  // Steps until `done()` holds, for at most `maxMs`; true when it held.
  bool RunUntil(const std::function<bool()>& done, std::int64_t maxMs);

  void AddObserver(LanObserver* o);

  // Token holders: a host holds a token from taking it (its tmrAutoSend enabled) until
  // another host has taken it from its hand-over, or its hand-over ends without a taker.
  bool Holding(int host) const;
  int TokensAlive() const { return holders_; }
  int MostTokensAlive() const { return mostHolders_; }
  // Hand-overs begun by every program so far, the killed ones included.
  std::uint64_t HandOvers() const;

 private:
  struct Program;
  struct Host;
  Host& H(int host);
  const Host& H(int host) const;
  void AddKeyCounters(const auth::AuthCounters& c);
  void RunStartupOf(int host);
  void AfterInput(int host);
  void Reported(int host, const RingEvent& e);
  void Handled(int host, const std::string& data, const Arrival& from);

  Scheduler& sched_;
  Segment lan_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::function<void()>> checks_;
  std::vector<LanObserver*> observers_, datagramObservers_;
  int holders_ = 0, mostHolders_ = 0;
  std::uint64_t pastHandOvers_ = 0;
  std::optional<auth::Key> key_;
  auth::AuthCounters keyTotals_;  // of the keyed programs gone
};

}  // namespace pulsefold::sim
