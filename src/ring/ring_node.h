// The ring core of one node: datagram handling, token forwarding, silence watchdog and the
// heartbeat flash, over the ports of ports.h. Time is an input: every call carries the current
// monotonic time, and the node answers when it next wants to run (NextDeadline). It never
// blocks: the hand-over is a state machine, and while it runs no datagram is handled and no
// ring timer runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ring/node_state.h"
#include "ring/ports.h"
#include "ring/status_display.h"
#include "ring/timer_schedule.h"

namespace pulsefold {

struct StartupEnv;

struct NodePorts {
  ServerPort* server = nullptr;
  ClientPort* client = nullptr;
  OperatorPort* op = nullptr;
  WallClock* clock = nullptr;
  EventPort* events = nullptr;  // optional
};

class RingNode {
 public:
  explicit RingNode(const NodePorts& ports);
  RingNode(const RingNode&) = delete;
  RingNode& operator=(const RingNode&) = delete;

  NodeState& state() { return state_; }
  const NodeState& state() const { return state_; }
  const StatusDisplay& display() const { return display_; }
  const NodePorts& ports() const { return ports_; }

  // The countdowns, to read: only the node and its start-up change them (and the tests'
  // fixtures, through RingNodeTestPeer).
  const TimerSchedule& tmrAutoSend() const { return autoSend_; }
  const TimerSchedule& tmrWatchdog() const { return watchdog_; }
  const TimerSchedule& tmrHeartBeat() const { return heartBeat_; }

  // The ring members whose datagrams are handled: the list as configured, taken once the
  // configuration is read.
  void SetConfiguredMembers(const std::string& ringList);

  // Takes the configuration, at start-up and again at a reload of a running node: the values
  // at once, the timer periods (a running countdown keeps its start), panel 1, and display
  // names that follow new aliases. The ring list becomes the configured one: at start-up
  // the node's list; later it goes out with this node's next token. True when the own
  // address or the port changed, so that the endpoints must be opened again.
  bool Configure(const NodeConfig& config, std::int64_t nowUs);
  // Start-up's last step once the endpoints are open: the silence watchdog runs.
  void StartWatchdog(std::int64_t nowUs) { watchdog_.Enable(nowUs); }

  // Unicast mode, for networks without broadcast: each beat, bypass notice and retry notice
  // goes to every member (and this node) instead of 255.255.255.255: for a beat the members of
  // the token's list, for a notice those of the current list, each once and only if it is a
  // configured member. A send that fails is counted in unicastSendErrors and stops neither
  // the others nor the hand-over.
  void SetUnicast(bool on) { unicast_ = on; }
  bool Unicast() const { return unicast_; }

  // Off: the heartbeat flash is only its first picture and colour, without the ticks of
  // tmrHeartBeat, for a node that shows it nowhere (a headless node wakes for none of them).
  void SetFlashTicks(bool on) { flashTicks_ = on; }

  // Inputs, each at `nowUs` on the monotonic clock of the node's deadlines.
  void conServerUDPRead(std::int64_t nowUs, const Payload& data, const Arrival& from);
  void conServerUDPRead(std::int64_t nowUs, std::string_view data, const Arrival& from) {
    conServerUDPRead(nowUs, MakePayload(data), from);
  }
  void OnClientDatagram(std::int64_t nowUs, const std::string& data, const std::string& fromIp);
  void OnClientError(std::int64_t nowUs, const std::string& message);
  // What is due by `nowUs`: the end of a hand-over's wait for "OK", or else the ring's timers
  // in the order they came due.
  void OnDeadline(std::int64_t nowUs);
  // OnDeadline when only the heartbeat flash's next frame is due, five times a beat: runs it
  // and returns true; otherwise does nothing and returns false.
  bool OnFlashFrame(std::int64_t nowUs);
  // How many of the flash's frames from `atUs` on, the heartbeat's period apart, OnFlashFrame
  // will run, with no input between: none unless the heartbeat is due at `atUs`. `*then`
  // becomes NextDeadline after the last of them.
  int LoneFlashFrames(std::int64_t atUs, std::optional<std::int64_t>* then) const;
  // Inline: returned from another unit, g++ builds the optional on the stack and reads it
  // back whole, a stall at every alarm of every node.
  std::optional<std::int64_t> NextDeadline() const {
    if (handOver_ == HandOver::Waiting) return replyDeadline_;
    if (handOver_ != HandOver::Idle) return std::nullopt;
    std::int64_t next = INT64_MAX;
    bool any = turnUntil_ > 0;
    if (any) next = turnUntil_;
    for (const TimerSchedule* t : {&autoSend_, &watchdog_, &heartBeat_}) {
      if (!t->Enabled() || t->Interval() <= 0) continue;
      next = any ? std::min(next, t->DeadlineUs()) : t->DeadlineUs();
      any = true;
    }
    return any ? std::optional<std::int64_t>(next) : std::nullopt;
  }
  // Whether a deadline of the ring (the reply's, the hand-over's, the watchdog's) has come by
  // `nowUs`, not only the heartbeat flash's next frame.
  bool RingDeadlineDue(std::int64_t nowUs) const {
    if (handOver_ == HandOver::Waiting) return replyDeadline_ && *replyDeadline_ <= nowUs;
    return handOver_ == HandOver::Idle &&
           (autoSend_.Due(nowUs) || watchdog_.Due(nowUs) || (turnUntil_ && turnUntil_ <= nowUs));
  }

