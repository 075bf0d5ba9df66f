/*
 * Assembles a node from its sockets, timers and clock, and runs its start-up once from the Qt
 * event loop. Start only stores the callbacks and arms a timer; opening the endpoints is left to
 * RunStartupNow when that timer expires.
 */
#include "net/net_node.h"

#include <QTimer>

#include "net/local_ip.h"
#include "net/qt_timers.h"
#include "net/udp_client.h"
#include "net/udp_server.h"
#include "setup/startup.h"

namespace pulsefold {

NetNode::NetNode(OperatorPort& op, EventPort* events)
    : server_(std::make_unique<UdpServer>()),
      client_(std::make_unique<UdpClient>()),
      timers_(std::make_unique<QtTimerFactory>()),
      clock_(std::make_unique<SystemClock>()) {
  // The node gets raw pointers; ownership stays here, so the adapters must outlive it.
  NodePorts ports;
  ports.server = server_.get();
  ports.client = client_.get();
  ports.op = &op;
  ports.clock = clock_.get();
  ports.timers = timers_.get();
  ports.events = events;
  node_ = std::make_unique<RingNode>(ports);
}

NetNode::~NetNode() {
  // The timer goes first, so its handler cannot run on a destroyed node.
  tmrStartup_.reset();
  node_.reset();
}

RingNode& NetNode::node() { return *node_; }

void NetNode::Start(std::function<void()> desktopSteps,
                    std::function<void(const std::string&)> onOpenFailed) {
  // The timer object is kept after it fires, so it also marks that Start was called.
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
  env.getLocalIP = [](const NodeState& state) { return GetLocalIP(state); };
  env.desktopSteps = desktopSteps_;
  if (const auto failure = RunStartup(*node_, env); failure && onOpenFailed_)
    onOpenFailed_(*failure);
}

}  // namespace pulsefold
