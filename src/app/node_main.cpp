// pulsefold-node: a ring node without a display, for servers. Reads Pulsefold.cfg from its
// working directory (or --config-dir); every System Log line and notice is one line on
// standard output, with its syslog priority when that is the journal; --verbose adds the
// changes of the status display. SIGTERM or SIGINT end it; nothing is sent on the way out.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/event_commands.h"
#include "app/journal.h"
#include "app/net_node.h"
#include "app/ring_metrics.h"
#include "app/service_notify.h"
#include "app/stop_signals.h"
#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "ring/ports.h"
#include "ring/ring_node.h"
#include "setup/config.h"
#include "setup/startup.h"

namespace {

using namespace pulsefold;

constexpr int kExitConfig = 78;  // EX_CONFIG

// Turns the node's display callbacks into output lines. It keeps a reference to the LineOutput,
// which must outlive it, and a node pointer that is null before Attach and after the node is
// detached.
class LinePrinter : public OperatorPort {
 public:
  explicit LinePrinter(const LineOutput& out) : out_(out) {}
  void Attach(const RingNode* node) { node_ = node; }
  std::function<void()> onRingShown;  // master, next or offline list changed

  void ShowNotice(Color color, const std::string& text) override {
    out_.Out(NoticePriority(color, text), std::string("notice: ") + ColorName(color) + " " + text);
  }
  void SetTrayIcon(TrayImage) override {}
  void Repaint() override {}
  void LogAdded(const std::string& line) override {
    out_.Out(LogLinePriority(line), "log: " + line);
  }

  void DisplayChanged(DisplayElement element) override {
    // Without a node there is no display to read, so changes during the node's construction or
    // destruction print nothing and do not reach onRingShown either.
    if (!node_) return;
    const StatusDisplay& d = node_->display();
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
      case DisplayElement::lstMessage:  // printed by LogAdded
        break;
    }
    // These three elements are the ones NodeService::UpdateStatus puts into the service status, so
    // other changes do not send it again.
    if (onRingShown &&
        (element == DisplayElement::lblActivMaster || element == DisplayElement::lblNextMaster ||
         element == DisplayElement::lstOffline))
      onRingShown();
  }

  static std::string OfflineNames(const StatusDisplay& d) {
    std::string names;
    for (const std::string& name : d.lstOffline) names += (names.empty() ? "" : ", ") + name;
    return names;
  }

 private:
  void Debug(const std::string& text) const { out_.Out(Priority::Debug, text); }
  const LineOutput& out_;
  const RingNode* node_ = nullptr;
};

// Qt writes a local time in ISO form without its offset. Converting to a fixed offset first keeps
// the same moment and adds the suffix, such as +02:00.
std::string IsoNow() {
  const QDateTime now = QDateTime::currentDateTime();
  return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}

// What the configuration check found: nothing, or the failed value ("" for a missing file)
// and the message for the operator.
struct ConfigProblem {
  std::string value;
  std::string message;
};

// Parses into a scratch state that is thrown away: this is a check before the node exists, and the
// node's own start-up fills the real state.
std::optional<ConfigProblem> CheckConfig(const std::string& path) {
  const ConfigFile file = LoadConfigFile(path);
  if (!file.opened) {
    // On Linux, fopen with "rb" succeeds on a directory, so errno would give no reason. A
    // directory is therefore tested for first and keeps the preset EISDIR; for other paths a
    // second open fetches the error.
    int error = EISDIR;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      error = f ? 0 : errno;
      if (f) std::fclose(f);
    }
    return ConfigProblem{"", "cannot read " + path + ": " + std::strerror(error)};
  }
  NodeState scratch;
  if (const auto failed = ParseConfig(file.bytes, file.readError, scratch))
    return ConfigProblem{*failed, path + ": the value \"" + *failed + "\" cannot be read"};
  return std::nullopt;
}

