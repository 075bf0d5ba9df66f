// One node on the real network: the ring core over UDP sockets, Qt event-loop timers and the
// local clock, with the one-shot start-up shared by the desktop program and the headless node.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ring/ports.h"
#include "ring/ring_node.h"

class QTimer;

namespace pulsefold {

class UdpServer;
class UdpClient;
class QtTimerFactory;
class SystemClock;

class NetNode {
 public:
  // Needs a QCoreApplication (or QApplication); `op` and `events` must outlive the node.
  explicit NetNode(OperatorPort& op, EventPort* events = nullptr);
  ~NetNode();
  NetNode(const NetNode&) = delete;
  NetNode& operator=(const NetNode&) = delete;

  RingNode& node();

  // Arms the one-shot start-up 1000 ms from now (tmrStartup); it then reads the configuration,
  // finds the own address when none is configured and opens the endpoints. `desktopSteps` run
  // after a successful opening; `onOpenFailed(message)` when the endpoints cannot be opened.
  // A second call does nothing.
  void Start(std::function<void()> desktopSteps,
             std::function<void(const std::string&)> onOpenFailed);

 private:
  void RunStartupNow();

  std::unique_ptr<UdpServer> server_;
  std::unique_ptr<UdpClient> client_;
  std::unique_ptr<QtTimerFactory> timers_;
  std::unique_ptr<SystemClock> clock_;
  std::unique_ptr<RingNode> node_;  // after the adapters: destroyed before them
  std::unique_ptr<QTimer> tmrStartup_;
  std::function<void()> desktopSteps_;
  std::function<void(const std::string&)> onOpenFailed_;
};

}  // namespace pulsefold
