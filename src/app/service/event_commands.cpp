/*
 * Runs the configured commands as child processes for posted events and passes the head of their
 * output to a print callback. Post queues one job per command, StartNext launches jobs while there
 * are free slots, and Ended frees a slot and calls StartNext again, so the queue drains itself
 * through Qt signals. That needs a running event loop, which EventCommandsThread supplies: it
 * creates, uses and destroys its EventCommands on one thread of its own. The print callback and
 * the idle callback therefore run on that thread, not on the caller's.
 */
#include "app/service/event_commands.h"

#include <signal.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/service/shell_words.h"
#include "net/wire_text.h"

namespace pulsefold {

namespace {

constexpr std::size_t kMaxLine = 4000;  // a longer line is cut into pieces of this size

// "2", "2.5", "0.25": seconds as an operator wrote them.
std::string Seconds(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  // Zeros are stripped only after a fraction: 2500 ms gives "2.500", then "2.5", while 10000 ms
  // skips this and stays "10".
  if (const auto part = ms.count() % 1000) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(part));
    text += digits;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

}  // namespace

// One started command. The signal handlers keep a raw pointer to it, so it lives behind a
// unique_ptr and its address stays the same when it moves from running_ to ended_.
struct EventCommands::Running {
  QProcess process;
  QTimer deadline;
  std::string label;  // "event offline: notify-mail"
  std::string out, err;
  std::size_t kept = 0;       // bytes of output passed on, of at most kMaxOutput
  std::uint64_t dropped = 0;  // bytes read past that
  // Set by the deadline before it kills, so that the finished handler reports a time-out and not a
  // signal.
  bool timedOut = false;
  bool ended = false;
};

EventCommands::EventCommands(const std::vector<std::string>& commands,
                             std::chrono::milliseconds timeout, Print print)
    : timeout_(timeout), print_(std::move(print)) {
  for (const std::string& c : commands) {
    QStringList args;
    for (const std::string& word : SplitCommand(c).value_or(std::vector<std::string>{}))
      args << QString::fromStdString(word);
    // A command that splits into no words is left out, so Job::command indexes this list and not
    // the one passed in.
    if (!args.isEmpty()) commands_.push_back(std::move(args));
  }
}

// Clearing the queue first leaves nothing more to start. The disconnect must come before running_
// is cleared: a process ending inside its destructor would otherwise call handlers that use
// strings of Running already destroyed and change running_ during the clearing.
EventCommands::~EventCommands() {
  queued_.clear();
  for (const auto& run : running_) {
    run->ended = true;
    QObject::disconnect(&run->process, nullptr, nullptr, nullptr);
    if (const qint64 pid = run->process.processId(); pid > 0)
      kill(-static_cast<pid_t>(pid), SIGKILL);
  }
  running_.clear();  // QProcess reaps what it started
}

// The limit counts jobs, not events: with three commands and one place left, the first command is
// queued and two drops are counted. Only the first drop since the last report prints a warning.
void EventCommands::Post(const EventRecord& event) {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (queued_.size() >= kMaxQueued) {
      ++dropped_;
      if (++droppedSinceReport_ == 1)
        print_(Priority::Warning, "event commands: " + std::to_string(kMaxQueued) +
                                      " wait already; dropping events until they have run");
      continue;
    }
    queued_.push_back({i, event});
  }
  StartNext();
}