// Event commands, metrics and the service status, fed by the core's typed events.
class NodeService : public EventPort {
 public:
  NodeService(const Options& options, const LineOutput& out, ServiceNotifier& notifier)
      : options_(options), out_(out), notifier_(notifier) {
    // With no event command configured there is no thread, and commands_ stays null, which Post,
    // WriteFiles and WaitForCommands each test for. The time-out is turned from seconds into whole
    // milliseconds: 10 becomes 10000.
    if (!options.onEvent.empty())
      commands_ = std::make_unique<EventCommandsThread>(
          options.onEvent,
          std::chrono::milliseconds(static_cast<std::int64_t>(options.eventTimeoutSeconds * 1000)),
          [this](Priority p, const std::string& line) { out_.Out(p, line); });
    if (!options.metricsFile.empty() || !options.statusJson.empty()) {
      // The interval is set here, but the timer starts in Ready, so there are no periodic writes
      // before the endpoints are open.
      writeTimer_.setInterval(1000);
      QObject::connect(&writeTimer_, &QTimer::timeout, [this] { WriteFiles(); });
    }
  }

  void Attach(const RingNode* node, const auth::DatagramGuard* guard = nullptr) {
    node_ = node;
    guard_ = guard;
  }
  EventCommandsThread* commands() { return commands_.get(); }

  void ConfigError(const std::string& value, const std::string& net) {
    // The count reaches the metrics with the next WriteFiles. This works without an attached node,
    // which the exit on a bad configuration relies on.
    ++configErrors_;
    Post({"config-error", "", "", net, IsoNow(), ConfigErrorText(value)});
  }

  // Both endpoints are open.
  void Ready() {
    // Runs after a successful start-up, so node_ must be attached and its state holds the
    // configured members. They go to the metrics before the first WriteFiles, which would
    // otherwise write files without them.
    const NodeState& s = node_->state();
    metrics_.SetMembers(s.ServerList.str(), s.AliasList, s.OwnIP, s.NetName);
    notifier_.Ready();
    UpdateStatus();
    notifier_.StartWatchdog();
    if (!options_.metricsFile.empty() || !options_.statusJson.empty()) {
      WriteFiles();
      writeTimer_.start();
    }
  }

  void UpdateStatus() {
    if (!node_) return;
    const StatusDisplay& d = node_->display();
    const std::string offline = LinePrinter::OfflineNames(d);
    // With master A, next B and C offline this gives "master A, next B; offline: C"; with an empty
    // list it ends in "; no host offline".
    notifier_.Status("master " + d.lblActivMaster + ", next " + d.lblNextMaster +
                     (offline.empty() ? "; no host offline" : "; offline: " + offline));
  }

  void OnRingEvent(const RingEvent& e) override {
    // The metrics take each event, whatever its kind. Below, the kinds part: some run an event
    // command and write the files, some just write the files, and the rest wait for the timer.
    metrics_.OnRingEvent(e, RingMetrics::Clock::now());
    const char* name = nullptr;
    switch (e.kind) {
      case RingEventKind::Offline:
        name = "offline";
        break;
      case RingEventKind::Online:
        name = "online";
        break;
      case RingEventKind::Reanimate:
        name = "reanimate";
        break;
      // A bypass or retry has no event command, but the files are written at once instead of up to
      // a second later.
      case RingEventKind::Bypassed:
      case RingEventKind::Retry:
        WriteFiles();
        return;
      case RingEventKind::Beat:
      case RingEventKind::TokenTaken:
      case RingEventKind::HandedOn:
      case RingEventKind::Stopped:
        return;  // the next periodic write shows them
    }
    Post({name, e.name, e.address, node_ ? node_->state().NetName : "", IsoNow(), e.text});
    WriteFiles();
  }

  void WriteFiles() {
    // Called from the timer, from ring events and once at the end of main. Without an attached
    // node there are no counters to read, so an event that comes too early or too late writes
    // nothing.
    if (!node_ || (options_.metricsFile.empty() && options_.statusJson.empty())) return;
    RingMetrics::Extra extra;
    extra.configErrors = configErrors_;
    // Without a key there is no guard, and the authentication counts in `extra` keep their initial
    // values.
    if (guard_) {
      const auth::AuthCounters& a = guard_->counters();
      extra.authentic = a.authentic;
      extra.noTrailer = a.droppedNoTrailer;
      extra.badTag = a.droppedBadTag;
      extra.replay = a.droppedReplay;
      extra.badTrailer = a.droppedMalformed;
    }
    if (commands_) {
      extra.eventCommandsStarted = commands_->started();
      extra.eventCommandsDropped = commands_->dropped();
    }
    // One time for both files, so that the metrics file and the JSON describe the same moment.
    const auto now = RingMetrics::Clock::now();
    if (!options_.metricsFile.empty())
      Report(WriteFileAtomically(options_.metricsFile,
                                 metrics_.Prometheus(node_->counters(), extra, now)),
             metricsError_);
    if (!options_.statusJson.empty())
      Report(WriteFileAtomically(options_.statusJson, metrics_.Json(node_->counters(), extra, now)),
             jsonError_);
  }

