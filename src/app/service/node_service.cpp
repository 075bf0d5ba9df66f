/*
 * Turns ring events, display changes and log lines into journal lines, a status text, event
 * commands and up to two files. Log lines and notices wait in pending_ until an event gives them
 * its priority or the end of the input flushes them. Events and display changes set stale flags,
 * which AfterInput and OnTimer act on, reading the node through snapshot_. Files are written only
 * once Ready has run, and each path that may write them ends in Rearm, which keeps one timer at
 * the next due time.
 */
#include "app/service/node_service.h"

namespace pulsefold {

// The state and display are pointers to what the node holds, not copies, so a snapshot is for use
// at once and not for keeping.
NodeSnapshot SnapshotOf(const RingNode& node, const auth::DatagramGuard* guard) {
  NodeSnapshot s;
  s.state = &node.state();
  s.display = &node.display();
  s.counters = node.counters();
  if (guard) s.auth = guard->counters();
  s.handOverRunning = node.HandOverRunning();
  return s;
}

EventRouting RoutingOf(RingEventKind kind) {
  // There is no default case, so a compiler can warn of a kind without a row; such a kind would
  // get the quiet row at the end.
  switch (kind) {
    case RingEventKind::Offline:
      return {Priority::Warning, "offline", true};
    case RingEventKind::Online:
      return {Priority::Notice, "online", true};
    case RingEventKind::Reanimate:
      return {Priority::Notice, "reanimate", true};
    case RingEventKind::ConfigError:
      return {Priority::Err, "config-error", true};
    case RingEventKind::Bypassed:
    case RingEventKind::Retry:
      return {std::nullopt, nullptr, true};
    case RingEventKind::Stopped:
      return {Priority::Warning, "stopped", true, true};
    case RingEventKind::Beat:
    case RingEventKind::TokenTaken:
    case RingEventKind::HandedOn:
      break;  // the next periodic write shows them
  }
  return {std::nullopt, nullptr, false};
}

std::string EventLine(const RingEvent& e) {
  if (e.kind == RingEventKind::Stopped)
    return "ring stopped: a stop (\"Z\") came from " + NameAndAddress(e) +
           "; no member holds the token";
  return e.text;
}

namespace {

std::string OfflineNames(const StatusDisplay& d) {
  std::string names;
  for (const std::string& name : d.lstOffline) names += (names.empty() ? "" : ", ") + name;
  return names;
}

}  // namespace

// With master A, next B and hosts C and D offline this gives "master A, next B; offline: C, D".
std::string StatusLine(const StatusDisplay& d, const std::optional<std::string>& stoppedBy) {
  const std::string offline = OfflineNames(d);
  return (stoppedBy ? "ring stopped (the stop came from " + *stoppedBy + "); " : std::string()) +
         "master " + d.lblActivMaster + ", next " + d.lblNextMaster +
         (offline.empty() ? "; no host offline" : "; offline: " + offline);
}

NodeService::NodeService(Sinks outputs) : out_(std::move(outputs)) {}

void NodeService::Attach(std::function<NodeSnapshot()> snapshot) {
  snapshot_ = std::move(snapshot);
}

// --- the journal's lines ----------------------------------------------------------------------

void NodeService::ShowNotice(Color color, const std::string& text) {
  pending_.push_back({std::string("notice: ") + ColorName(color) + " " + text, Priority::Notice});
}

void NodeService::LogAdded(const std::string& line) {
  pending_.push_back({"log: " + line, Priority::Info});
}

void NodeService::Flush(std::optional<Priority> priority) {
  // An event's priority overrides that of all the lines waiting; without one, each keeps its own,
  // Notice for notices and Info for log lines.
  for (const Pending& p : pending_) out_.lines->Out(priority.value_or(p.fallback), p.text);
  pending_.clear();
}

void NodeService::Debug(const std::string& text) const { out_.lines->Out(Priority::Debug, text); }

void NodeService::DisplayChanged(DisplayElement element) {
  // These are the display elements that StatusLine reads. The flag is set before the verbose
  // check, since the status is needed without debug output too.
  if (element == DisplayElement::lblActivMaster || element == DisplayElement::lblNextMaster ||
      element == DisplayElement::lstOffline)
    statusStale_ = true;
  if (!out_.lines->verbose() || !snapshot_) return;
  const StatusDisplay& d = *snapshot_().display;
  switch (element) {
    case DisplayElement::lblActivMaster:
      Debug("master: " + d.lblActivMaster);
      break;
    case DisplayElement::lblNextMaster:
      Debug("next: " + d.lblNextMaster);
      break;
    case DisplayElement::lblRetry:
      Debug(d.lblRetry ? "retry: shown" : "retry: hidden");
      break;
    case DisplayElement::lblBypass:
      Debug(d.lblBypass ? "bypass: shown " + d.lblByPassIP : "bypass: hidden");
      break;
    case DisplayElement::lstOffline:
      Debug("offline: " + OfflineNames(d));
      break;
    case DisplayElement::staStatus0:
      Debug("panel0: " + d.staStatus[0]);
      break;
    case DisplayElement::staStatus1:
      Debug("panel1: " + d.staStatus[1]);
      break;
    case DisplayElement::panHeartBeat:
    case DisplayElement::lstMessage:  // its line comes with LogAdded
      break;
  }
}

// --- events -----------------------------------------------------------------------------------

void NodeService::OnRingEvent(const RingEvent& e) {
  const EventRouting o = RoutingOf(e.kind);
  // Flushed first, so that the lines leading up to the event come out before the event's own line.
  Flush(o.priority);
  // Who stopped the ring is part of the status line but no display element, so DisplayChanged
  // cannot mark it; comparing before and after the update does.
  const bool wasStopped = metrics_.StoppedBy().has_value();
  metrics_.OnRingEvent(e, out_.now());
  if (metrics_.StoppedBy().has_value() != wasStopped) statusStale_ = true;
  const std::string line = o.ownLine ? EventLine(e) : std::string();
  if (o.ownLine) out_.lines->Out(o.priority.value_or(Priority::Notice), line);
  if (e.kind == RingEventKind::ConfigError) ++configErrors_;
  if (o.command && out_.commands) {
    const std::string net = snapshot_ ? snapshot_().state->NetName : std::string();
    out_.commands->Post({o.command, e.name, e.address, net,
                         out_.isoNow ? out_.isoNow() : std::string(), o.ownLine ? line : e.text});
  }
  if (o.showsInFiles) filesStale_ = true;
}

// --- the node's state: status line and files --------------------------------------------------

void NodeService::Ready() {
  Flush(std::nullopt);
  // Without an attached node ready_ stays false, and no file is written until Ready is called
  // again with one.
  if (!snapshot_) return;
  const NodeSnapshot s = snapshot_();
  metrics_.SetMembers(s.state->ServerList.str(), s.state->AliasList, s.state->OwnIP,
                      s.state->NetName);
  metrics_.Started(out_.now());
  // Must be set before Rearm, because NextWrite gives no time while it is false.
  ready_ = true;
  out_.notifier->Ready();
  out_.notifier->Status(note_ + StatusLine(*s.display, metrics_.StoppedBy()));
  statusStale_ = false;
  if (HasFiles()) WriteFiles(s, out_.now());
  Rearm();
}

void NodeService::AfterInput() {
  Flush(std::nullopt);
  if (!snapshot_) return;
  const NodeSnapshot s = snapshot_();
  if (statusStale_) {
    out_.notifier->Status(note_ + StatusLine(*s.display, metrics_.StoppedBy()));
    statusStale_ = false;
  }
  // True only for the first input after which the hand-over no longer runs; it lets stale files be
  // written without waiting for kFileGap.
  const bool ended = handOverWasRunning_ && !s.handOverRunning;
  handOverWasRunning_ = s.handOverRunning;
  MaybeWriteFiles(ended);
}

void NodeService::OnTimer() {
  // The timer has fired, so nothing is armed now. Without the reset, Rearm could find the same
  // time still noted and leave the timer stopped.
  armed_.reset();
  MaybeWriteFiles(false);
}

void NodeService::MaybeWriteFiles(bool handOverEnded) {
  if (ready_ && HasFiles() && snapshot_) {
    const NodeSnapshot s = snapshot_();
    // With the last write at 0 ms, an event at 30 ms outside a hand-over is too early to write, so
    // Rearm sets the timer to 100 ms; with no event the next write is due at 1000 ms.
    const Clock::time_point now = out_.now();
    // Never inside a hand-over: the input that ends it writes what it changed at once.
    if (!s.handOverRunning && (!lastWrite_ || now >= *lastWrite_ + kFilePeriod ||
                               (filesStale_ && (handOverEnded || now >= *lastWrite_ + kFileGap))))
      WriteFiles(s, now);
  }
  Rearm();
}

std::optional<NodeService::Clock::time_point> NodeService::NextWrite() const {
  // A running hand-over needs no timer, as the AfterInput that sees it end writes or rearms.
  // Before the first write there is no time to count from.
  if (!ready_ || !HasFiles() || handOverWasRunning_ || !lastWrite_) return std::nullopt;
  return *lastWrite_ + (filesStale_ ? kFileGap : kFilePeriod);
}

void NodeService::Rearm() {
  const auto next = NextWrite();
  // Skips the call when the due time is the same, or when there was none and still is none.
  if (next == armed_) return;
  armed_ = next;
  if (out_.armTimer) out_.armTimer(next);
}

void NodeService::WriteFiles(const NodeSnapshot& s, Clock::time_point now) {
  RingMetrics::Extra extra;
  extra.configErrors = configErrors_;
  if (s.auth) {
    extra.authentic = s.auth->authentic;
    extra.noTrailer = s.auth->droppedNoTrailer;
    extra.badTag = s.auth->droppedBadTag;
    extra.replay = s.auth->droppedReplay;
    extra.badTrailer = s.auth->droppedMalformed;
  }
  if (out_.commands) {
    extra.eventCommandsStarted = out_.commands->started();
    extra.eventCommandsDropped = out_.commands->dropped();
  }
  const RingMetrics::Now at{now, out_.unixNow()};
  // Either path being set requires out_.files to be set too.
  if (!out_.metricsFile.empty())
    out_.files->Write(out_.metricsFile, metrics_.Prometheus(s.counters, extra, at));
  if (!out_.statusJson.empty())
    out_.files->Write(out_.statusJson, metrics_.Json(s.counters, extra, at));
  lastWrite_ = now;
  filesStale_ = false;
}

void NodeService::Stopping() {
  Flush(std::nullopt);
  out_.notifier->Stopping();
  // Comes before the last write, so that the files show the node as stopped.
  metrics_.Stopped();
  if (ready_ && HasFiles() && snapshot_) WriteFiles(snapshot_(), out_.now());
  // With this false NextWrite gives no time, so Rearm stops the timer and later inputs write no
  // files.
  ready_ = false;
  Rearm();
}

void NodeService::Reconfigured(const std::string& note) {
  // Kept for later status lines as well: AfterInput puts it in front of each until a call with an
  // empty note clears it.
  note_ = note.empty() ? std::string() : note + "; ";
  if (!snapshot_ || !ready_) return;
  const NodeSnapshot s = snapshot_();
  // After a refused reload the metrics keep the members they had.
  if (note.empty())
    metrics_.SetMembers(s.state->ServerList.str(), s.state->AliasList, s.state->OwnIP,
                        s.state->NetName);
  out_.notifier->Status(note_ + StatusLine(*s.display, metrics_.StoppedBy()));
  statusStale_ = false;
}

void NodeService::ConfigProblem(const std::string& notice, const std::string& message) {
  // The notice only waits here; OnRingEvent flushes it at once with the event's Err in place of
  // Notice, counts the error and posts the config-error command. With no node attached, the
  // record's net is empty.
  ShowNotice(Color::Yellow, notice);
  OnRingEvent({RingEventKind::ConfigError, {}, {}, notice});
  out_.notifier->Status("configuration error: " + message);
}

}  // namespace pulsefold
