/*
 * Carries datagrams between simulated hosts as scheduler events, with latency, loss, cut links and
 * refused ports, and gives hosts server and client endpoints modelled on UDP sockets. A unicast
 * send is checked against links and loss at once and then scheduled; a broadcast is checked host
 * by host on arrival. Which endpoint holds the port is decided on arrival in both cases. The
 * server endpoint holds data back while paused or stalled, the client queues it until it listens.
 * Loss and jitter draw from one seeded generator, so the order of the draws is part of a run's
 * result.
 */
#include "sim/segment.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>

#include "ring/datagram.h"
#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"

namespace pulsefold::sim {

namespace {
// The 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for the UDP header.
constexpr std::size_t kMaxUdpPayload = 65507;
constexpr std::size_t kMaxStrays = 10000;
constexpr std::size_t kMaxQueuedErrors = 64;  // like the client's error queue
constexpr std::uint16_t kFirstEphemeral = 32768, kLastEphemeral = 60999;
const std::string kBroadcastIp = "255.255.255.255";
constexpr std::uint32_t kBroadcastIpv4 = 0xFFFFFFFF;
const std::string kLoopbackIp = "127.0.0.1";
}  // namespace

// --- server endpoint ---------------------------------------------------------------------------

SegmentServer::SegmentServer(Segment& lan, int host) : lan_(lan), host_(host) {
  // The segment keeps a raw pointer until the destructor detaches it, so it must outlive the
  // endpoint.
  lan_.Attach(host_, this);
}
SegmentServer::~SegmentServer() { lan_.Detach(host_, this); }

void SegmentServer::Open(const std::string& ownIp, std::int32_t port) {
  // A fresh endpoint, as the sockets' Close and bind give: nothing held, not paused.
  open_ = paused_ = false;
  held_.clear();
  std::optional<std::uint32_t> own;
  if (!ownIp.empty()) {
    own = ParseIPv4(ownIp);
    if (!own) throw errors::OwnAddressNotDotted(ownIp);
  }
  // The arguments are checked before anything is bound.
  if (port < 0 || port > 65535) throw errors::PortOutOfRange(port);
  if (own && !IsLocalAddress(*own)) throw errors::Socket(EADDRNOTAVAIL);
  const auto wanted = static_cast<std::uint16_t>(port);
  if (wanted != 0 && lan_.PortInUse(host_, wanted)) throw errors::PortInUse();
  ownAny_ = !own;
  ownIpv4_ = own.value_or(0);
  ownPort_ = lan_.AllocatePort(host_);
  ringPort_ = wanted != 0 ? wanted : lan_.AllocatePort(host_);
  // The wanted port was not yet taken when ownPort_ was allocated, so both can be the same: on a
  // new host a wanted 32768 meets the first ephemeral port, and ownPort_ moves on to the next free
  // one.
  if (ringPort_ == ownPort_) ownPort_ = lan_.AllocatePort(host_);
  sendPort_ = ownPort_;
  open_ = true;
}

bool SegmentServer::IsLocalAddress(std::uint32_t ipv4) const {
  return IsLoopback(ipv4) || ipv4 == lan_.Ipv4(host_);
}

// Runs before the datagram is counted or routed, so a rejected send leaves no trace in the
// segment.
void SegmentServer::CheckSend(std::uint16_t port, const std::string& data) const {
  if (!open_) throw errors::NotOpen(true);
  if (port == 0) throw errors::Socket(EINVAL);  // Linux sends no datagram to port 0
  if (data.size() > kMaxUdpPayload) throw errors::TooBig();
}

void SegmentServer::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  const auto to = ParseIPv4(ip);
  if (!to) throw errors::DestinationNotDotted(ip);
  CheckSend(port, data);
  // The address is written out again from its number, because Route finds hosts by their text. The
  // data is shared, not copied, by the queues it passes through.
  lan_.Route(
      {host_, lan_.Address(host_), sendPort_, port, std::make_shared<const std::string>(data)},
      FormatIPv4(*to));
}

void SegmentServer::Broadcast(std::uint16_t port, const std::string& data) {
  CheckSend(port, data);
  // Reported before links and loss are applied, so it also tells of broadcasts that reach nobody.
  if (lan_.onBroadcast) lan_.onBroadcast(host_, data);
  lan_.Route(
      {host_, lan_.Address(host_), sendPort_, port, std::make_shared<const std::string>(data)},
      kBroadcastIp);
}