 private:
  void Post(const EventRecord& record) {
    if (commands_) commands_->Post(record);
  }
  // Each distinct failure once, and once more when it is over.
  void Report(const std::string& error, std::string& last) {
    // An empty error stands for a successful write: it prints nothing but clears `last`. Failing
    // twice with the same text prints one line; failing, succeeding and failing again prints two.
    if (error == last) return;
    if (!error.empty()) out_.Out(Priority::Err, "cannot write " + error);
    last = error;
  }

  const Options& options_;
  const LineOutput& out_;
  ServiceNotifier& notifier_;
  const RingNode* node_ = nullptr;
  const auth::DatagramGuard* guard_ = nullptr;
  std::unique_ptr<EventCommandsThread> commands_;
  RingMetrics metrics_;
  QTimer writeTimer_;
  std::uint64_t configErrors_ = 0;
  std::string metricsError_, jsonError_;
};

// Runs the loop until the event commands have ended (each is bounded by its time-out).
void WaitForCommands(QCoreApplication& app, NodeService& service) {
  EventCommandsThread* commands = service.commands();
  if (!commands) return;
  // The quit is queued rather than called directly. If the commands are already idle, the callback
  // may come before exec, where a direct quit would have no effect; queued, it waits for the loop.
  // It also moves the call to the application's thread if the callback runs on another.
  commands->WhenIdle([&app] {
    QMetaObject::invokeMethod(
        &app, [&app] { app.quit(); }, Qt::QueuedConnection);
  });
  app.exec();
}

