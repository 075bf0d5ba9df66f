// One node on the real network: the ring core over UDP sockets, one deadline on the Qt event
// loop and the local clock, with the one-shot start-up shared by the desktop program and the
// headless node.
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
class LoopAlarm;
class NodeDriver;
class SystemClock;

// True when the command line holds --unicast. (Until the programs share one parser.)
bool UnicastRequested(int argc, char** argv);

class NetNode {
 public:
  // Needs a QCoreApplication (or QApplication); `op` must outlive the node.
  explicit NetNode(OperatorPort& op);
  ~NetNode();
  NetNode(const NetNode&) = delete;
  NetNode& operator=(const NetNode&) = delete;

  RingNode& node();

  // Unicast mode (--unicast): beats and notices go to each member instead of a broadcast.
  // Before Start.
  void SetUnicast(bool on);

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
  std::unique_ptr<LoopAlarm> alarm_;
  std::unique_ptr<SystemClock> clock_;
  std::unique_ptr<RingNode> node_;      // after the adapters: destroyed before them
  std::unique_ptr<NodeDriver> driver_;  // and this before the node
  std::unique_ptr<QTimer> tmrStartup_;
  std::function<void()> desktopSteps_;
  std::function<void(const std::string&)> onOpenFailed_;
};

}  // namespace pulsefold