void SegmentServer::Deliver(const Packet& p) {
  if (p.data->size() > kMaxDatagram) return;  // longer than the receive buffer: unseen
  // Nothing overtakes what waits, also between Resume and DeliverHeld.
  if (paused_ || stalled_ || !held_.empty()) {
    // A full queue drops the newcomer and keeps what came earlier.
    if (held_.size() >= lan_.options().socketQueueLimit) {
      lan_.CountOverflow();
      return;
    }
    held_.push_back(p);
    // Stamped now, or Hand would report the time of handing over as the time of arrival.
    held_.back().arrivedUs = lan_.scheduler().NowMicros();
    return;
  }
  Hand(p);
}

void SegmentServer::DeliverHeld() {
  // Tested again for each datagram, since the sink may pause the endpoint while it handles one.
  while (!paused_ && !stalled_ && !held_.empty()) {
    Packet p = std::move(held_.front());
    held_.pop_front();
    Hand(p);
  }
}

void SegmentServer::Hand(const Packet& p) {
  // What is sent from now on leaves from the port this datagram came to; until the first one it is
  // ownPort_.
  sendPort_ = p.toPort;
  const std::int64_t arrived = p.arrivedUs >= 0 ? p.arrivedUs : lan_.scheduler().NowMicros();
  if (sink_) sink_->conServerUDPRead(p.data, Arrival{p.fromIp, p.fromPort, p.toPort, arrived});
}

// --- client endpoint ---------------------------------------------------------------------------

SegmentClient::SegmentClient(Segment& lan, int host) : lan_(lan), host_(host) {
  lan_.Attach(host_, this);
}

SegmentClient::~SegmentClient() {
  // Cancels the pump event, which holds a pointer to this endpoint.
  Close();
  lan_.Detach(host_, this);
}

void SegmentClient::Open() {
  if (open_) return;
  open_ = true;
  localPort_ = 0;  // chosen at the first send
}

void SegmentClient::SetDestination(const std::string& host, std::int32_t port) {
  dstHost_ = host;
  dstPort_ = port;
  // An address that does not parse is not reported here but by the next Send.
  dst_ = ParseIPv4(host);
}

void SegmentClient::Send(const std::string& data) {
  if (!open_) throw errors::NotOpen(false);
  if (!dst_) throw errors::DestinationNotDotted(dstHost_);
  if (dstPort_ < 0 || dstPort_ > 65535) throw errors::DestinationPortOutOfRange(dstPort_);
  if (dstPort_ == 0) throw errors::Socket(EINVAL);  // Linux sends no datagram to port 0
  if (data.size() > kMaxUdpPayload) throw errors::TooBig();
  // Chosen after the checks, so a rejected send takes no port. It then stays the same until Close,
  // and refusals find the client by it.
  if (localPort_ == 0) localPort_ = lan_.AllocatePort(host_);
  // A refusal still queued concerns an earlier attempt: the socket adapter empties its error
  // queue before each send.
  refusals_.clear();
  lan_.Route({host_, lan_.Address(host_), localPort_, static_cast<std::uint16_t>(dstPort_),
              std::make_shared<const std::string>(data)},
             FormatIPv4(*dst_));
}

void SegmentClient::Listen(bool on) {
  Scheduler& s = lan_.scheduler();
  s.Cancel(pump_);
  pump_ = 0;
  listening_ = on && open_;
  if (!listening_) return;
  // Lets a running Pump notice that a callback stopped listening and started again.
  ++listenId_;
  // What came before is read on the next turn, never from inside this call.
  if (!queue_.empty() || !refusals_.empty()) pump_ = s.AtMicros(s.NowMicros(), [this] { Pump(); });
}

void SegmentClient::DeliverWaiting() {
  // Reads at once what the pump event would have read; that event is cancelled so that it does not
  // run a second time.
  if (!listening_ || stalled_ || (queue_.empty() && refusals_.empty())) return;
  lan_.scheduler().Cancel(pump_);
  Pump();
}

void SegmentClient::Stall(bool on) {
  stalled_ = on;
  if (on) {
    lan_.scheduler().Cancel(pump_);
    pump_ = 0;
  } else if (listening_ && (!queue_.empty() || !refusals_.empty())) {
    Scheduler& s = lan_.scheduler();
    // A pump that is already scheduled stays the only one when Stall(false) is called twice.
    if (pump_ == 0) pump_ = s.AtMicros(s.NowMicros(), [this] { Pump(); });
  }
}

