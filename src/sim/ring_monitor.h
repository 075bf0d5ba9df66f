// Watches a ring on the virtual LAN and sums it up for people choosing their settings: how
// long each node took to report a failure, the token's round time, how many tokens were alive
// at once, and how often a member that was running was reported broken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/virtual_lan.h"

namespace pulsefold::sim {

class RingMonitor : public LanObserver {
 public:
  explicit RingMonitor(VirtualLan& lan);

  // Receives every log line, notice and host event as a printable line; none when unset.
  std::function<void(const std::string&)> print;
  // A line for an event of the script (a kill, a partition, ...), printed like the others.
  void Note(const std::string& what);

  void OnLog(int host, const std::string& line) override;
  void OnNotice(int host, Color color, const std::string& text) override;
  void OnHostEvent(int host, HostEvent event, const std::string& detail) override;
  void OnHolding(int host, bool holding) override;
  void OnRingEvent(int host, const RingEvent& e) override;
  bool WatchesBeats() const override { return false; }

  // A program killed, and when each node first logged it broken; when it came back, and when
  // each node logged it connected again.
  struct Failure {
    int host;
    std::int64_t killedUs;
    std::optional<std::int64_t> restartedUs;
    std::vector<std::optional<std::int64_t>> brokenUs;     // per host, index host - 1
    std::vector<std::optional<std::int64_t>> connectedUs;  // per host
    std::vector<bool> listedAlready;  // per host: it was listed offline there before the kill
  };
  const std::vector<Failure>& failures() const { return failures_; }

  std::uint64_t takes() const { return takes_; }
  std::uint64_t heartbeatRestarts() const { return restarts_; }
  std::uint64_t bypasses() const { return bypasses_; }
  std::uint64_t falseBypasses() const { return falseBypasses_; }
  std::uint64_t falseBrokenLines() const { return falseBroken_; }
  const std::vector<std::int64_t>& roundTimesUs() const { return rounds_; }
  std::int64_t multiTokenUs() const;  // time with more than one token alive

  void Summary(std::ostream& out) const;

 private:
  std::string Stamp(int host) const;
  int HostAt(const std::string& address) const;
  Failure* OpenFailure(int host);

  VirtualLan& lan_;
  std::vector<Failure> failures_;
  std::vector<std::optional<std::int64_t>> lastTake_;
  std::vector<std::int64_t> rounds_;
  std::uint64_t takes_ = 0, bypasses_ = 0, falseBypasses_ = 0, falseBroken_ = 0, restarts_ = 0;
  std::int64_t multiSinceUs_ = -1, multiUs_ = 0;
};

// "12.345 s", "2 min 05.0 s", "1 h 02 min".
std::string FormatDuration(std::int64_t us);

}  // namespace pulsefold::sim