void EventCommands::StartNext() {
  while (running_.size() < static_cast<std::size_t>(kMaxRunning) && !queued_.empty()) {
    Job job = std::move(queued_.front());
    queued_.pop_front();
    const QStringList& args = commands_[job.command];
    auto owned = std::make_unique<Running>();
    Running* run = owned.get();
    run->label =
        "event " + job.event.event + ": " + QFileInfo(args.first()).fileName().toStdString();
    running_.push_back(std::move(owned));
    ++started_;

    // The event travels in environment variables added to the node's own, so the configured
    // arguments reach the program unchanged.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSEFOLD_EVENT"), FromWire(job.event.event));
    env.insert(QStringLiteral("PULSEFOLD_HOST"), FromWire(job.event.host));
    env.insert(QStringLiteral("PULSEFOLD_ADDRESS"), FromWire(job.event.address));
    env.insert(QStringLiteral("PULSEFOLD_NET"), FromWire(job.event.net));
    env.insert(QStringLiteral("PULSEFOLD_TIME"), FromWire(job.event.time));
    env.insert(QStringLiteral("PULSEFOLD_TEXT"), FromWire(job.event.text));
    QProcess& p = run->process;
    p.setProgram(args.first());
    p.setArguments(args.mid(1));
    p.setProcessEnvironment(env);
    // A command that reads its standard input gets end of file at once instead of waiting for the
    // deadline.
    p.setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that the time-out ends whatever the command started.
    p.setChildProcessModifier([] { setsid(); });

    // The head of what the command prints goes to the node's output, kMaxOutput bytes of
    // both channels in all; the rest is read and counted, so that the command never blocks.
    auto drain = [this, run](QProcess::ProcessChannel channel, bool all) {
      std::string& buffer = channel == QProcess::StandardOutput ? run->out : run->err;
      run->process.setReadChannel(channel);
      const QByteArray got = run->process.readAll();
      // Bytes passed on and bytes still buffered, of both channels, share one allowance. With 10
      // bytes of room and 25 read, 10 are appended and 15 are counted as dropped.
      const std::size_t held = run->kept + run->out.size() + run->err.size();
      const std::size_t room = kMaxOutput - std::min(kMaxOutput, held);
      const std::size_t take = std::min(room, static_cast<std::size_t>(got.size()));
      buffer.append(got.constData(), take);
      run->dropped += static_cast<std::uint64_t>(got.size()) - take;
      const Priority priority =
          channel == QProcess::StandardOutput ? Priority::Info : Priority::Warning;
      // Past the head, what is left of a line goes out as at the end of the output.
      all = all || run->dropped > 0;
      for (;;) {
        std::size_t end = buffer.find('\n');
        // 9000 bytes without a newline go out as two pieces of 4000; the last 1000 wait for a
        // newline or for the end of the output.
        if (end == std::string::npos && buffer.size() >= kMaxLine) end = kMaxLine;
        if (end == std::string::npos && all && !buffer.empty()) end = buffer.size();
        if (end == std::string::npos) break;
        print_(priority, run->label + ": " + buffer.substr(0, end));
        const std::size_t used = end + (end < buffer.size() && buffer[end] == '\n' ? 1 : 0);
        run->kept += used;
        buffer.erase(0, used);
      }
    };
    QObject::connect(&p, &QProcess::readyReadStandardOutput,
                     [drain] { drain(QProcess::StandardOutput, false); });
    QObject::connect(&p, &QProcess::readyReadStandardError,
                     [drain] { drain(QProcess::StandardError, false); });
    QObject::connect(&p, &QProcess::errorOccurred, [this, run](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;  // the others end in finished()
      print_(Priority::Err, run->label + ": cannot start \"" +
                                run->process.program().toStdString() +
                                "\": " + run->process.errorString().toStdString());
      // Qt emits no finished() for a program that failed to start, so the slot has to be freed
      // here.
      Ended(run);
    });
    QObject::connect(
        &p, &QProcess::finished, [this, run, drain](int code, QProcess::ExitStatus status) {
          // A last line without a newline is still buffered, and must go out before the closing
          // messages and before Ended gives up the record.
          drain(QProcess::StandardOutput, true);
          drain(QProcess::StandardError, true);
          if (run->dropped > 0)
            print_(Priority::Warning, run->label + ": " + std::to_string(run->dropped) +
                                          " more bytes of output dropped (the first " +
                                          std::to_string(kMaxOutput) + " are kept)");
          // Tested before CrashExit, because the SIGKILL of the deadline also shows up as a crash.
          if (run->timedOut)
            print_(Priority::Warning, run->label + ": killed after " + Seconds(timeout_) + " s");
          else if (status == QProcess::CrashExit)
            print_(Priority::Warning, run->label + ": ended by a signal");
          else if (code != 0)
            print_(Priority::Warning, run->label + ": exit status " + std::to_string(code));
          Ended(run);
        });
    run->deadline.setSingleShot(true);
    run->deadline.setInterval(timeout_);
    QObject::connect(&run->deadline, &QTimer::timeout, [run] {
      run->timedOut = true;
      // The negative number addresses the process group that setsid() made, whose id is the
      // child's pid. The slot is not freed here but when finished() arrives.
      if (const qint64 pid = run->process.processId(); pid > 0)
        kill(-static_cast<pid_t>(pid), SIGKILL);
      run->process.kill();
    });
    print_(Priority::Debug, run->label + ": started for " + job.event.address);
    run->deadline.start();
    p.start();
  }
  // Once the queue has emptied, the drops are summed up and the count restarts, so the next
  // overflow warns again.
  if (queued_.empty() && droppedSinceReport_ > 0) {
    print_(Priority::Warning, "event commands: " + std::to_string(droppedSinceReport_) +
                                  " dropped while too many waited (" +
                                  std::to_string(dropped_.load()) + " since start)");
    droppedSinceReport_ = 0;
  }
}