void SegmentClient::Close() {
  Listen(false);
  open_ = false;
  localPort_ = 0;
  queue_.clear();
  refusals_.clear();
}

void SegmentClient::Fail() {
  // Listening ends before the sink is told, so the sink may call Listen again from its callback.
  Listen(false);
  if (sink_) sink_->OnClientError(errors::Socket(ECONNREFUSED).what());
}

void SegmentClient::Pump() {
  pump_ = 0;
  const std::uint64_t id = listenId_;
  // The sink can end this round from inside a callback. If it also listens anew, that Listen has
  // scheduled its own pump for what is left, and this loop must not read it.
  while (listening_ && listenId_ == id) {
    if (!refusals_.empty()) {
      const Refusal r = refusals_.front();
      refusals_.pop_front();
      // Waiting refusals go before waiting datagrams. One for another destination is dropped, and
      // the loop goes on.
      if (IsDestination(r)) {
        Fail();
        break;
      }
      continue;
    }
    if (queue_.empty()) break;
    Received r = std::move(queue_.front());
    queue_.pop_front();
    if (sink_) sink_->OnClientDatagram(*r.data, r.fromIp);
  }
}

void SegmentClient::Deliver(const Packet& p) {
  // The reply is read into 8192 bytes; a longer datagram is cut there.
  auto data = p.data->size() > kMaxDatagram
                  ? std::make_shared<const std::string>(p.data->substr(0, kMaxDatagram))
                  : p.data;
  // Handed over directly only when nothing waits and no pump is due; otherwise this datagram would
  // overtake earlier ones.
  if (listening_ && !stalled_ && queue_.empty() && pump_ == 0) {
    if (sink_) sink_->OnClientDatagram(*data, p.fromIp);
    return;
  }
  if (queue_.size() >= lan_.options().socketQueueLimit) {
    lan_.CountOverflow();
    return;
  }
  // Also reached while not listening: the datagram waits for the next Listen, and Close discards
  // it.
  queue_.push_back({std::move(data), p.fromIp});
}

void SegmentClient::Refused(std::uint32_t origin, std::uint16_t port) {
  // A refusal counts only for the destination the token went to.
  if (listening_ && !stalled_ && pump_ == 0) {
    if (IsDestination({origin, port})) Fail();
    return;
  }
  if (refusals_.size() < kMaxQueuedErrors) refusals_.push_back({origin, port});
}

// --- hosts -------------------------------------------------------------------------------------

Segment::Segment(Scheduler& sched, SegmentOptions options)
    : sched_(sched), options_(options), rng_(options.seed) {}

Segment::Host& Segment::H(int host) {
  // Host numbers start at 1, and 0 stands for a sender outside the segment.
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return hosts_[static_cast<std::size_t>(host - 1)];
}

const Segment::Host& Segment::H(int host) const {
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return hosts_[static_cast<std::size_t>(host - 1)];
}

int Segment::AddHost(const std::string& ip) {
  const auto parsed = ParseIPv4(ip);
  if (!parsed || IsLoopback(*parsed) || byIp_.count(ip))
    throw std::invalid_argument("unusable host address " + ip);
  Host h;
  h.ip = ip;
  h.ipv4 = *parsed;
  h.refuses = options_.refuseClosedPorts;
  h.nextPort = kFirstEphemeral;
  hosts_.push_back(std::move(h));
  byIp_.emplace(ip, HostCount());
  // Grows in step with hosts_, because Linked indexes it by host number.
  group_.push_back(0);
  return HostCount();
}

int Segment::HostOf(const std::string& ip) const {
  auto it = byIp_.find(ip);
  return it == byIp_.end() ? 0 : it->second;
}

void Segment::Attach(int host, SegmentServer* server) { H(host).server = server; }
void Segment::Attach(int host, SegmentClient* client) { H(host).client = client; }
void Segment::Detach(int host, const SegmentServer* server) {
  // A newer endpoint may have attached in the meantime; destroying the old one must not remove it.
  if (H(host).server == server) H(host).server = nullptr;
}
void Segment::Detach(int host, const SegmentClient* client) {
  if (H(host).client == client) H(host).client = nullptr;
}

