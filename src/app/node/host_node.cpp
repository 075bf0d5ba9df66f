/*
 * Owns one ring node with its UDP endpoints, alarm and clock, and takes it through start-up,
 * reload and stop on the Qt event loop. The constructor wires the parts into an assembly, and
 * Start sets a one-shot timer that runs the start-up. Stop and Reload finish at once unless a
 * hand-over is running; then their callbacks are stored, and the hook after the driver's input
 * calls them when it has ended. A new configuration reaches the node only after it has been read
 * and its address opened.
 */
#include "app/node/host_node.h"

#include <QTimer>
#include <utility>

#include "auth/datagram_guard.h"
#include "auth/node_assembly.h"
#include "auth/sequence_floor.h"
#include "net/local_ip.h"
#include "net/loop_alarm.h"
#include "net/udp_client.h"
#include "net/udp_server.h"
#include "ring/node_driver.h"
#include "startup/startup.h"

namespace pulsefold {

HostNode::HostNode(OperatorPort& op, EventPort* events, const auth::Key* key,
                   std::function<void(const std::string&)> onWarning, const auth::Key* alsoOpens)
    : server_(std::make_unique<UdpServer>()),
      client_(std::make_unique<UdpClient>()),
      alarm_(std::make_unique<LoopAlarm>([this] { assembly_->driver().OnAlarm(); })),
      clock_(std::make_unique<SystemClock>()) {
  client_->KeepBetweenUses(true);  // no new socket per hand-over
  client_->ConfirmHeard(&server_->heard());
  NodeKeys keys;
  keys.key = key;
  keys.alsoOpens = alsoOpens;
  keys.onWarning = onWarning;
  // The floor file is named after the own address, which is not known yet, so a function that
  // makes it is handed over. It copies the folder and the callback because it runs after this
  // constructor. Without a key or a state folder there is no floor.
  if (const std::string folder = auth::StateFolder(); key && !folder.empty())
    keys.floor = [folder, onWarning](std::uint32_t ownIp) {
      return std::make_unique<auth::FloorFile>(folder + "/" + auth::FloorFileName(ownIp),
                                               onWarning);
    };
  assembly_ = std::make_unique<NodeAssembly>(*server_, *client_, *alarm_, op, *clock_, events,
                                             std::move(keys));
  assembly_->driver().afterInput = [this] {
    if (afterInput_) afterInput_();
    // Emptied before the call, so that `done` runs once even if it leads to another input.
    if (stopDone_ && !node().Stopping()) std::exchange(stopDone_, nullptr)();
    if (reload_ && !node().HandOverRunning()) {
      // The file is taken out first: ReloadNow gives the driver another input, which can lead back
      // here and must not find the same reload again.
      const ConfigFile file = *std::exchange(reload_, std::nullopt);
      const auto refused = ReloadNow(file);
      // When several reloads came during one hand-over, only the last file is read, and each
      // caller gets its result.
      for (const auto& done : std::exchange(reloadDone_, {})) done(refused);
    }
  };
}

// The timer goes first so that no start-up can run any more, then the assembly, which refers to
// the endpoints, alarm and clock and so must go before them.
HostNode::~HostNode() {
  tmrStartup_.reset();
  assembly_.reset();
}

RingNode& HostNode::node() { return assembly_->node(); }
const auth::DatagramGuard* HostNode::guard() const { return assembly_->guard(); }
auth::DatagramGuard* HostNode::guard() { return assembly_->guard(); }

void HostNode::ReportDrops(std::function<void(const std::string&, auth::CheckStatus)> report) {
  if (auto* g = guard()) g->SetReporter(std::move(report));
}

void HostNode::SetUnicast(bool on) { node().SetUnicast(on); }

void HostNode::AfterEachInput(std::function<void()> hook) { afterInput_ = std::move(hook); }

// `done` may run before Stop returns, when there is nothing to hand on.
void HostNode::Stop(std::function<void()> done) {
  bool handing = false;
  assembly_->driver().Input([&](std::int64_t now) { handing = node().BeginStop(now); });
  if (handing)
    stopDone_ = std::move(done);
  else
    done();
}

// A second call does nothing, and its callbacks are not kept. Even with a delay of 0 the start-up
// waits for the event loop, so no callback runs inside Start.
void HostNode::Start(std::function<void()> afterOpening,
                     std::function<void(const std::string&)> onOpenFailed, int delayMs) {
  if (tmrStartup_) return;
  afterOpening_ = std::move(afterOpening);
  onOpenFailed_ = std::move(onOpenFailed);
  tmrStartup_ = std::make_unique<QTimer>();
  tmrStartup_->setSingleShot(true);
  // Qt's default coarse timer may be off by 5 percent.
  tmrStartup_->setTimerType(Qt::PreciseTimer);
  QObject::connect(tmrStartup_.get(), &QTimer::timeout, tmrStartup_.get(),
                   [this] { RunStartupNow(); });
  tmrStartup_->start(delayMs);
}

void HostNode::Reload(ConfigFile file, std::function<void(std::optional<std::string>)> done) {
  // The endpoints hold datagrams back during a hand-over: it ends first (Retry x
  // ReceiveTimeout at most); a later reload's file meanwhile replaces this one's.
  if (node().HandOverRunning()) {
    reload_ = std::move(file);
    reloadDone_.push_back(std::move(done));
    return;
  }
  done(ReloadNow(file));
}

std::optional<std::string> HostNode::ReloadNow(const ConfigFile& file) {
  // In start-up's words: the file, the line and the reader's reason.
  if (auto why = ConfigProblemText(file, configPath_)) return why;
  // Read into a state of its own, starting from the defaults: a setting missing from the file
  // returns to its default, and the running node is untouched if something fails.
  NodeState read;
  SetConfigDefaults(read);
  ParseConfig(file.bytes, file.readError, read);
  if (read.OwnIP.empty()) read.OwnIP = GetLocalIP(read);
  const NodeState& now = node().state();
  // The endpoint is opened again only for another address or port; otherwise it stays open and
  // misses nothing.
  if (read.OwnIP != now.OwnIP || read.Port != now.Port) {
    ServerPort& server = *node().ports().server;
    try {
      server.Open(read.OwnIP, read.Port);
    } catch (const std::exception& e) {
      // Read before the old address is opened again, as that attempt may overwrite it. If a change
      // from port 7000 to 7100 fails, the node goes back to 7000 and the caller gets the reason
      // for 7100.
      const UdpServer::OpenFailure why = server_->openFailure();
      const std::string problem = OpenProblem(read, why.binding, why.error, e.what());
      try {
        server.Open(now.OwnIP, now.Port);
      } catch (const std::exception& again) {
        return problem + "; and the old binding is gone too: " + again.what();
      }
      return problem;
    }
  }
  // Comes last, after each step that can refuse the file.
  assembly_->driver().Input([&](std::int64_t at) { node().Configure(ConfigOf(read), at); });
  return std::nullopt;
}

// Changes the keys of an existing guard only; a node without one stays as it is.
void HostNode::ReplaceKeys(const auth::Key& sealing, const auth::Key* alsoOpens) {
  if (auto* g = guard()) g->ReplaceKeys(sealing, alsoOpens);
}

void HostNode::RunStartupNow() {
  StartupEnv env;
  // Tells NotAMemberProblem whether the own address was looked up during this start-up.
  bool found = false;
  env.getLocalIP = [&found](const NodeState& state) {
    found = true;
    return GetLocalIP(state);
  };
  if (config_) env.loadConfig = [this] { return *config_; };
  env.afterOpening = afterOpening_;
  NodeDriver& driver = assembly_->driver();
  const auto failure = RunStartup(node(), env, driver.NowUs());
  // RunStartup works on the node directly and not through the driver's Input, so the driver's
  // alarm is set here.
  driver.Rearm();
  const NodeState& state = node().state();
  auto report = [this](Problem problem, const std::string& line) {
    if (report_ && !line.empty()) report_(problem, line);
  };
  // The failure goes out twice: worked out in detail to the problem report, and as it came to
  // onOpenFailed_.
  if (failure) {
    const UdpServer::OpenFailure why = server_->openFailure();
    report(Problem::OpenFailed, OpenProblem(state, why.binding, why.error, *failure));
    if (onOpenFailed_) onOpenFailed_(*failure);
    return;
  }
  report(Problem::NotAMember, NotAMemberProblem(state, found));
  if (server_->OwnAddressOnNoInterface())
    // Said once: broadcasts then leave wherever the routing table sends them.
    report(Problem::OwnAddressDown,
           "the own address " + state.OwnIP +
               " is on no interface of this host that is up; broadcasts follow the routing "
               "table and may miss the ring");
}

}  // namespace pulsefold