  // A line from the layers around the core (a keyed node's reason for ignoring a peer), by
  // the log's rules. Never from inside one of the core's own calls.
  void NoteInLog(const std::string& text) { AddLogMessage(text); }

  // Binds the server endpoint from OwnIP and Port; throws NetError.
  void OpenEndpoints() { ports_.server->Open(state_.OwnIP, state_.Port); }

  // Display writes used by start-up.
  void SetStatusPanel(int index, const std::string& text);
  void ShowNotice(Color color, const std::string& text);
  // Start-up's yellow notice for a configuration it could not read, and its event.
  void ReportConfigError(const std::string& notice);

  // A stop that hands the token on: a node that holds it hands it over at once, one in a
  // hand-over completes it, and one whose turn is next (the last beat named it) waits for
  // the token and hands it on at once; no other token is taken. True while that goes on (at
  // most HeartbeatInterval + Retry x ReceiveTimeout, then one hand-over); Stopping tells
  // when it is done.
  bool BeginStop(std::int64_t nowUs);
  bool Stopping() const {
    return stopping_ && (HandOverRunning() || autoSend_.Enabled() || turnUntil_ > now_);
  }

  bool HandOverRunning() const { return handOver_ != HandOver::Idle; }
  bool AwaitingReply() const { return handOver_ == HandOver::Waiting; }
  // True once after a call in which a hand-over ended and resumed the server endpoint: its
  // driver then hands in what the endpoint held (DeliverHeld), then calls OnDeadline for the
  // timers that came due meanwhile.
  bool TakeServerResumed() { return std::exchange(serverResumed_, false); }
  // Counters for tools and tests.
  struct Counters {
    std::uint64_t handled = 0, dropped = 0, handOvers = 0, bypasses = 0, retries = 0, restarts = 0,
                  beats = 0, tokensTaken = 0;
    std::uint64_t silences = 0;           // watchdog periods without a datagram
    std::uint64_t malformed = 0;          // from a member's address, but nothing a peer sends
    std::uint64_t unicastSendErrors = 0;  // members a unicast beat or notice did not leave for
    // Tokens neither answered nor taken: they waited longer than their sender waits for "OK".
    std::uint64_t staleTokens = 0;
    std::uint64_t repeatsAnswered = 0;  // repeated attempts of a token taken: answered only
  };
  const Counters& counters() const { return counters_; }

 private:
  // Start-up sets the countdowns' periods and starts the watchdog.
  friend std::optional<std::string> RunStartup(RingNode& node, const StartupEnv& env,
                                               std::int64_t nowUs);
  friend class RingNodeTestPeer;  // sim/node_test_peer.h

  enum class HandOver { Idle, Busy, Waiting };

  void AddLogMessage(const std::string& text);

  bool AcceptsSender(std::uint32_t addr);
  // How long a member the ring accepted a datagram from counts as heard of lately.
  std::int64_t HeardSpanUs() const;
  bool IsPeerPayload(const Payload& payload) const;
  // The ring list becomes `data` from `from` on, rotated once.
  void ListFrom(const Payload& data, std::size_t from);
  bool SameHost(const std::string& a, const std::string& b) const;
  // The own address (also while its interface has lost it), or any other of this host's.
  bool IsThisNode(std::string_view address) const;