bool Segment::PortInUse(int host, std::uint16_t port) const {
  const Host& h = H(host);
  return (h.server && h.server->Binds(port)) || (h.client && h.client->Binds(port));
}

std::uint16_t Segment::AllocatePort(int host) {
  Host& h = H(host);
  // Tries each of the 60999 - 32768 + 1 = 28232 ports once. The search goes on from the last port
  // given, so a released one is not reused right away.
  for (int tries = 0; tries <= kLastEphemeral - kFirstEphemeral; ++tries) {
    const std::uint16_t p = h.nextPort;
    h.nextPort = h.nextPort == kLastEphemeral ? kFirstEphemeral : h.nextPort + 1;
    if (!PortInUse(host, p)) return p;
  }
  throw errors::Socket(EADDRINUSE);
}

// --- links -------------------------------------------------------------------------------------

std::uint64_t Segment::LinkKey(int a, int b) const {
  // Links have no direction: (3, 1) and (1, 3) both give (1 << 32) | 3.
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
}

void Segment::Partition(const std::vector<std::vector<int>>& groups) {
  // Hosts named in no group share group 0 and still reach each other. With five hosts, {{1, 2},
  // {3}} gives 1, 1, 2, 0, 0. A host named twice belongs to the later group.
  std::fill(group_.begin(), group_.end(), 0);
  int id = 0;
  for (const auto& g : groups) {
    ++id;
    for (int host : g) {
      // Called for its range check, before the number is used as an index.
      H(host);
      group_[static_cast<std::size_t>(host - 1)] = id;
    }
  }
}

// Links cut by Disconnect stay cut.
void Segment::Heal() { std::fill(group_.begin(), group_.end(), 0); }

void Segment::Disconnect(int a, int b) {
  H(a), H(b);
  cutLinks_.insert(LinkKey(a, b));
}

void Segment::Reconnect(int a, int b) { cutLinks_.erase(LinkKey(a, b)); }

bool Segment::Linked(int a, int b) const {
  if (a == 0 || b == 0 || a == b) return true;  // outside senders reach everybody
  if (group_[static_cast<std::size_t>(a - 1)] != group_[static_cast<std::size_t>(b - 1)])
    return false;
  return cutLinks_.empty() || !cutLinks_.count(LinkKey(a, b));
}

void Segment::SetLinkLoss(int a, int b, double p) {
  H(a), H(b);
  // A negative value removes the link's own setting and the general loss applies again; 0 is a
  // setting of its own, a link that loses nothing.
  if (p < 0)
    linkLoss_.erase(LinkKey(a, b));
  else
    linkLoss_[LinkKey(a, b)] = p;
}

void Segment::SetLinkLatency(int a, int b, std::int64_t us) {
  H(a), H(b);
  if (us < 0)
    linkLatency_.erase(LinkKey(a, b));
  else
    linkLatency_[LinkKey(a, b)] = us;
}

std::int64_t Segment::LatencyUs(int from, int to) {
  std::int64_t us = options_.latencyUs;
  if (!linkLatency_.empty()) {
    auto it = linkLatency_.find(LinkKey(from, to));
    if (it != linkLatency_.end()) us = it->second;
  }
  // Both ends are included: a latency of 200 with a jitter of 50 gives 200 to 250. Datagrams on
  // one link can therefore overtake each other.
  if (options_.jitterUs > 0) us += static_cast<std::int64_t>(rng_() % (options_.jitterUs + 1));
  return std::max<std::int64_t>(0, us);
}

bool Segment::Drops(int from, int to) {
  if (from == 0 || from == to) return false;  // loopback and outside senders lose nothing
  double p = options_.loss;
  if (!linkLoss_.empty()) {
    auto it = linkLoss_.find(LinkKey(from, to));
    if (it != linkLoss_.end()) p = it->second;
  }
  // Returns before the draw, so links without loss do not advance the generator.
  if (p <= 0) return false;
  // The upper 53 bits become a number from 0 up to but not including 1, so a p of 1 drops
  // everything.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p;
}

// --- datagrams ---------------------------------------------------------------------------------

