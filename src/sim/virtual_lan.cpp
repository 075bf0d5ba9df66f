#include "sim/virtual_lan.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

#include "ring/datagram.h"
#include "ring/endpoint_errors.h"
#include "ring/ipv4.h"
#include "ring/node_driver.h"
#include "setup/startup.h"

namespace pulsefold::sim {

namespace {

constexpr std::size_t kMaxUdpPayload = 65507;
constexpr std::size_t kMaxStrays = 10000;
constexpr std::size_t kMaxQueuedErrors = 64;  // like the client's error queue
constexpr std::uint16_t kFirstEphemeral = 32768, kLastEphemeral = 60999;
const std::string kBroadcastIp = "255.255.255.255";
const std::string kLoopbackIp = "127.0.0.1";

int Digits(int v) { return v >= 100 ? 3 : v >= 10 ? 2 : 1; }

// Length of the list of the first n LAN addresses 10.77.x.y, commas included.
std::size_t LanListLength(int n) {
  std::size_t length = 0;
  for (int k = 1; k <= n; ++k)
    length += 6 + Digits((k - 1) / 250) + 1 + Digits((k - 1) % 250 + 1) + 1;
  return n > 0 ? length - 1 : 0;
}

std::string LanAddress(int k) {
  return "10.77." + std::to_string((k - 1) / 250) + "." + std::to_string((k - 1) % 250 + 1);
}

std::string CompactAddress(int k) {
  const int i = k - 1;
  return std::to_string(1 + i / 1000) + "." + std::to_string(i / 100 % 10) + "." +
         std::to_string(i / 10 % 10) + "." + std::to_string(i % 10);
}

}  // namespace

std::string HostAddress(int k, int ringSize) {
  if (k < 1 || ringSize > kMaxRingSize) return {};
  return LanListLength(ringSize) <= kMaxDatagram - 1 ? LanAddress(k) : CompactAddress(k);
}

std::string MakeConfigText(const std::string& ringList, const std::string& ownIp,
                           const RingSettings& s) {
  std::string t;
  t += "#Serverlist\n" + ringList + "\n";
  t += "#IP (one blank: find it)\n" + (ownIp.empty() ? std::string(" ") : ownIp) + "\n";
  t += "#Port\n" + std::to_string(s.port) + "\n";
  t += "#Heartbeat Intervall\n" + std::to_string(s.heartbeatInterval) + "\n";
  t += "#Receive Timeout\n" + std::to_string(s.receiveTimeout) + "\n";
  t += "#Show Message\n" + s.showMessage + "\n";
  t += "#Message Time\n" + std::to_string(s.messageTime) + "\n";
  t += "#Net Name\n" + s.netName + "\n";
  t += "#Retry\n" + std::to_string(s.retryCount) + "\n";
  if (!s.aliases.empty()) {
    t += "#Alias address=alias\n";
    for (const auto& [address, alias] : s.aliases) t += address + "=" + alias + "\n";
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// The ports of one program.

class LanServer;

class LanOperator : public OperatorPort, public EventPort {
 public:
  LanOperator(VirtualLan& lan, VirtualLan::Host& host) : lan_(lan), host_(host) {}
  void ShowNotice(Color color, const std::string& text) override;
  void SetTrayIcon(TrayImage) override { ++trayChanges; }
  void Repaint() override { ++repaints; }
  void DisplayChanged(DisplayElement) override { ++displayChanges; }
  void LogAdded(const std::string& line) override;
  void OnRingEvent(const RingEvent& e) override;

  std::uint64_t trayChanges = 0, repaints = 0, displayChanges = 0;
  LanServer* server = nullptr;

 private:
  VirtualLan& lan_;
  VirtualLan::Host& host_;
};

class LanServer : public ServerPort {
 public:
  LanServer(VirtualLan& lan, VirtualLan::Host& host) : lan_(lan), host_(host) {}
  void SetSink(ServerSink* sink) override { sink_ = sink; }
  void Open(const std::string& ownIp, std::int32_t port) override;
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override;
  void Broadcast(std::uint16_t port, const std::string& data) override;
  void Pause() override { paused_ = true; }
  void ResumeAndDrain() override;
  bool IsLocalAddress(std::uint32_t ipv4) const override;

  bool open() const { return open_; }
  bool paused() const { return paused_; }
  bool Binds(std::uint16_t port) const { return open_ && (port == ringPort_ || port == ownPort_); }
  std::uint16_t ringPort() const { return open_ ? ringPort_ : 0; }
  std::uint16_t ownPort() const { return open_ ? ownPort_ : 0; }
  void Deliver(const VirtualLan::Packet& p);
  // The datagram being handed to the node, while it is.
  const VirtualLan::Packet* handing() const { return handing_; }

 private:
  void Hand(const VirtualLan::Packet& p);
  void CheckSend(const std::string& data) const;

  VirtualLan& lan_;
  VirtualLan::Host& host_;
  ServerSink* sink_ = nullptr;
  bool open_ = false, paused_ = false;
  std::uint16_t ringPort_ = 0, ownPort_ = 0, sendPort_ = 0;
  std::deque<VirtualLan::Packet> held_;
  const VirtualLan::Packet* handing_ = nullptr;
};

class LanClient : public ClientPort {
 public:
  LanClient(VirtualLan& lan, VirtualLan::Host& host) : lan_(lan), host_(host) {}
  ~LanClient() override { Close(); }
  void SetSink(ClientSink* sink) override { sink_ = sink; }
  void Open() override;
  bool IsOpen() const override { return open_; }
  void SetDestination(const std::string& host, std::int32_t port) override;
  void Send(const std::string& data) override;
  void Listen(bool on) override;
  void Close() override;

  bool Binds(std::uint16_t port) const { return open_ && localPort_ != 0 && port == localPort_; }
  std::uint16_t localPort() const { return open_ ? localPort_ : 0; }
  bool listening() const { return listening_; }
  void Deliver(const VirtualLan::Packet& p);
  void Refused(std::uint32_t origin);

 private:
  void Pump();
  void Fail();

  VirtualLan& lan_;
  VirtualLan::Host& host_;
  ClientSink* sink_ = nullptr;
  bool open_ = false, listening_ = false;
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
  std::deque<std::uint32_t> refusals_;  // origins of refusals not yet read
};

struct Process {
  Process(VirtualLan& lan, VirtualLan::Host& host, int number, bool withNode)
      : alarm(lan.scheduler(), [this] { driver->OnAlarm(); }),
        clock(lan.scheduler()),
        op(lan, host),
        server(lan, host),
        client(lan, host) {
    if (!withNode) return;
    op.server = &server;
    node = std::make_unique<RingNode>(NodePorts{&server, &client, &op, &clock, &op});
    node->SetUnicast(lan.options().unicast);
    driver = std::make_unique<NodeDriver>(*node, alarm);
    driver->afterInput = [&lan, number] { lan.AfterHostEvent(number); };
  }
  SchedulerAlarm alarm;
  SimWallClock clock;
  LanOperator op;
  LanServer server;
  LanClient client;
  std::unique_ptr<RingNode> node;  // after the ports: it goes before them
  std::unique_ptr<NodeDriver> driver;
  Scheduler::EventId startup = 0;
  bool ready = false;
};

class VirtualLan::Host {
 public:
  int number = 0;
  std::string ip;
  std::uint32_t ipv4 = 0;
  std::string config;
  bool refuses = false;  // the host is up and answers closed ports
  std::unique_ptr<Process> process;
  std::vector<TimedLine> log;
  std::vector<TimedNotice> notices;
  bool holding = false, passed = false;
  std::uint16_t nextPort = kFirstEphemeral;

  bool PortInUse(std::uint16_t port) const {
    if (!process) return false;
    return process->server.Binds(port) || process->client.Binds(port);
  }
  std::uint16_t AllocatePort() {
    for (int tries = 0; tries <= kLastEphemeral - kFirstEphemeral; ++tries) {
      const std::uint16_t p = nextPort;
      nextPort = nextPort == kLastEphemeral ? kFirstEphemeral : nextPort + 1;
      if (!PortInUse(p)) return p;
    }
    throw errors::Socket(EADDRINUSE);
  }
};

void LanOperator::ShowNotice(Color color, const std::string& text) {
  if (lan_.options_.keepOutput) host_.notices.push_back({lan_.sched_.NowMicros(), color, text});
  for (auto* o : lan_.observers_) o->OnNotice(host_.number, color, text);
}

void LanOperator::LogAdded(const std::string& line) {
  if (lan_.options_.keepOutput) host_.log.push_back({lan_.sched_.NowMicros(), line});
  for (auto* o : lan_.observers_) o->OnLog(host_.number, line);
}

// --- server endpoint ---------------------------------------------------------------------------

void LanServer::Open(const std::string& ownIp, std::int32_t port) {
  open_ = false;
  held_.clear();
  if (!ownIp.empty()) {
    const auto parsed = ParseIPv4(ownIp);
    if (!parsed) throw errors::OwnAddressNotDotted(ownIp);
    if (!IsLocalAddress(*parsed)) throw errors::Socket(EADDRNOTAVAIL);
  }
  if (port < 0 || port > 65535) throw errors::PortOutOfRange(port);
  const auto wanted = static_cast<std::uint16_t>(port);
  if (wanted != 0 && host_.PortInUse(wanted)) throw errors::PortInUse();
  ownPort_ = host_.AllocatePort();
  ringPort_ = wanted != 0 ? wanted : host_.AllocatePort();
  if (ringPort_ == ownPort_) ownPort_ = host_.AllocatePort();
  sendPort_ = ownPort_;
  open_ = true;
}

bool LanServer::IsLocalAddress(std::uint32_t ipv4) const {
  return IsLoopback(ipv4) || ipv4 == host_.ipv4;
}

void LanServer::CheckSend(const std::string& data) const {
  if (!open_) throw errors::NotOpen(true);
  if (data.size() > kMaxUdpPayload) throw errors::TooBig();
}

void LanServer::SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
  const auto to = ParseIPv4(ip);
  if (!to) throw errors::DestinationNotDotted(ip);
  CheckSend(data);
  lan_.Route(
      {host_.number, host_.ip, sendPort_, port, std::make_shared<const std::string>(data), false},
      FormatIPv4(*to));
}

void LanServer::Broadcast(std::uint16_t port, const std::string& data) {
  CheckSend(data);
  for (auto* o : lan_.observers_) o->OnBroadcast(host_.number, data);
  lan_.Broadcast(
      {host_.number, host_.ip, sendPort_, port, std::make_shared<const std::string>(data), false});
}

void LanServer::Deliver(const VirtualLan::Packet& p) {
  if (p.data->size() > kMaxDatagram) return;  // longer than the receive buffer: unseen
  if (paused_) {
    if (held_.size() >= lan_.options_.socketQueueLimit) {
      ++lan_.counters_.overflow;
      return;
    }
    held_.push_back(p);
    return;
  }
  Hand(p);
}

void LanServer::ResumeAndDrain() {
  paused_ = false;
  while (!paused_ && !held_.empty()) {
    VirtualLan::Packet p = std::move(held_.front());
    held_.pop_front();
    Hand(p);
  }
}

void LanServer::Hand(const VirtualLan::Packet& p) {
  if (!sink_) return;
  RingNode* node = host_.process ? host_.process->node.get() : nullptr;
  const Arrival from{p.fromIp, p.fromPort, p.toPort};
  sendPort_ = p.toPort;
  handing_ = &p;
  if (lan_.datagramObservers_.empty()) {
    sink_->conServerUDPRead(*p.data, from);
  } else {
    const bool repeat = node && node->state().LastDatagram == *p.data;
    const std::uint64_t dropped = node ? node->counters().dropped : 0;
    sink_->conServerUDPRead(*p.data, from);
    lan_.Handled(host_.number, *p.data, from, repeat, node && node->counters().dropped != dropped);
  }
  handing_ = nullptr;
}

void LanOperator::OnRingEvent(const RingEvent& e) {
  for (auto* o : lan_.observers_) o->OnRingEvent(host_.number, e);
  if (e.kind != RingEventKind::TokenTaken || !server) return;
  // The taker of a token ends the giver's hold on it, before it counts as a holder itself.
  const VirtualLan::Packet* p = server->handing();
  if (!p || !p->fromClient || p->fromHost == 0 || p->fromHost == host_.number) return;
  VirtualLan::Host& giver = lan_.H(p->fromHost);
  if (giver.process && giver.process->node && giver.process->node->HandOverRunning()) {
    giver.passed = true;
    lan_.AfterHostEvent(p->fromHost);
  }
}

// --- client endpoint ---------------------------------------------------------------------------

void LanClient::Open() {
  if (open_) return;
  open_ = true;
  localPort_ = 0;  // chosen at the first send
}

void LanClient::SetDestination(const std::string& host, std::int32_t port) {
  dstHost_ = host;
  dstPort_ = port;
  dst_ = ParseIPv4(host);
}

void LanClient::Send(const std::string& data) {
  if (!open_) throw errors::NotOpen(false);
  if (!dst_) throw errors::DestinationNotDotted(dstHost_);
  if (dstPort_ < 0 || dstPort_ > 65535) throw errors::DestinationPortOutOfRange(dstPort_);
  if (data.size() > kMaxUdpPayload) throw errors::TooBig();
  if (localPort_ == 0) localPort_ = host_.AllocatePort();
  lan_.Route({host_.number, host_.ip, localPort_, static_cast<std::uint16_t>(dstPort_),
              std::make_shared<const std::string>(data), true},
             FormatIPv4(*dst_));
}

void LanClient::Listen(bool on) {
  Scheduler& s = lan_.sched_;
  s.Cancel(pump_);
  pump_ = 0;
  listening_ = on && open_;
  if (!listening_) return;
  ++listenId_;
  // What came before is read on the next turn, never from inside this call.
  if (!queue_.empty() || !refusals_.empty()) pump_ = s.AtMicros(s.NowMicros(), [this] { Pump(); });
}

void LanClient::Close() {
  Listen(false);
  open_ = false;
  localPort_ = 0;
  queue_.clear();
  refusals_.clear();
}

void LanClient::Fail() {
  Listen(false);
  if (sink_) sink_->OnClientError(errors::Socket(ECONNREFUSED).what());
}

void LanClient::Pump() {
  pump_ = 0;
  const std::uint64_t id = listenId_;
  while (listening_ && listenId_ == id) {
    if (!refusals_.empty()) {
      const std::uint32_t origin = refusals_.front();
      refusals_.pop_front();
      if (dst_ && origin == *dst_) {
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

void LanClient::Deliver(const VirtualLan::Packet& p) {
  // The reply is read into 8192 bytes; a longer datagram is cut there.
  auto data = p.data->size() > kMaxDatagram
                  ? std::make_shared<const std::string>(p.data->substr(0, kMaxDatagram))
                  : p.data;
  if (listening_ && queue_.empty() && pump_ == 0) {
    if (sink_) sink_->OnClientDatagram(*data, p.fromIp);
    return;
  }
  if (queue_.size() >= lan_.options_.socketQueueLimit) {
    ++lan_.counters_.overflow;
    return;
  }
  queue_.push_back({std::move(data), p.fromIp});
}

void LanClient::Refused(std::uint32_t origin) {
  // A refusal counts only for the host the token went to.
  if (listening_ && pump_ == 0) {
    if (dst_ && origin == *dst_) Fail();
    return;
  }
  if (refusals_.size() < kMaxQueuedErrors) refusals_.push_back(origin);
}

// --- the LAN -----------------------------------------------------------------------------------

VirtualLan::VirtualLan(Scheduler& sched, LanOptions options)
    : sched_(sched), options_(options), rng_(options.seed) {}

VirtualLan::~VirtualLan() {
  // Programs go before the hosts their ports point into.
  for (auto& h : hosts_) h->process.reset();
}

VirtualLan::Host& VirtualLan::H(int host) {
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return *hosts_[static_cast<std::size_t>(host - 1)];
}

const VirtualLan::Host& VirtualLan::H(int host) const {
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return *hosts_[static_cast<std::size_t>(host - 1)];
}

int VirtualLan::AddHost(const std::string& ip, std::string configText) {
  const auto parsed = ParseIPv4(ip);
  if (!parsed || IsLoopback(*parsed) || byIp_.count(ip))
    throw std::invalid_argument("unusable host address " + ip);
  auto h = std::make_unique<Host>();
  h->number = HostCount() + 1;
  h->ip = ip;
  h->ipv4 = *parsed;
  h->config = std::move(configText);
  h->refuses = options_.refuseClosedPorts;
  byIp_.emplace(ip, h->number);
  hosts_.push_back(std::move(h));
  group_.push_back(0);
  return HostCount();
}

void VirtualLan::AddRing(int n, const RingSettings& settings) {
  if (n < 1 || n > kMaxRingSize) throw std::invalid_argument("ring size out of range");
  std::string list;
  for (int k = 1; k <= n; ++k) {
    if (k > 1) list += ',';
    list += HostAddress(k, n);
  }
  for (int k = 1; k <= n; ++k) {
    const std::string ip = HostAddress(k, n);
    AddHost(ip, MakeConfigText(list, ip, settings));
  }
}

const std::string& VirtualLan::Address(int host) const { return H(host).ip; }

int VirtualLan::HostOf(const std::string& ip) const {
  auto it = byIp_.find(ip);
  return it == byIp_.end() ? 0 : it->second;
}

void VirtualLan::SetConfig(int host, std::string configText) {
  H(host).config = std::move(configText);
}
const std::string& VirtualLan::Config(int host) const { return H(host).config; }

void VirtualLan::Start(int host) {
  Host& h = H(host);
  if (h.process) return;
  h.refuses = options_.refuseClosedPorts || h.refuses;
  h.process = std::make_unique<Process>(*this, h, host, true);
  h.process->startup =
      sched_.AtMicros(sched_.NowMicros() + options_.startupDelayMs * 1000, [this, host] {
        H(host).process->startup = 0;
        RunStartupOf(host);
        AfterHostEvent(host);
      });
  for (auto* o : observers_) o->OnHostEvent(host, HostEvent::Started, {});
}

VirtualLan::Endpoints VirtualLan::StartBare(int host) {
  Host& h = H(host);
  if (h.process) Kill(host, h.refuses);
  h.process = std::make_unique<Process>(*this, h, host, false);
  h.process->ready = true;
  return {&h.process->server, &h.process->client};
}

bool VirtualLan::Paused(int host) const {
  const Host& h = H(host);
  return h.process && h.process->server.paused();
}

void VirtualLan::StartAll() {
  for (int k = 1; k <= HostCount(); ++k) Start(k);
}

void VirtualLan::RunStartupOf(int host) {
  Host& h = H(host);
  Process& p = *h.process;
  StartupEnv env;
  env.loadConfig = [&h] { return ConfigFile{true, false, h.config}; };
  env.getLocalIP = [&h](const NodeState&) { return h.ip; };
  const auto failed = RunStartup(*p.node, env, p.driver->NowUs());
  p.driver->Rearm();
  p.ready = !failed;
  for (auto* o : observers_)
    o->OnHostEvent(host, failed ? HostEvent::StartupFailed : HostEvent::Ready,
                   failed ? *failed : std::string());
}

void VirtualLan::Kill(int host, bool refuse) {
  Host& h = H(host);
  h.refuses = refuse;
  if (h.process) {
    sched_.Cancel(h.process->startup);
    if (h.process->node) pastHandOvers_ += h.process->node->counters().handOvers;
    h.process.reset();
    h.passed = false;
    AfterHostEvent(host);
  }
  for (auto* o : observers_) o->OnHostEvent(host, HostEvent::Killed, {});
}

void VirtualLan::Restart(int host) {
  Host& h = H(host);
  if (h.process) Kill(host, h.refuses);
  Start(host);
}

bool VirtualLan::Running(int host) const { return H(host).process != nullptr; }

bool VirtualLan::Ready(int host) const {
  const Host& h = H(host);
  return h.process && h.process->ready;
}

RingNode* VirtualLan::Node(int host) {
  Host& h = H(host);
  return h.process ? h.process->node.get() : nullptr;
}

const RingNode* VirtualLan::Node(int host) const {
  const Host& h = H(host);
  return h.process ? h.process->node.get() : nullptr;
}

const std::vector<TimedLine>& VirtualLan::Log(int host) const { return H(host).log; }
const std::vector<TimedNotice>& VirtualLan::Notices(int host) const { return H(host).notices; }

// --- links -------------------------------------------------------------------------------------

std::uint64_t VirtualLan::LinkKey(int a, int b) const {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
}

void VirtualLan::Partition(const std::vector<std::vector<int>>& groups) {
  std::fill(group_.begin(), group_.end(), 0);
  int id = 0;
  for (const auto& g : groups) {
    ++id;
    for (int host : g) {
      H(host);
      group_[static_cast<std::size_t>(host - 1)] = id;
    }
  }
}

void VirtualLan::Heal() { std::fill(group_.begin(), group_.end(), 0); }

void VirtualLan::Disconnect(int a, int b) {
  H(a), H(b);
  cutLinks_.insert(LinkKey(a, b));
}

void VirtualLan::Reconnect(int a, int b) { cutLinks_.erase(LinkKey(a, b)); }

bool VirtualLan::Linked(int a, int b) const {
  if (a == 0 || b == 0 || a == b) return true;  // outside senders reach everybody
  if (group_[static_cast<std::size_t>(a - 1)] != group_[static_cast<std::size_t>(b - 1)])
    return false;
  return cutLinks_.empty() || !cutLinks_.count(LinkKey(a, b));
}

void VirtualLan::SetLinkLoss(int a, int b, double p) {
  H(a), H(b);
  if (p < 0)
    linkLoss_.erase(LinkKey(a, b));
  else
    linkLoss_[LinkKey(a, b)] = p;
}

void VirtualLan::SetLinkLatency(int a, int b, std::int64_t us) {
  H(a), H(b);
  if (us < 0)
    linkLatency_.erase(LinkKey(a, b));
  else
    linkLatency_[LinkKey(a, b)] = us;
}

std::int64_t VirtualLan::LatencyUs(int from, int to) {
  std::int64_t us = options_.latencyUs;
  if (!linkLatency_.empty()) {
    auto it = linkLatency_.find(LinkKey(from, to));
    if (it != linkLatency_.end()) us = it->second;
  }
  if (options_.jitterUs > 0) us += static_cast<std::int64_t>(rng_() % (options_.jitterUs + 1));
  return std::max<std::int64_t>(0, us);
}

bool VirtualLan::Drops(int from, int to) {
  if (from == 0 || from == to) return false;  // loopback and outside senders lose nothing
  double p = options_.loss;
  if (!linkLoss_.empty()) {
    auto it = linkLoss_.find(LinkKey(from, to));
    if (it != linkLoss_.end()) p = it->second;
  }
  if (p <= 0) return false;
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53 < p;
}

void VirtualLan::Route(Packet p, const std::string& toIp) {
  ++counters_.sent;
  if (toIp == kBroadcastIp) {
    Broadcast(std::move(p));
    return;
  }
  int to = HostOf(toIp);
  const auto parsed = ParseIPv4(toIp);
  if (parsed && IsLoopback(*parsed) && p.fromHost != 0) {
    to = p.fromHost;
    p.fromIp = kLoopbackIp;
  }
  if (to == 0) {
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
  sched_.AtMicros(sched_.NowMicros() + LatencyUs(p.fromHost, to),
                  [this, to, p = std::move(p)] { Arrive(to, p); });
}

void VirtualLan::Broadcast(Packet p) {
  // One event per arrival time; with one latency for every link that is one event in all.
  const std::int64_t now = sched_.NowMicros();
  if (options_.jitterUs == 0 && linkLatency_.empty()) {
    sched_.AtMicros(now + std::max<std::int64_t>(0, options_.latencyUs), [this, p = std::move(p)] {
      for (int host = 1; host <= HostCount(); ++host) BroadcastArrives(host, p);
    });
    return;
  }
  std::map<std::int64_t, std::vector<int>> byTime;
  for (int host = 1; host <= HostCount(); ++host)
    byTime[now + LatencyUs(p.fromHost, host)].push_back(host);
  auto shared = std::make_shared<const Packet>(std::move(p));
  for (auto& [when, to] : byTime)
    sched_.AtMicros(when, [this, shared, to = std::move(to)] {
      for (int host : to) BroadcastArrives(host, *shared);
    });
}

void VirtualLan::BroadcastArrives(int host, const Packet& p) {
  Host& h = H(host);
  if (!h.process || !h.process->server.Binds(p.toPort)) return;
  if (!Linked(p.fromHost, host)) {
    ++counters_.cut;
    return;
  }
  if (Drops(p.fromHost, host)) {
    ++counters_.lost;
    return;
  }
  Arrive(host, p);
}

void VirtualLan::Arrive(int host, const Packet& p) {
  Host& h = H(host);
  if (h.process && h.process->server.Binds(p.toPort)) {
    ++counters_.delivered;
    h.process->server.Deliver(p);
  } else if (h.process && h.process->client.Binds(p.toPort)) {
    ++counters_.delivered;
    h.process->client.Deliver(p);
  } else if (h.refuses) {
    Refuse(host, p);
  }
  AfterHostEvent(host);
}

void VirtualLan::Refuse(int host, const Packet& p) {
  ++counters_.refused;
  const int to = p.fromHost;
  if (to == 0 || !Linked(host, to) || Drops(host, to)) return;
  const std::uint32_t origin = H(host).ipv4;
  const std::uint16_t port = p.fromPort;
  sched_.AtMicros(sched_.NowMicros() + LatencyUs(host, to), [this, to, origin, port] {
    Host& h = H(to);
    if (h.process && h.process->client.Binds(port)) h.process->client.Refused(origin);
    AfterHostEvent(to);
  });
}

void VirtualLan::Inject(const std::string& fromIp, std::uint16_t fromPort, const std::string& toIp,
                        std::uint16_t toPort, const std::string& data) {
  Route(
      {HostOf(fromIp), fromIp, fromPort, toPort, std::make_shared<const std::string>(data), false},
      toIp);
}

// --- observation -------------------------------------------------------------------------------

void VirtualLan::Handled(int host, const std::string& data, const Arrival& from, bool repeat,
                         bool dropped) {
  for (auto* o : datagramObservers_) o->OnHandled(host, data, from, repeat, dropped);
}

bool VirtualLan::Holding(int host) const { return H(host).holding; }

std::uint64_t VirtualLan::HandOvers() const {
  std::uint64_t n = pastHandOvers_;
  for (const auto& h : hosts_)
    if (h->process && h->process->node) n += h->process->node->counters().handOvers;
  return n;
}

void VirtualLan::AfterHostEvent(int host) {
  Host& h = H(host);
  bool holding = false;
  if (h.process && h.process->node) {
    RingNode& node = *h.process->node;
    if (!node.HandOverRunning()) h.passed = false;
    holding = node.tmrAutoSend().Enabled() || (node.HandOverRunning() && !h.passed);
  }
  if (holding == h.holding) return;
  h.holding = holding;
  holders_ += holding ? 1 : -1;
  mostHolders_ = std::max(mostHolders_, holders_);
  for (auto* o : observers_) o->OnHolding(host, holding);
}

// --- stepping ----------------------------------------------------------------------------------

void VirtualLan::RunChecks() {
  for (auto& check : checks_) check();
}

bool VirtualLan::Step() {
  if (!sched_.Step()) return false;
  RunChecks();
  return true;
}

void VirtualLan::RunUntilTime(std::int64_t ms) {
  if (checks_.empty()) {
    sched_.RunUntil(ms);
    return;
  }
  while (auto next = sched_.NextTimeMicros()) {
    if (*next > ms * 1000) break;
    Step();
  }
  sched_.RunUntil(ms);
}

void VirtualLan::RunFor(std::int64_t ms) { RunUntilTime(sched_.Now() + ms); }

bool VirtualLan::RunUntil(const std::function<bool()>& done, std::int64_t maxMs) {
  const std::int64_t until = sched_.Now() + maxMs;
  if (done()) return true;
  while (auto next = sched_.NextTimeMicros()) {
    if (*next > until * 1000) break;
    Step();
    if (done()) return true;
  }
  sched_.RunUntil(until);
  return done();
}

}  // namespace pulsefold::sim
