// The node's state for monitoring: ring members up or down, the core's counters, when the
// last beat came and the token's last round time, as Prometheus text and as JSON. Moments are
// Unix times (Prometheus' *_timestamp_seconds), never ages: a file that is no longer written
// then still tells how old it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ring/ports.h"
#include "ring/ring_node.h"

namespace pulsefold {

class RingMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  struct Host {
    std::string address;
    std::string name;
    bool up = true;
  };
  // What the core does not count itself.
  struct Extra {
    std::uint64_t eventCommandsStarted = 0;
    std::uint64_t eventCommandsDropped = 0;
    std::uint64_t configErrors = 0;
    // A keyed ring's checks (without a key: none).
    std::optional<std::uint64_t> authentic, noTrailer, badTag, replay, badTrailer;
  };

  // A moment on both clocks: the steady one for intervals, the wall clock's Unix time (in
  // seconds) for what the files show.
  struct Now {
    Clock::time_point steady;
    double unixSeconds = 0;
  };

  // The ring list as configured ("a,b,c"), with the aliases for the names.
  void SetMembers(const std::string& ringList, const AliasTable& aliases,
                  const std::string& ownAddress, const std::string& netName);
  // The node runs from `now` on: until its first beat, that is the last beat's time, so that
  // a node that never joins a ring ages as one whose ring stopped.
  void Started(Clock::time_point now) { started_ = now; }
  // The node stops: what is written from now on says so (pulsefold_up 0).
  void Stopped() { up_ = false; }
  void OnRingEvent(const RingEvent& event, Clock::time_point now);

  const std::vector<Host>& hosts() const { return hosts_; }

  // While the ring stands stopped (a stop, "Z...", reached this node and no beat of a live ring
  // came since): whom the stop came from, as the windows name it.
  const std::optional<std::string>& StoppedBy() const { return stoppedBy_; }

  std::string Prometheus(const RingNode::Counters& counters, const Extra& extra, Now now) const;
  std::string Json(const RingNode::Counters& counters, const Extra& extra, Now now) const;

 private:
  Host& HostOf(const std::string& address, const std::string& name);
  // The Unix time of the last beat (of the start before the first); none before the start.
  std::optional<double> LastBeatTime(Now now) const;

  std::vector<Host> hosts_;
  std::string own_, net_, master_;
  bool up_ = true;
  std::optional<Clock::time_point> started_, lastBeat_, lastToken_;
  std::optional<double> tokenRound_;
  std::optional<std::string> stoppedBy_;
};

// The member an event concerns as the outputs name it: "Server (10.0.0.1)", or the address
// alone when it has no alias.
std::string NameAndAddress(const RingEvent& event);

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string PrometheusLabelValue(std::string_view text);

}  // namespace pulsefold