void Segment::Route(Packet p, const std::string& toIp) {
  ++counters_.sent;
  if (toIp == kBroadcastIp) {
    Broadcast(std::move(p));
    return;
  }
  int to = HostOf(toIp);
  const auto parsed = ParseIPv4(toIp);
  // A loopback address leads back to the sending host. An outside sender has no such host, so its
  // datagram goes by the address table alone.
  if (parsed && IsLoopback(*parsed) && p.fromHost != 0) {
    to = p.fromHost;
    p.fromIp = kLoopbackIp;
  }
  if (to == 0) {
    // Datagrams to unknown addresses are kept for inspection up to kMaxStrays; later ones are
    // dropped without being counted as lost.
    if (strays_.size() < kMaxStrays)
      strays_.push_back({p.fromIp, p.fromPort, toIp, p.toPort, *p.data});
    return;
  }
  if (!Linked(p.fromHost, to)) {
    ++counters_.cut;
    return;
  }
  if (Drops(p.fromHost, to)) {
    ++counters_.lost;
    return;
  }
  sched_.AtMicros(
      sched_.NowMicros() + LatencyUs(p.fromHost, to),
      [this, to, p = std::move(p), toIpv4 = parsed.value_or(0)] { Arrive(to, p, toIpv4); });
}

void Segment::Broadcast(Packet p) {
  // One event per arrival time; with one latency for every link that is one event in all.
  const std::int64_t now = sched_.NowMicros();
  if (options_.jitterUs == 0 && linkLatency_.empty()) {
    sched_.AtMicros(now + std::max<std::int64_t>(0, options_.latencyUs), [this, p = std::move(p)] {
      for (int host = 1; host <= HostCount(); ++host) BroadcastArrives(host, p);
    });
    return;
  }
  // Hosts with the same arrival time share one event and are served in order of their numbers. The
  // sender is among them and can receive its own broadcast.
  std::map<std::int64_t, std::vector<int>> byTime;
  for (int host = 1; host <= HostCount(); ++host)
    byTime[now + LatencyUs(p.fromHost, host)].push_back(host);
  auto shared = std::make_shared<const Packet>(std::move(p));
  for (auto& [when, to] : byTime)
    sched_.AtMicros(when, [this, shared, to = std::move(to)] {
      for (int host : to) BroadcastArrives(host, *shared);
    });
}

void Segment::BroadcastArrives(int host, const Packet& p) {
  const Host& h = H(host);
  // Tested before links and loss: a host that does not take the port changes no counter, draws no
  // random number and sends no refusal.
  if (!h.server || !h.server->Takes(kBroadcastIpv4, p.toPort)) return;
  if (!Linked(p.fromHost, host)) {
    ++counters_.cut;
    return;
  }
  if (Drops(p.fromHost, host)) {
    ++counters_.lost;
    return;
  }
  Arrive(host, p, kBroadcastIpv4);
}

void Segment::Arrive(int host, const Packet& p, std::uint32_t toIpv4) {
  Host& h = H(host);
  // The server endpoint is asked first. If nobody holds the port and the host does not refuse, the
  // datagram vanishes uncounted.
  if (h.server && h.server->Takes(toIpv4, p.toPort)) {
    ++counters_.delivered;
    h.server->Deliver(p);
  } else if (h.client && h.client->Binds(p.toPort)) {
    ++counters_.delivered;
    h.client->Deliver(p);
  } else if (h.refuses) {
    Refuse(host, p);
  }
}

void Segment::Refuse(int host, const Packet& p) {
  ++counters_.refused;
  const int to = p.fromHost;
  // The refusal travels back like a datagram and can be cut or lost itself, though it is already
  // counted. Outside senders get none.
  if (to == 0 || !Linked(host, to) || Drops(host, to)) return;
  // Copied out, because the packet may be gone when the event below runs.
  const std::uint32_t origin = H(host).ipv4;
  const std::uint16_t port = p.fromPort, refusedPort = p.toPort;
  sched_.AtMicros(sched_.NowMicros() + LatencyUs(host, to), [this, to, origin, port, refusedPort] {
    Host& h = H(to);
    // Looked up on arrival: a client that has closed or changed its port since the send hears
    // nothing.
    if (h.client && h.client->Binds(port)) h.client->Refused(origin, refusedPort);
  });
}

void Segment::Inject(const std::string& fromIp, std::uint16_t fromPort, const std::string& toIp,
                     std::uint16_t toPort, const std::string& data) {
  // A fromIp that belongs to a host makes the datagram subject to that host's links and loss; any
  // other address gives 0, an outside sender.
  Route({HostOf(fromIp), fromIp, fromPort, toPort, std::make_shared<const std::string>(data)},
        toIp);
}

}  // namespace pulsefold::sim