std::string Absolute(const std::string& path) {
  // An empty path means that the option was not given, and the callers test for that later, so it
  // must not become the working directory.
  if (path.empty()) return path;
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).string();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: --help and --version read no configuration and open no socket.
  ParsedCommandLine cli = ParseCommandLine(Program::Node, ArgumentList(argc, argv));
  // Text that was asked for goes to standard output, while a usage error, with its nonzero exit
  // code, goes to standard error.
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  Options& options = cli.options;
  if (options.generateKey) {
    try {
      std::fputs((auth::GenerateKeyLine() + "\n").c_str(), stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pulsefold-node: cannot make a key: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  // Done before the service can start its command thread: a new thread inherits the signal mask of
  // the one that creates it.
  const int stopFd = BlockStopSignals();
  if (stopFd < 0) return 1;
  signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the node

  const char* journal = std::getenv("JOURNAL_STREAM");
  const LineOutput out(stdout, IsJournalStream(STDOUT_FILENO, journal), stderr,
                       IsJournalStream(STDERR_FILENO, journal), options.verbose);
  ServiceNotifier notifier;

  // Paths given on the command line are meant from where the node was started.
  options.metricsFile = Absolute(options.metricsFile);
  options.statusJson = Absolute(options.statusJson);
  // Made absolute before the chdir below, like the two output paths. Started in /srv with
  // --config-dir conf, the file is looked for in /srv/conf; resolved after the chdir, it would be
  // /srv/conf/conf.
  const std::string configPath =
      Absolute(options.configDir.empty() ? std::string(kConfigFileName)
                                         : options.configDir + "/" + kConfigFileName);
  // Kept apart from the path, because keyPath is filled in either case and no longer tells whether
  // the user named a key file.
  const bool keyGiven = !options.keyFile.empty();
  const std::string keyPath =
      keyGiven ? Absolute(options.keyFile) : auth::KeyFileBeside(configPath);

  QCoreApplication app(argc, argv);
  NodeService service(options, out, notifier);

  std::optional<ConfigProblem> problem = CheckConfig(configPath);
  // The folder is entered even if the check has failed, since --keep-going may still run the node
  // there. A folder that cannot be entered replaces the earlier problem, and --keep-going does not
  // cover it.
  const bool dirMissing = !options.configDir.empty() && chdir(options.configDir.c_str()) != 0;
  if (dirMissing)
    problem = ConfigProblem{
        "", "cannot use --config-dir " + options.configDir + ": " + std::strerror(errno)};
  if (problem) {
    if (!options.keepGoing || dirMissing) {
      // Standard output gets the notice as the node words it, with the failed value; standard
      // error gets the reason and the exit status.
      out.Out(Priority::Err, "notice: " + std::string(ColorName(Color::Yellow)) + " " +
                                 ConfigErrorText(problem->value));
      out.Err(Priority::Err, "pulsefold-node: " + problem->message + "; exiting with status " +
                                 std::to_string(kExitConfig) +
                                 (dirMissing ? "" : " (--keep-going runs with the defaults)"));
      notifier.Status("configuration error: " + problem->message);
      service.ConfigError(problem->value, "");
      // The config-error command was only just posted, so the loop runs until it has ended;
      // returning at once could cut it off.
      WaitForCommands(app, service);
      close(stopFd);
      return kExitConfig;
    }
    out.Err(Priority::Warning,
            "pulsefold-node: " + problem->message + "; running with the defaults (--keep-going)");
  }

  // A key file there (or the one given) makes a keyed ring; one that cannot be used stops the
  // node, which never runs without the key it was given.
  auth::KeyLoad key;
  try {
    key = auth::LoadKeyFile(keyPath, keyGiven);
  } catch (const std::exception& e) {
    // A thrown error becomes an ordinary Error status, so both kinds of failure leave through the
    // one exit below. --keep-going has no say here.
    key.status = auth::KeyLoad::Status::Error;
    key.message = e.what();
  }
  if (key.status == auth::KeyLoad::Status::Error) {
    out.Err(Priority::Err, "pulsefold-node: " + key.message + "; exiting with status " +
                               std::to_string(kExitConfig));
    notifier.Status("key error: " + key.message);
    close(stopFd);
    return kExitConfig;
  }

  const auto onSignal = OnStopSignal(stopFd, [&app] { app.quit(); });

  LinePrinter printer(out);
  int status = 0;
  {
    // The block ends the node's life before main returns. The printer, the service and the key are
    // declared outside it because the node keeps using them until it is destroyed.
    NetNode node(printer, &service, key.key ? &*key.key : nullptr,
                 [&](const std::string& line) { out.Out(Priority::Warning, line); });
    node.SetUnicast(options.unicast);
    printer.Attach(&node.node());
    service.Attach(&node.node(), node.guard());
    printer.onRingShown = [&] { service.UpdateStatus(); };
    notifier.Status("starting");
    // Reached with --keep-going: the error is still counted and posted, with an empty net name
    // because start-up has not run yet.
    if (problem) service.ConfigError(problem->value, "");
    node.Start([&] { service.Ready(); },
               [&](const std::string& message) {
                 // A socket error's CR LF is its line break, not bytes to escape.
                 for (std::size_t from = 0;;) {
                   const std::size_t crlf = message.find("\r\n", from);
                   out.Err(Priority::Err, message.substr(from, crlf - from));
                   if (crlf == std::string::npos) break;
                   from = crlf + 2;
                 }
                 // Start-up runs from a timer inside app.exec, so exit ends that loop. The status
                 // is also kept here, and the loop's result does not overwrite it.
                 status = 1;
                 app.exit(1);
               });
    const int loop = app.exec();
    if (status == 0) status = loop;
    notifier.Stopping();
    // The last write needs the node's counters, so it comes before the service is detached.
    service.WriteFiles();
    // The node is destroyed at the end of this block. Cutting the links first keeps callbacks
    // during its destruction from reading a node that is half gone.
    printer.onRingShown = nullptr;
    printer.Attach(nullptr);
    service.Attach(nullptr, nullptr);
  }
  close(stopFd);
  return status;
}