// Both ways a command can end lead here; the flag lets only the first call through.
void EventCommands::Ended(Running* run) {
  if (run->ended) return;
  run->ended = true;
  run->deadline.stop();
  // Not destroyed inside its own signal: after the loop has returned to the event queue.
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->get() != run) continue;
    ended_.push_back(std::move(*it));
    running_.erase(it);
    // Only the first record in ended_ sets the timer; others that end before it fires are cleared
    // along with it.
    if (ended_.size() == 1) QTimer::singleShot(0, &context_, [this] { ended_.clear(); });
    break;
  }
  StartNext();
  if (Idle() && onIdle) onIdle();
}

}  // namespace pulsefold

namespace pulsefold {

// The blocking call makes it valid to capture the arguments by reference, and commands_ is set
// before the constructor returns.
EventCommandsThread::EventCommandsThread(const std::vector<std::string>& commands,
                                         std::chrono::milliseconds timeout,
                                         EventCommands::Print print)
    : context_(new QObject) {
  thread_.setObjectName(QStringLiteral("event commands"));
  thread_.start();
  context_->moveToThread(&thread_);
  // Made on its thread, so that its processes and timers belong there.
  QMetaObject::invokeMethod(
      context_,
      [&] { commands_ = std::make_unique<EventCommands>(commands, timeout, std::move(print)); },
      Qt::BlockingQueuedConnection);
}

// The commands must be destroyed while the thread's event loop still runs, hence before quit().
// Called from that thread itself, the blocking call would deadlock.
EventCommandsThread::~EventCommandsThread() {
  QMetaObject::invokeMethod(
      context_, [this] { commands_.reset(); }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  delete context_;  // its thread has ended
}

// Returns without waiting; the event is copied because the caller's may be gone when the call
// runs.
void EventCommandsThread::Post(const EventRecord& event) {
  QMetaObject::invokeMethod(
      context_, [this, event] { commands_->Post(event); }, Qt::QueuedConnection);
}

// Queued behind the events this caller has posted before, so they are taken into account. The
// callback stays set and can run more than once: now if idle, and again whenever Ended finds
// nothing left.
void EventCommandsThread::WhenIdle(std::function<void()> done) {
  QMetaObject::invokeMethod(
      context_,
      [this, done = std::move(done)] {
        commands_->onIdle = done;
        if (commands_->Idle()) done();
      },
      Qt::QueuedConnection);
}

}  // namespace pulsefold
