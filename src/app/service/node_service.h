// The headless node's outputs: journal lines with their priorities, the systemd status, the
// metrics and status files, and the event commands. One input feeds them all: the core's
// operator calls and typed events, and a snapshot of the node read when an output needs it.
// Nothing here holds up the ring: lines go to standard output, processes and file writes to
// threads of their own, and no file is written while a hand-over runs.
//
// One more kind of event: its row in RoutingOf. One more output: a member here, fed from
// OnRingEvent and AfterInput (or its own file in WriteFiles).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/service/event_commands.h"
#include "app/service/file_writer.h"
#include "app/service/line_output.h"
#include "app/service/ring_metrics.h"
#include "app/service/service_notify.h"
#include "auth/datagram_guard.h"
#include "ring/ports.h"
#include "ring/ring_node.h"

namespace pulsefold {

// The node as it stands, for the outputs that show its state.
struct NodeSnapshot {
  const NodeState* state = nullptr;
  const StatusDisplay* display = nullptr;
  RingNode::Counters counters;
  std::optional<auth::AuthCounters> auth;  // a keyed ring's checks
  bool handOverRunning = false;
};
NodeSnapshot SnapshotOf(const RingNode& node, const auth::DatagramGuard* guard);

// What an event is for the outputs.
struct EventRouting {
  // Of the System Log line and the notice that come with it; none: it comes with none.
  std::optional<Priority> priority;
  const char* command;  // PULSEFOLD_EVENT of the event commands it runs; null: none
  bool showsInFiles;    // the metrics and status files change with it
  // The core tells it without a line of its own: the unit writes one (EventLine).
  bool ownLine = false;
};
EventRouting RoutingOf(RingEventKind kind);
// The line the unit writes for an event with `ownLine`, also its event commands' text.
std::string EventLine(const RingEvent& event);

// The line for `systemctl status`: master, next and the hosts offline, and who stopped the
// ring while it stands stopped.
std::string StatusLine(const StatusDisplay& display,
                       const std::optional<std::string>& stoppedBy = std::nullopt);

class NodeService : public OperatorPort, public EventPort {
 public:
  using Clock = std::chrono::steady_clock;
  // The files are written once a second (the age of the last beat changes), and when an event
  // changed what they show: after the input that brought it, or after the hand-over it came in.
  static constexpr Clock::duration kFilePeriod = std::chrono::seconds(1);
  // Events closer together than this share one write.
  static constexpr Clock::duration kFileGap = std::chrono::milliseconds(100);

  struct Sinks {
    const LineOutput* lines = nullptr;
    StatusNotifier* notifier = nullptr;
    CommandRunner* commands = nullptr;  // none without --on-event
    FileSink* files = nullptr;          // none without --metrics-file and --status-json
    std::string metricsFile, statusJson;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The wall clock's Unix time in seconds, for the files' timestamps.
    std::function<double()> unixNow = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    std::function<std::string()> isoNow;  // the wall clock's time for event records
    // Keeps one timer set to NextWrite(); none: stopped.
    std::function<void(std::optional<Clock::time_point>)> armTimer;
  };

  explicit NodeService(Sinks outputs);

  // The node the outputs show; an empty function detaches it.
  void Attach(std::function<NodeSnapshot()> snapshot);

  // The operator side: the journal's lines. A System Log line or notice goes out with the
  // priority of the event that follows it in the same call, or else at the end of the input.
  void ShowNotice(Color color, const std::string& text) override;
  void SetTrayIcon(TrayImage) override {}
  void Repaint() override {}
  void DisplayChanged(DisplayElement element) override;
  void LogAdded(const std::string& line) override;

  void OnRingEvent(const RingEvent& event) override;

  // Start-up has opened the endpoints.
  void Ready();
  // After every input the node's driver handed on (NodeDriver::afterInput).
  void AfterInput();
  // The timer set by armTimer has come.
  void OnTimer();
  std::optional<Clock::time_point> NextWrite() const;
  // The node stops: the files once more, saying so (pulsefold_up 0), then STOPPING=1.
  void Stopping();
  // The configuration failed before any node ran: its notice, status and event.
  void ConfigProblem(const std::string& notice, const std::string& message);
  // A reload was taken (`note` empty) or refused (`note` says why, in front of the status
  // line until the next reload that is taken).
  void Reconfigured(const std::string& note);

 private:
  struct Pending {
    std::string text;
    Priority fallback;
  };
  void Flush(std::optional<Priority> priority);
  void Debug(const std::string& text) const;
  bool HasFiles() const { return !out_.metricsFile.empty() || !out_.statusJson.empty(); }
  void MaybeWriteFiles(bool handOverEnded);
  void WriteFiles(const NodeSnapshot& s, Clock::time_point now);
  void Rearm();

  Sinks out_;
  std::function<NodeSnapshot()> snapshot_;
  std::vector<Pending> pending_;  // lines of the current call that wait for their event
  RingMetrics metrics_;
  std::uint64_t configErrors_ = 0;
  std::string note_;  // in front of the status line
  bool ready_ = false;
  bool statusStale_ = false;  // master, next or the offline list changed
  bool filesStale_ = false;   // an event changed what the files show
  bool handOverWasRunning_ = false;
  std::optional<Clock::time_point> lastWrite_, armed_;
};

}  // namespace pulsefold
