// The administrator's event commands (--on-event): run without a shell, asynchronously on
// the Qt event loop, a few at a time, each killed after its time-out; what they print goes to
// the node's own output.
#pragma once

#include <QStringList>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/journal.h"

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

class EventCommands {
 public:
  using Print = std::function<void(Priority, const std::string&)>;
  static constexpr int kMaxRunning = 4;
  static constexpr std::size_t kMaxQueued = 64;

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
  std::uint64_t dropped_ = 0, droppedSinceReport_ = 0, started_ = 0;
};

}  // namespace pulsefold