  // One handler per kind of datagram.
  void OnToken(const Payload& data, const Arrival& from, bool stop);
  void OnBeat(const Payload& data, const Arrival& from);
  void OnBypass(std::string_view address, const Arrival& from);
  void OnRetryNotice(const Arrival& from);
  bool Stale(const Arrival& from) const;
  bool TakenFrom(const std::string& address) const;

  // A beat or notice to all: broadcast, or in unicast mode one send to each member of `list`
  // and to this node.
  void Announce(std::uint16_t port, const SharedText& list, const std::string& data);

  void tmrAutoSendTimer();
  void tmrWatchdogTimer();
  void tmrHeartBeatTimer();
  void RunDueTimers();

  void NextAttempt();
  void AttemptEnded(const std::string& reply);
  void HandOverFailed(const std::string& message);
  void EndHandOver();
  void AdvanceList();
  void SkipOwnAddress();
  void TakePendingList();

  void SetLabel(std::string& field, const std::string& value, DisplayElement element);
  void SetFlag(bool& field, bool value, DisplayElement element);
  void SetHeartColor(Color c);
  void SetTray(TrayImage image);
  void Emit(RingEventKind kind, const std::string& address, const std::string& name = {},
            const std::string& text = {}, std::uint16_t port = 0);

  // What every alarm reads (five a beat for the heartbeat flash) stands together at the
  // start: a simulated ring steps through a thousand nodes, each a miss of the cache per line.
  NodePorts ports_;
  HandOver handOver_ = HandOver::Idle;
  bool serverResumed_ = false;
  std::uint64_t armings_ = 0;  // before the timers that count on it
  TimerSchedule autoSend_, watchdog_, heartBeat_;
  std::int64_t now_ = 0;  // of the input being handled
  std::optional<std::int64_t> replyDeadline_;
  NodeState state_;        // ends with the flash's frame
  StatusDisplay display_;  // starts with what the flash shows

  // Sorted, without repeats: the configured members, and those of the current list (built
  // again only when a stranger's datagram needs it after the list's members may have changed).
  // The configured ones are shared by the nodes of a process given the same list (a simulated
  // ring's thousand), so that the check of every beat's sender finds them in the cache.
  std::shared_ptr<const std::vector<std::uint32_t>> configured_;
  bool currentStale_ = true;
  // ServerList is a rotation of a checked ring list of two or more entries: a token or beat
  // that carries it needs no second check (every beat of a ring carries the list each node
  // holds, 8 KB at most, and checking it costs twenty times the rest of the handling).
  bool listChecked_ = false;

  bool unicast_ = false;
  bool flashTicks_ = true;
  bool stopping_ = false;
  // A stopping node whose turn is next waits for the token until then (0: it waits for none).
  // A node that went before its turn would be bypassed by its predecessor, a false alarm
  // whenever it is only restarting.
  std::int64_t turnUntil_ = 0;
  std::int64_t lastBeatUs_ = -1;  // when the last beat came
  bool configuredOnce_ = false;
  Counters counters_;
  // The address of the master as this node last learnt it (the giver of a token it took, the
  // sender of a bypass notice, the master of a beat, itself at a restart); empty until then.
  // The log names it where the label would still read "????".
  std::string lastMaster_;

  // The last token taken, until its sender is master again: a copy of it that comes after
  // the sender's retry notice is a repeated attempt of that hand-over.
  struct Taken {
    SharedText token;
    std::string from;  // where it came from
    bool spelledSo;    // the list writes the sender as `from`: a beat names it so
    bool retried;
  };
  std::optional<Taken> taken_;

  // What a beat does not read.
  std::vector<std::uint32_t> current_;
  std::vector<std::uint32_t> fanOut_;  // the addresses of the announcement being sent
  std::string configuredList_;
  std::optional<std::string> pendingList_;  // a reloaded ring list, for the next token
  std::int64_t attempt_ = 0;                // passes RetryCount even at its 32-bit maximum
  std::string reply_;
};

// Panel 0's text for a failure message: the number between "# " and the first CR.
std::string ErrorNumberOf(const std::string& message);

}  // namespace pulsefold
