/*
 * Runs a ring of hosts in one process on virtual time. A host slot outlives its programs: it keeps
 * the configuration, log and token state while programs come and go through Start, Kill and
 * Restart. A datagram reaches a Program from its server endpoint, goes on to the node's driver,
 * and the driver's hook then has AfterInput recount the token holders. Program, segment and
 * scheduler events share one Scheduler, so everything happens in the order that clock gives. Hosts
 * must be added before they are started, and a program's start-up is an event of its own, later
 * than Start.
 */
#include "sim/virtual_lan.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include "auth/node_assembly.h"

#include "ring/datagram.h"
#include "ring/node_driver.h"
#include "startup/startup.h"

namespace pulsefold::sim {

namespace {

// The wall clock of a keyed program's sequence numbers at virtual time 0.
constexpr std::uint64_t kKeyedEpochUs = 1'800'000'000'000'000;

int Digits(int v) { return v >= 100 ? 3 : v >= 10 ? 2 : 1; }

// Length of the list of the first n LAN addresses 10.77.x.y, commas included.
std::size_t LanListLength(int n) {
  // Each address costs its "10.77." (6), two numbers, the dot between them and a comma; the last
  // comma is taken off again. For n = 5 that is 5 * 10 - 1 = 49.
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

// The form depends on the ring size and not on k, so all members of a ring must be asked for with
// the same `ringSize`. With a limit of 8191 characters, 709 hosts still get 10.77 addresses (8183
// characters) and 710 (8194) get the compact ones.
std::string HostAddress(int k, int ringSize) {
  if (k < 1 || ringSize > kMaxRingSize) return {};
  return LanListLength(ringSize) <= kMaxDatagram - 1 ? LanAddress(k) : CompactAddress(k);
}

// Each value stands on the line below its heading. An empty `ownIp` becomes a line with one blank,
// and the alias section is left out altogether when there are no aliases.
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

// What stays with the host when its program is replaced. `holding` is the state last counted into
// holders_; `passed` says that another host has taken the token of the hand-over now running.
struct VirtualLan::Host {
  std::string config;
  std::unique_ptr<Program> program;
  std::vector<TimedLine> log;
  std::vector<TimedNotice> notices;
  bool holding = false, passed = false;
  std::int64_t wallOffsetUs = 0;  // of its next keyed program's wall clock
};

// --- one program --------------------------------------------------------------------------------

// A program on a host: its endpoints on the LAN, what it shows and reports, and its node. It
// sits between the server endpoint and the node's driver, to see what the node is handed.
struct VirtualLan::Program : public OperatorPort, public EventPort, public ServerSink {
  Program(VirtualLan& lan, int host, bool withNode)
      : lan(lan),
        host(host),
        alarm(lan.sched_,
              [this] {
                if (stalled)
                  missedAlarm = true;
                else
                  driver->OnAlarm();
              }),
        clock(lan.sched_),
        server(lan.lan_, host),
        client(lan.lan_, host) {
    if (!withNode) return;
    NodeKeys keys;
    if (lan.key_) {
      keys.key = &*lan.key_;
      // The wall clock of the sequence numbers follows virtual time; nonces come from the
      // LAN's seed, so that a keyed run is as repeatable as an unkeyed one.
      Scheduler& sched = lan.sched_;
      // Copied when the program is built, so a later SetWallOffset does not touch a running
      // program. The sum is made in signed numbers because the offset may be negative: at 2 s with
      // an offset of -500'000 the clock gives 1'800'000'001'500'000.
      const std::int64_t offset = lan.H(host).wallOffsetUs;
      keys.sequence = auth::SequenceSource([&sched, offset] {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(kKeyedEpochUs) +
                                          sched.NowMicros() + offset);
      });
      // Host and seed together choose the stream: seed 1, host 2 starts from 1'000'005. The engine
      // is shared through a pointer, so copies of the function below continue one stream instead
      // of repeating it.
      auto rng = std::make_shared<std::mt19937_64>(lan.options().seed * 1'000'003 +
                                                   static_cast<std::uint64_t>(host));
      keys.random = [rng](unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((*rng)());
      };
    }
    assembly =
        std::make_unique<NodeAssembly>(server, client, alarm, *this, clock, this, std::move(keys));
    node = &assembly->node();
    driver = &assembly->driver();
    node->SetUnicast(lan.options().unicast);
    driver->afterInput = [&lan, host] { lan.AfterInput(host); };
    // Comes after the assembly is built, so that this object is the endpoint's sink and passes
    // datagrams on to the driver itself.
    node->ports().server->SetSink(this);
  }
  // The wake-up event looks the program up through its host, so it must not outlive it. The
  // guard's counts are saved here because they go with the assembly.
  ~Program() override {
    lan.sched_.Cancel(wake);
    if (assembly && assembly->guard()) lan.AddKeyCounters(assembly->guard()->counters());
  }

  void ShowNotice(Color color, const std::string& text) override {
    if (lan.options().keepOutput)
      lan.H(host).notices.push_back({lan.sched_.NowMicros(), color, text});
    for (auto* o : lan.observers_) o->OnNotice(host, color, text);
  }
  void SetTrayIcon(TrayImage) override {}
  void Repaint() override {}
  void DisplayChanged(DisplayElement) override {}
  void LogAdded(const std::string& line) override {
    if (lan.options().keepOutput) lan.H(host).log.push_back({lan.sched_.NowMicros(), line});
    for (auto* o : lan.observers_) o->OnLog(host, line);
  }
  void OnRingEvent(const RingEvent& e) override { lan.Reported(host, e); }

  void conServerUDPRead(const Payload& data, const Arrival& from) override {
    if (lan.datagramObservers_.empty()) {
      driver->conServerUDPRead(data, from);
    } else {
      // Must be read before the driver runs, since handling the datagram may change LastDatagram.
      // A drop is likewise seen only by comparing the counters before and after.
      const bool repeat = node->state().LastDatagram == *data;
      const auto dropped = [this] { return node->counters().dropped + node->counters().malformed; };
      const std::uint64_t before = dropped();
      driver->conServerUDPRead(data, from);
      for (auto* o : lan.datagramObservers_)
        o->OnHandled(host, *data, from, repeat, dropped() != before);
    }
  }

  VirtualLan& lan;
  int host;
  SchedulerAlarm alarm;
  SimWallClock clock;
  SegmentServer server;
  SegmentClient client;
  std::unique_ptr<NodeAssembly> assembly;  // after the endpoints: it goes before them
  RingNode* node = nullptr;
  NodeDriver* driver = nullptr;
  Scheduler::EventId startup = 0;
  bool ready = false;
  // One flag for all deadlines that pass during a stall: however many there were, the driver gets
  // a single OnAlarm afterwards.
  bool stalled = false, missedAlarm = false;
  Scheduler::EventId wake = 0;
};

// --- the ring -----------------------------------------------------------------------------------

VirtualLan::VirtualLan(Scheduler& sched, SegmentOptions options)
    : sched_(sched), lan_(sched, options) {
  lan_.onBroadcast = [this](int host, const std::string& data) {
    for (auto* o : observers_) o->OnBroadcast(host, data);
  };
}

// The explicit loop matters for more than the LAN: members are destroyed in reverse order of
// declaration, so keyTotals_ and key_ would go before hosts_, while ~Program still adds to
// keyTotals_.
VirtualLan::~VirtualLan() {
  // Programs go before the LAN their endpoints are on.
  for (auto& h : hosts_) h->program.reset();
}

// Turns a host number, counted from 1, into its slot and throws for one out of range; callers rely
// on that instead of checking themselves.
VirtualLan::Host& VirtualLan::H(int host) {
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return *hosts_[static_cast<std::size_t>(host - 1)];
}

const VirtualLan::Host& VirtualLan::H(int host) const {
  if (host < 1 || host > HostCount()) throw std::out_of_range("no host " + std::to_string(host));
  return *hosts_[static_cast<std::size_t>(host - 1)];
}

// The segment and hosts_ must grow together: the host's number is the segment's count, and its
// slot is that number less one.
int VirtualLan::AddHost(const std::string& ip, std::string configText) {
  lan_.AddHost(ip);
  auto h = std::make_unique<Host>();
  h->config = std::move(configText);
  hosts_.push_back(std::move(h));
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

void VirtualLan::UseKey(const auth::Key& key) { key_ = auth::Key::FromBytes(key.data()); }

void VirtualLan::SetWallOffset(int host, std::int64_t us) { H(host).wallOffsetUs = us; }

// Also null for a program from StartBare, which has no assembly.
auth::DatagramGuard* VirtualLan::Guard(int host) {
  Host& h = H(host);
  return h.program && h.program->assembly ? h.program->assembly->guard() : nullptr;
}

void VirtualLan::AddKeyCounters(const auth::AuthCounters& c) { keyTotals_ += c; }

// A program is counted once: through its guard while it lives, through keyTotals_ after its
// destructor has added it.
auth::AuthCounters VirtualLan::KeyCounters() const {
  auth::AuthCounters all = keyTotals_;
  for (const auto& h : hosts_)
    if (h->program && h->program->assembly && h->program->assembly->guard())
      all += h->program->assembly->guard()->counters();
  return all;
}

// Read when the start-up runs, not at Start, so a change made during the start-up delay still
// counts. A program past its start-up is not affected.
void VirtualLan::SetConfig(int host, std::string configText) {
  H(host).config = std::move(configText);
}
const std::string& VirtualLan::Config(int host) const { return H(host).config; }

// The pointer is kept and there is no removal, so the observer must outlive its use here.
// WatchesDatagrams is asked only this once; a later change of its answer has no effect.
void VirtualLan::AddObserver(LanObserver* o) {
  observers_.push_back(o);
  if (o->WatchesDatagrams()) datagramObservers_.push_back(o);
}

// Does nothing when a program already runs, so StartAll may follow single starts.
void VirtualLan::Start(int host) {
  Host& h = H(host);
  if (h.program) return;
  // A host that refuses already, say after Kill with `refuse`, goes on refusing even if the
  // options do not ask for it.
  lan_.SetRefusing(host, options().refuseClosedPorts || lan_.Refusing(host));
  h.program = std::make_unique<Program>(*this, host, true);
  h.program->startup =
      sched_.AtMicros(sched_.NowMicros() + options().startupDelayMs * 1000, [this, host] {
        // The event has fired, so its id is cleared and a later Kill has nothing to cancel.
        H(host).program->startup = 0;
        RunStartupOf(host);
        AfterInput(host);
      });
  for (auto* o : observers_) o->OnHostEvent(host, HostEvent::Started, {});
}

// A running program is killed first, with the host's refusal left as it was. There is no start-up,
// hence `ready` at once. The returned pointers are valid only until this program is killed or
// replaced.
VirtualLan::Endpoints VirtualLan::StartBare(int host) {
  Host& h = H(host);
  if (h.program) Kill(host, lan_.Refusing(host));
  h.program = std::make_unique<Program>(*this, host, false);
  h.program->ready = true;
  return {&h.program->server, &h.program->client};
}

bool VirtualLan::Paused(int host) const {
  const Host& h = H(host);
  return h.program && h.program->server.paused();
}

std::uint16_t VirtualLan::OwnAddressPort(int host) const {
  const Host& h = H(host);
  return h.program ? h.program->server.ownPort() : 0;
}

std::uint16_t VirtualLan::RingPort(int host) const {
  const Host& h = H(host);
  return h.program ? h.program->server.ringPort() : 0;
}

void VirtualLan::StartAll() {
  for (int k = 1; k <= HostCount(); ++k) Start(k);
}

// Needs a program with a node, which holds because Kill cancels the pending event. A failed
// start-up leaves the program in place: Running is true, Ready false, and a new attempt takes a
// Restart.
void VirtualLan::RunStartupOf(int host) {
  Host& h = H(host);
  Program& p = *h.program;
  StartupEnv env;
  env.loadConfig = [&h] { return ConfigFile{true, false, h.config}; };
  env.getLocalIP = [this, host](const NodeState&) { return Address(host); };
  const auto failed = RunStartup(*p.node, env, p.driver->NowUs());
  // The start-up worked on the node directly, not through the driver, so the driver has to set its
  // alarm anew.
  p.driver->Rearm();
  p.ready = !failed;
  for (auto* o : observers_)
    o->OnHostEvent(host, failed ? HostEvent::StartupFailed : HostEvent::Ready,
                   failed ? *failed : std::string());
}

void VirtualLan::Kill(int host, bool refuse) {
  Host& h = H(host);
  lan_.SetRefusing(host, refuse);
  if (h.program) {
    // Otherwise the event would find no program, or run the start-up of a later one too early.
    sched_.Cancel(h.program->startup);
    // The node's counter goes with the program, so it is added to the total before the reset.
    if (h.program->node) pastHandOvers_ += h.program->node->counters().handOvers;
    h.program.reset();
    h.passed = false;
    // With the program gone this finds no holder, so a token it held leaves holders_ before
    // observers hear of the kill.
    AfterInput(host);
  }
  for (auto* o : observers_) o->OnHostEvent(host, HostEvent::Killed, {});
}

void VirtualLan::Restart(int host) {
  if (H(host).program) Kill(host, lan_.Refusing(host));
  Start(host);
}

// Ignored without a program, for a bare one, and during a stall: a second call does not lengthen
// the first.
void VirtualLan::Stall(int host, std::int64_t ms) {
  Program* p = H(host).program.get();
  if (!p || !p->node || p->stalled) return;
  p->stalled = true;
  p->server.Stall(true);
  p->client.Stall(true);
  p->wake = sched_.At(sched_.Now() + ms, [this, host] {
    Program& q = *H(host).program;
    q.wake = 0;
    q.stalled = false;
    q.server.Stall(false);
    q.client.Stall(false);
    // Stalled at 1000 ms for 500 ms, a deadline of 1200 ms is only noted and reaches the driver
    // here, at 1500 ms. The flag is cleared before the call, and the held datagrams follow after
    // it.
    if (std::exchange(q.missedAlarm, false)) q.driver->OnAlarm();
    q.server.DeliverHeld();
    AfterInput(host);
  });
}

bool VirtualLan::Stalled(int host) const {
  const Host& h = H(host);
  return h.program && h.program->stalled;
}

bool VirtualLan::Running(int host) const { return H(host).program != nullptr; }

bool VirtualLan::Ready(int host) const {
  const Host& h = H(host);
  return h.program && h.program->ready;
}

RingNode* VirtualLan::Node(int host) {
  Host& h = H(host);
  return h.program ? h.program->node : nullptr;
}

const RingNode* VirtualLan::Node(int host) const {
  const Host& h = H(host);
  return h.program ? h.program->node : nullptr;
}

const std::vector<TimedLine>& VirtualLan::Log(int host) const { return H(host).log; }
const std::vector<TimedNotice>& VirtualLan::Notices(int host) const { return H(host).notices; }

// --- observation -------------------------------------------------------------------------------

void VirtualLan::Reported(int host, const RingEvent& e) {
  for (auto* o : observers_) o->OnRingEvent(host, e);
  if (e.kind != RingEventKind::TokenTaken) return;
  // The taker of a token ends the giver's hold on it, before it counts as a holder itself.
  const int giver = HostOf(e.address);
  // Unknown addresses give 0, and a host taking its own token has no other giver to release.
  if (giver == 0 || giver == host) return;
  const Program* g = H(giver).program.get();
  // The port ties the report to the giver's present program and its running hand-over. Releasing
  // the giver now takes holders_ from 1 to 0 and then back to 1 for the taker; the other order
  // would put a false 2 into mostHolders_.
  if (g && g->node && g->node->HandOverRunning() && g->client.localPort() == e.port) {
    H(giver).passed = true;
    AfterInput(giver);
  }
}

bool VirtualLan::Holding(int host) const { return H(host).holding; }

std::uint64_t VirtualLan::HandOvers() const {
  std::uint64_t n = pastHandOvers_;
  for (const auto& h : hosts_)
    if (h->program && h->program->node) n += h->program->node->counters().handOvers;
  return n;
}

// Works out afresh whether the host holds a token and counts only changes, so repeated calls do no
// harm. It has to follow whatever may change the node's timer or hand-over.
void VirtualLan::AfterInput(int host) {
  // After every input of every node: no range check, `host` is one of this LAN's.
  Host& h = *hosts_[static_cast<std::size_t>(host - 1)];
  bool holding = false;
  if (h.program && h.program->node) {
    const RingNode& node = *h.program->node;
    // `passed` belongs to one hand-over; left set, it would hide the token during the next one.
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

bool VirtualLan::Step() {
  if (!sched_.Step()) return false;
  // Checks see the state after the whole event, not in the middle of it.
  for (auto& check : checks_) check();
  return true;
}

void VirtualLan::RunUntilTime(std::int64_t ms) {
  // Without checks the scheduler can run the span in one go; with them each event needs its own
  // Step.
  if (checks_.empty()) {
    sched_.RunUntil(ms);
    return;
  }
  while (auto next = sched_.NextTimeMicros()) {
    // Events exactly at `ms` still run: for 5 ms the limit is 5000 us, and only a later one stops
    // the loop.
    if (*next > ms * 1000) break;
    Step();
  }
  // The events up to `ms` are done; this brings the clock itself to `ms`.
  sched_.RunUntil(ms);
}

void VirtualLan::RunFor(std::int64_t ms) { RunUntilTime(sched_.Now() + ms); }

bool VirtualLan::RunUntil(const std::function<bool()>& done, std::int64_t maxMs) {
  const std::int64_t until = sched_.Now() + maxMs;
  // A condition that already holds returns at once, with no event run and no time passed.
  if (done()) return true;
  while (auto next = sched_.NextTimeMicros()) {
    if (*next > until * 1000) break;
    Step();
    if (done()) return true;
  }
  sched_.RunUntil(until);
  // Asked once more because the condition may depend on the time, which has just moved to the
  // limit.
  return done();
}

}  // namespace pulsefold::sim
