// Everything a keyed node does to its datagrams, for both endpoints: seals what it sends and
// checks what it receives (trailer, tag, replay), with the counters and the once-per-sender
// report of senders without the key. One guard per node; not for use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "auth/key.h"
#include "auth/replay_window.h"
#include "auth/sequence.h"
#include "auth/trailer.h"

namespace pulsefold::auth {

enum class CheckStatus { Authentic, NoTrailer, Malformed, BadTag, Replay };

struct Checked {
  CheckStatus status = CheckStatus::Malformed;
  std::string_view payload;  // into the datagram, without the trailer; only when Authentic
  std::uint64_t sequence = 0;
};

struct AuthCounters {
  std::uint64_t authentic = 0;
  std::uint64_t droppedNoTrailer = 0;
  std::uint64_t droppedBadTag = 0;
  std::uint64_t droppedReplay = 0;
  std::uint64_t droppedMalformed = 0;
};

// Remembers up to `capacity` senders; once full, later senders are counted, not remembered.
class ReportOnce {
 public:
  explicit ReportOnce(std::size_t capacity = 256) : capacity_(capacity) {}
  // True the first time for each sender, while there is room.
  bool First(std::uint32_t sender);
  std::uint64_t unreported() const { return unreported_; }

 private:
  std::size_t capacity_;
  std::uint64_t unreported_ = 0;
  std::unordered_set<std::uint32_t> seen_;
};

// The line the node's output shows for a sender whose datagrams are dropped for `status`
// (NoTrailer, BadTag or Malformed).
std::string ReportText(std::string_view sender, CheckStatus status);

class DatagramGuard {
 public:
  // `ownIp`: the address this node's datagrams leave from, which receivers see as their
  // source and check the tag against.
  DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence = SequenceSource(),
                std::size_t senders = 2048);

  // `payload` and a trailer with the next sequence number into `out`; false when the payload
  // is longer than kMaxKeyedPayload.
  bool Seal(std::string_view payload, std::string& out);
  // Checks a datagram from `senderIp` (dotted IPv4) and counts the outcome. Only an authentic
  // datagram with a fresh sequence number enters the sender's replay window.
  Checked Check(std::string_view datagram, std::string_view senderIp);

  // Called once per sender that sends without the key or with another one (and once per
  // sender with a trailer version this node does not know), with the sender and the reason.
  void SetReporter(std::function<void(const std::string& sender, CheckStatus status)> reporter) {
    reporter_ = std::move(reporter);
  }

  // A node that has just started holds no window yet, so it would take any datagram once
  // from each sender, also one captured long ago. With a bound, the first datagram from a
  // sender must carry a number no more than `maxAgeUs` below `clock` (the wall clock in
  // microseconds, as the senders' numbers are); 0 switches the bound off, as it is at first.
  // Members whose clocks lag by more than the bound are then shut out.
  void SetFirstContactMaxAge(std::uint64_t maxAgeUs,
                             SequenceSource::Clock clock = WallClockMicros) {
    firstContactMaxAge_ = maxAgeUs;
    clock_ = std::move(clock);
  }

  // The address sealed into what this node sends, once start-up knows it.
  void SetOwnIp(std::uint32_t ownIp) { ownIp_ = ownIp; }

  const AuthCounters& counters() const { return counters_; }
  const ReportOnce& reported() const { return reported_; }

 private:
  Sealer sealer_;
  std::uint32_t ownIp_;
  SequenceSource sequence_;
  ReplayTable replay_;
  AuthCounters counters_;
  ReportOnce reported_;
  std::function<void(const std::string&, CheckStatus)> reporter_;
  std::uint64_t firstContactMaxAge_ = 0;
  SequenceSource::Clock clock_;
};

}  // namespace pulsefold::auth
