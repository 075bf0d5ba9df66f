// The administrator's event commands (--on-event): run without a shell, asynchronously on
// the Qt event loop, a few at a time, each killed after its time-out; the head of what they
// print goes to the node's own output.
#pragma once

#include <QObject>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service/line_output.h"

namespace pulsefold {

// What a command sees of one event, in its environment as PULSEFOLD_<FIELD>.
struct EventRecord {
  std::string event;  // offline, online, reanimate, config-error
  std::string host;
  std::string address;
  std::string net;
  std::string time;  // ISO 8601
  std::string text;
};

// Where the service posts its events for commands; tests record them.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual void Post(const EventRecord& record) = 0;
  virtual std::uint64_t started() const = 0;
  virtual std::uint64_t dropped() const = 0;
};

class EventCommands {
 public:
  using Print = std::function<void(Priority, const std::string&)>;
  static constexpr int kMaxRunning = 4;
  static constexpr std::size_t kMaxQueued = 64;
  // What one command prints is passed on up to this many bytes, then one line says how much
  // more there was.
  static constexpr std::size_t kMaxOutput = 4096;

  EventCommands(const std::vector<std::string>& commands, std::chrono::milliseconds timeout,
                Print print);
  ~EventCommands();  // kills what still runs
  EventCommands(const EventCommands&) = delete;
  EventCommands& operator=(const EventCommands&) = delete;

  // Runs every command for `event`; queues when kMaxRunning run already.
  void Post(const EventRecord& event);
  bool Idle() const { return running_.empty() && queued_.empty(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t started() const { return started_; }
  // Called whenever the last command has ended and nothing waits.
  std::function<void()> onIdle;

 private:
  struct Job {
    std::size_t command;
    EventRecord event;
  };
  struct Running;
  void StartNext();
  void Ended(Running* run);

  std::vector<QStringList> commands_;
  std::chrono::milliseconds timeout_;
  Print print_;
  std::deque<Job> queued_;
  std::vector<std::unique_ptr<Running>> running_;
  std::vector<std::unique_ptr<Running>> ended_;           // freed once their signals have returned
  QObject context_;                                       // for timers that end with this object
  std::atomic<std::uint64_t> dropped_ = 0, started_ = 0;  // read by other threads
  std::uint64_t droppedSinceReport_ = 0;
};

// The same on a thread of its own, so that starting a process (fork and exec take a
// millisecond or more on a busy host) never holds up the ring's event loop. `print` is called
// on that thread.
class EventCommandsThread : public CommandRunner {
 public:
  EventCommandsThread(const std::vector<std::string>& commands, std::chrono::milliseconds timeout,
                      EventCommands::Print print);
  ~EventCommandsThread() override;
  EventCommandsThread(const EventCommandsThread&) = delete;
  EventCommandsThread& operator=(const EventCommandsThread&) = delete;

  void Post(const EventRecord& event) override;
  std::uint64_t dropped() const override { return commands_->dropped(); }
  std::uint64_t started() const override { return commands_->started(); }
  // After what was posted so far: `done` once every command has ended (at once when none
  // runs), called on the commands' thread.
  void WhenIdle(std::function<void()> done);

 private:
  QThread thread_;
  QObject* context_;  // lives on thread_
  std::unique_ptr<EventCommands> commands_;
};

}  // namespace pulsefold
