/*
 * Joins the ring core to UDP sockets, a loop alarm and the system clock, and runs its start-up
 * once from a timer. The constructor makes the adapters first and then the assembly, which takes
 * them by reference; the destructor drops the assembly before them. Start arms the timer, and
 * RunStartupNow hands the configuration and the address lookup to RunStartup, then reports what
 * went wrong. Callers set the hooks, unicast mode and problem reports before Start.
 */
#include "app/node/net_node.h"

#include <QTimer>

#include "auth/datagram_guard.h"
#include "auth/node_assembly.h"
#include "auth/sequence_floor.h"
#include "net/local_ip.h"
#include "net/loop_alarm.h"
#include "net/udp_client.h"
#include "net/udp_server.h"
#include "ring/node_driver.h"
#include "setup/startup.h"

namespace pulsefold {

// The alarm's callback reads assembly_, which exists only at the end of the body; it is looked up
// when the alarm fires, not when the callback is made.
NetNode::NetNode(OperatorPort& op, EventPort* events, const auth::Key* key,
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
  // A floor needs both a key and a state folder; without either, keys.floor stays empty. The own
  // address arrives as an argument because it is known only once start-up has settled it.
  if (const std::string folder = auth::StateFolder(); key && !folder.empty())
    keys.floor = [folder, onWarning](std::uint32_t ownIp) {
      return std::make_unique<auth::FloorFile>(folder + "/" + auth::FloorFileName(ownIp),
                                               onWarning);
    };
  assembly_ = std::make_unique<NodeAssembly>(*server_, *client_, *alarm_, op, *clock_, events,
                                             std::move(keys));
}

NetNode::~NetNode() {
  // The timer goes first so that no start-up can reach an assembly that is gone.
  tmrStartup_.reset();
  assembly_.reset();
}

RingNode& NetNode::node() { return assembly_->node(); }
const auth::DatagramGuard* NetNode::guard() const { return assembly_->guard(); }
auth::DatagramGuard* NetNode::guard() { return assembly_->guard(); }

void NetNode::ReportDrops(std::function<void(const std::string&, auth::CheckStatus)> report) {
  if (auto* g = guard()) g->SetReporter(std::move(report));
}

void NetNode::SetUnicast(bool on) { node().SetUnicast(on); }

void NetNode::AfterEachInput(std::function<void()> hook) {
  assembly_->driver().afterInput = std::move(hook);
}

void NetNode::Start(std::function<void()> desktopSteps,
                    std::function<void(const std::string&)> onOpenFailed) {
  // The timer object stays after it has fired, so it also marks that Start has run.
  if (tmrStartup_) return;
  desktopSteps_ = std::move(desktopSteps);
  onOpenFailed_ = std::move(onOpenFailed);
  tmrStartup_ = std::make_unique<QTimer>();
  tmrStartup_->setSingleShot(true);
  tmrStartup_->setTimerType(Qt::PreciseTimer);
  QObject::connect(tmrStartup_.get(), &QTimer::timeout, tmrStartup_.get(),
                   [this] { RunStartupNow(); });
  tmrStartup_->start(1000);
}

void NetNode::RunStartupNow() {
  StartupEnv env;
  bool found = false;
  // `found` records that start-up had to look for the address itself; NotAMemberProblem words its
  // line with that.
  env.getLocalIP = [&found](const NodeState& state) {
    found = true;
    return GetLocalIP(state);
  };
  if (config_) env.loadConfig = [this] { return *config_; };
  env.desktopSteps = desktopSteps_;
  NodeDriver& driver = assembly_->driver();
  const auto failure = RunStartup(node(), env, driver.NowUs());
  // RunStartup works on the node directly, not through the driver, so the deadline is set again
  // here, after a failure too.
  driver.Rearm();
  const NodeState& state = node().state();
  auto report = [this](Problem problem, const std::string& line) {
    if (report_ && !line.empty()) report_(problem, line);
  };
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
