// The virtual link: hosts with IPv4 addresses on one segment, datagrams between their ports
// with a latency, loss and partitions, and the ring's two endpoints over it. It knows nothing
// of ring nodes. Every run is deterministic for a given seed. Hosts are numbered from 1.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ring/ports.h"
#include "sim/scheduler.h"

namespace pulsefold::sim {

struct SegmentOptions {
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

// One datagram on its way.
struct Packet {
  int fromHost;  // 0: injected from outside
  std::string fromIp;
  std::uint16_t fromPort;
  std::uint16_t toPort;
  std::shared_ptr<const std::string> data;
  std::int64_t arrivedUs = -1;  // set while it waits in a socket
};

class Segment;

// The server endpoint of one host: the own-address binding and the ring-port binding.
class SegmentServer : public ServerPort {
 public:
  SegmentServer(Segment& lan, int host);
  ~SegmentServer() override;
  SegmentServer(const SegmentServer&) = delete;
  SegmentServer& operator=(const SegmentServer&) = delete;

  void SetSink(ServerSink* sink) override { sink_ = sink; }
  void Open(const std::string& ownIp, std::int32_t port) override;
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override;
  void Broadcast(std::uint16_t port, const std::string& data) override;
  void Pause() override { paused_ = true; }
  void Resume() override { paused_ = false; }
  void DeliverHeld() override;
  bool IsLocalAddress(std::uint32_t ipv4) const override;

  bool paused() const { return paused_; }
  // The program is stopped (SIGSTOP, a VM paused): datagrams wait, as while paused.
  void Stall(bool on) { stalled_ = on; }
  bool Binds(std::uint16_t port) const { return open_ && (port == ringPort_ || port == ownPort_); }
  // Whether a datagram to `toIpv4`:`port` reaches a binding: the ring port takes every address,
  // the own-address binding only its own (every one when it was made without an address).
  bool Takes(std::uint32_t toIpv4, std::uint16_t port) const {
    return open_ && (port == ringPort_ || (port == ownPort_ && (ownAny_ || toIpv4 == ownIpv4_)));
  }
  std::uint16_t ringPort() const { return open_ ? ringPort_ : 0; }
  std::uint16_t ownPort() const { return open_ ? ownPort_ : 0; }
  void Deliver(const Packet& p);

 private:
  void Hand(const Packet& p);
  void CheckSend(std::uint16_t port, const std::string& data) const;

  Segment& lan_;
  int host_;
  ServerSink* sink_ = nullptr;
  bool open_ = false, paused_ = false, ownAny_ = false, stalled_ = false;
  std::uint32_t ownIpv4_ = 0;
  std::uint16_t ringPort_ = 0, ownPort_ = 0, sendPort_ = 0;
  std::deque<Packet> held_;
};

// The client endpoint of one host.
class SegmentClient : public ClientPort {
 public:
  SegmentClient(Segment& lan, int host);
  ~SegmentClient() override;
  SegmentClient(const SegmentClient&) = delete;
  SegmentClient& operator=(const SegmentClient&) = delete;

  void SetSink(ClientSink* sink) override { sink_ = sink; }
  void Open() override;
  bool IsOpen() const override { return open_; }
  void SetDestination(const std::string& host, std::int32_t port) override;
  void Send(const std::string& data) override;
  void Listen(bool on) override;
  void DeliverWaiting() override;
  void Close() override;
  // The program is stopped: replies and refusals wait in the socket.
  void Stall(bool on);

  bool Binds(std::uint16_t port) const { return open_ && localPort_ != 0 && port == localPort_; }
  std::uint16_t localPort() const { return open_ ? localPort_ : 0; }
  bool listening() const { return listening_; }
  void Deliver(const Packet& p);
  // A refusal of what was sent to `origin`:`port`.
  void Refused(std::uint32_t origin, std::uint16_t port);

 private:
  void Pump();
  void Fail();

  Segment& lan_;
  int host_;
  ClientSink* sink_ = nullptr;
  bool open_ = false, listening_ = false, stalled_ = false;
  std::uint16_t localPort_ = 0;
  std::string dstHost_;
  std::int32_t dstPort_ = 0;
  std::optional<std::uint32_t> dst_;
  std::uint64_t listenId_ = 0;
  Scheduler::EventId pump_ = 0;
  struct Received {
    std::shared_ptr<const std::string> data;
    std::string fromIp;
  };
  std::deque<Received> queue_;
  struct Refusal {
    std::uint32_t origin;
    std::uint16_t port;
  };
  std::deque<Refusal> refusals_;  // not yet read
  bool IsDestination(const Refusal& r) const {
    return dst_ && r.origin == *dst_ && r.port == dstPort_;
  }
};

class Segment {
 public:
  Segment(Scheduler& sched, SegmentOptions options);
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  Scheduler& scheduler() { return sched_; }
  const SegmentOptions& options() const { return options_; }

  int AddHost(const std::string& ip);
  int HostCount() const { return static_cast<int>(hosts_.size()); }
  const std::string& Address(int host) const { return H(host).ip; }
  std::uint32_t Ipv4(int host) const { return H(host).ipv4; }
  int HostOf(const std::string& ip) const;  // 0 when no host has it
  // A host without a program on a port answers datagrams to it with a refusal.
  void SetRefusing(int host, bool refuse) { H(host).refuses = refuse; }
  bool Refusing(int host) const { return H(host).refuses; }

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

  struct Counters {
    std::uint64_t sent = 0, delivered = 0, lost = 0, cut = 0, refused = 0, overflow = 0;
  };
  const Counters& counters() const { return counters_; }

  // Told of every broadcast a host sends, before it leaves.
  std::function<void(int host, const std::string& data)> onBroadcast;

  // For the endpoints.
  void Route(Packet p, const std::string& toIp);
  std::uint16_t AllocatePort(int host);
  bool PortInUse(int host, std::uint16_t port) const;
  void CountOverflow() { ++counters_.overflow; }
  void Attach(int host, SegmentServer* server);
  void Attach(int host, SegmentClient* client);
  void Detach(int host, const SegmentServer* server);
  void Detach(int host, const SegmentClient* client);

 private:
  struct Host {
    std::string ip;
    std::uint32_t ipv4 = 0;
    bool refuses = false;
    SegmentServer* server = nullptr;
    SegmentClient* client = nullptr;
    std::uint16_t nextPort = 0;
  };
  Host& H(int host);
  const Host& H(int host) const;
  std::int64_t LatencyUs(int from, int to);
  bool Drops(int from, int to);
  void Broadcast(Packet p);
  void BroadcastArrives(int host, const Packet& p);
  void Arrive(int host, const Packet& p, std::uint32_t toIpv4);
  void Refuse(int host, const Packet& p);
  std::uint64_t LinkKey(int a, int b) const;

  Scheduler& sched_;
  SegmentOptions options_;
  std::mt19937_64 rng_;
  std::vector<Host> hosts_;
  std::unordered_map<std::string, int> byIp_;
  std::vector<int> group_;  // partition group per host, index host - 1
  std::unordered_set<std::uint64_t> cutLinks_;
  std::unordered_map<std::uint64_t, double> linkLoss_;
  std::unordered_map<std::uint64_t, std::int64_t> linkLatency_;
  std::vector<Stray> strays_;
  Counters counters_;
};

}  // namespace pulsefold::sim
