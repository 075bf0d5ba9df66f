// One node on the real network: the ring core over UDP sockets, one deadline on the Qt event
// loop and the local clock, with the one-shot start-up shared by the desktop program and the
// headless node.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ring/ports.h"
#include "ring/ring_node.h"

class QTimer;

namespace pulsefold {

namespace auth {
class DatagramGuard;
class Key;
enum class CheckStatus;
}  // namespace auth

class UdpServer;
class UdpClient;
class LoopAlarm;
class NodeAssembly;
class SystemClock;

class HostNode {
 public:
  // Needs a QCoreApplication (or QApplication); `op` and `events` must outlive the node. With
  // a `key`, every datagram is sealed and checked (a keyed ring), and the floor of the
  // sequence numbers is kept in the state folder (auth::StateFolder); `onWarning` hears of
  // each sender whose datagrams are dropped for want of the key, and of a floor that cannot
  // be kept. `alsoOpens`: the key file's second key, which opens what arrives.
  explicit HostNode(OperatorPort& op, EventPort* events = nullptr, const auth::Key* key = nullptr,
                    std::function<void(const std::string&)> onWarning = {},
                    const auth::Key* alsoOpens = nullptr);
  ~HostNode();
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  RingNode& node();
  // With a key: `report` hears of each sender whose datagrams are dropped, with the reason,
  // in place of `onWarning` (the guard's rate: once per sender and reason). Before Start.
  void ReportDrops(std::function<void(const std::string& sender, auth::CheckStatus reason)> report);
  // With a key: what its checks passed and dropped, and ReplaceKeys; null without one.
  const auth::DatagramGuard* guard() const;
  auth::DatagramGuard* guard();

  // Unicast mode (--unicast): beats and notices go to each member instead of a broadcast.
  // Before Start.
  void SetUnicast(bool on);
  // Start-up takes this configuration instead of reading Pulsefold.cfg. Before Start.
  void UseConfig(ConfigFile file) { config_ = std::move(file); }
  // Runs after every input the node was handed, once the node's call has returned.
  void AfterEachInput(std::function<void()> hook);

  // The stop of SIGTERM: a node that holds the token or hands it over completes that
  // hand-over first (within Retry x ReceiveTimeout), then `done` runs; otherwise at once.
  void Stop(std::function<void()> done);

  // A reload in place, without leaving the ring (SIGHUP; the desktop program's settings): the
  // configuration is read as start-up reads it and the running node takes it whole
  // (RingNode::Configure); a new port or own address binds the endpoints again. A file that
  // the reader stops in, or a binding that cannot be made, changes nothing: `done` gets why.
  // Waits for a hand-over that runs; `done(nullopt)` once taken.
  void Reload(ConfigFile file, std::function<void(std::optional<std::string> refused)> done);
  // Where a reload's file was read, for the refusal's words (Pulsefold.cfg by default).
  void SetConfigPath(std::string path) { configPath_ = std::move(path); }
  // With a key: the ring's keys replaced in place (a reload's key file: the first seals, both
  // open); the replay windows and the exchanges go on. Without one: nothing.
  void ReplaceKeys(const auth::Key& sealing, const auth::Key* alsoOpens);

  // What start-up found wrong, one line each, without the program's name (startup/startup.h
  // words them): the endpoints that could not be opened (onOpenFailed follows, with the
  // network layer's message for the window), an own address that is no member of the ring
  // list, an own address that no interface that is up holds. Before Start.
  enum class Problem { OpenFailed, NotAMember, OwnAddressDown };
  void ReportProblems(std::function<void(Problem, const std::string&)> report) {
    report_ = std::move(report);
  }

  // Arms the one-shot start-up `delayMs` from now (tmrStartup: the desktop program's 1000 ms;
  // the headless node starts on the loop's first turn); it then reads the configuration,
  // finds the own address when none is configured and opens the endpoints. `afterOpening` runs
  // after a successful opening; `onOpenFailed(message)` when the endpoints cannot be opened.
  // A second call does nothing.
  static constexpr int kDesktopStartupMs = 1000;
  void Start(std::function<void()> afterOpening,
             std::function<void(const std::string&)> onOpenFailed, int delayMs = kDesktopStartupMs);

 private:
  void RunStartupNow();
  std::optional<std::string> ReloadNow(const ConfigFile& file);

  std::unique_ptr<UdpServer> server_;
  std::string configPath_ = kConfigFileName;
  std::unique_ptr<UdpClient> client_;
  std::unique_ptr<LoopAlarm> alarm_;
  std::unique_ptr<SystemClock> clock_;
  std::unique_ptr<NodeAssembly> assembly_;  // after the adapters: destroyed before them
  std::unique_ptr<QTimer> tmrStartup_;
  std::function<void()> afterOpening_;
  std::function<void(const std::string&)> onOpenFailed_;
  std::function<void(Problem, const std::string&)> report_;
  std::optional<ConfigFile> config_;
  std::function<void()> afterInput_, stopDone_;
  std::optional<ConfigFile> reload_;
  std::vector<std::function<void(std::optional<std::string>)>> reloadDone_;
};

}  // namespace pulsefold
