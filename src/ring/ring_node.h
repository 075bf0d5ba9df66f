// The ring core of one node: datagram handling, token forwarding, silence watchdog and the
// heartbeat flash, over the ports of ports.h. It never blocks: the hand-over is a state
// machine, and while it runs no datagram is handled and no timer handler runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ring/node_state.h"
#include "ring/ports.h"
#include "ring/status_display.h"

namespace pulsefold {

struct NodePorts {
  ServerPort* server = nullptr;
  ClientPort* client = nullptr;
  OperatorPort* op = nullptr;
  WallClock* clock = nullptr;
  TimerFactory* timers = nullptr;
  EventPort* events = nullptr;  // optional
};

enum class CoreTimer { AutoSend, Watchdog, HeartBeat };

class RingNode : public ServerSink, public ClientSink {
 public:
  explicit RingNode(const NodePorts& ports);
  ~RingNode() override;
  RingNode(const RingNode&) = delete;
  RingNode& operator=(const RingNode&) = delete;

  NodeState& state() { return state_; }
  const NodeState& state() const { return state_; }
  const StatusDisplay& display() const { return display_; }

  TimerPort& tmrAutoSend() { return *autoSend_; }
  TimerPort& tmrWatchdog() { return *watchdog_; }
  TimerPort& tmrHeartBeat() { return *heartBeat_; }

  // The ring members whose datagrams are handled: the list as configured, taken once the
  // configuration is read.
  void SetConfiguredMembers(const std::string& ringList);

  // Handlers.
  void conServerUDPRead(const std::string& data, const Arrival& from) override;
  void tmrAutoSendTimer();
  void tmrWatchdogTimer();
  void tmrHeartBeatTimer();
  void AddLogMessage(const std::string& text);

  // Client endpoint results during a hand-over.
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override;
  void OnClientTimeout() override;
  void OnClientError(const std::string& message) override;

  // Binds the server endpoint from OwnIP and Port; throws NetError.
  void OpenEndpoints() { ports_.server->Open(state_.OwnIP, state_.Port); }

  // Display writes used by start-up.
  void SetStatusPanel(int index, const std::string& text);
  void ShowNotice(Color color, const std::string& text);

  bool HandOverRunning() const { return handOver_ != HandOver::Idle; }
  // Counters for tools and tests.
  struct Counters {
    std::uint64_t handled = 0, dropped = 0, handOvers = 0, bypasses = 0, retries = 0, restarts = 0,
                  beats = 0, tokensTaken = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  enum class HandOver { Idle, Starting, Waiting, Finishing };

  void TimerFired(CoreTimer which);
  void RunTimer(CoreTimer which);
  bool AcceptsSender(const std::string& ip) const;
  bool SameHost(const std::string& a, const std::string& b) const;
  void HandleDatagram(const std::string& data, const Arrival& from);

  void ContinueHandOver();
  void AttemptEnded(const std::string& reply);
  void HandOverFailed(const std::string& message);
  void EndHandOver();
  void AdvanceList();
  void SkipOwnAddress();

  void SetLabel(std::string& field, const std::string& value, DisplayElement element);
  void SetFlag(bool& field, bool value, DisplayElement element);
  void SetHeartColor(Color c);
  void SetTray(TrayImage image);
  void Emit(RingEventKind kind, const std::string& address, const std::string& name = {},
            const std::string& text = {});

  NodePorts ports_;
  NodeState state_;
  StatusDisplay display_;
  std::unique_ptr<TimerPort> autoSend_, watchdog_, heartBeat_;
  std::vector<std::uint32_t> configured_;  // sorted, without repeats

  HandOver handOver_ = HandOver::Idle;
  std::int64_t attempt_ = 0;  // passes RetryCount even at its 32-bit maximum
  std::string reply_;
  struct Pending {
    std::string data;
    Arrival from;
  };
  std::deque<Pending> queued_;        // datagrams handed in while the hand-over ran
  std::vector<CoreTimer> dueTimers_;  // timers that came due meanwhile, in order
  Counters counters_;
};

// Panel 0's text for a failure message: the number between "# " and the first CR.
std::string ErrorNumberOf(const std::string& message);

}  // namespace pulsefold
