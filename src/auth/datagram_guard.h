// Everything a keyed node does to its datagrams, for both endpoints: seals what it sends and
// checks what it receives (trailer, tag, replay), with the counters and the reports of senders
// without the key. Nothing a sender sent counts until that sender has shown that it is live
// now: from a sender it holds no window for, or with a number the window refuses, a datagram
// is kept and the sender challenged (exchange.h), and the datagram is handed on only if the
// sender's answer vouches for it. One guard per node; not for use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/exchange.h"
#include "auth/key.h"
#include "auth/replay_window.h"
#include "auth/sequence.h"
#include "auth/trailer.h"
#include "ring/ports.h"

namespace pulsefold::auth {

enum class CheckStatus {
  Authentic,
  NoTrailer,
  Malformed,
  BadTag,
  Replay,    // authentic, but seen before, or old, and not to be kept
  Held,      // authentic, kept until its sender has answered a challenge
  Exchange,  // a challenge or an answer: handled here, nothing for the node
};

// Which endpoint a datagram reached: exchanges and what they keep are the endpoint's own.
enum class Side { Server, Client };

// A datagram kept for its sender's answer, which has now vouched for it.
struct Released {
  std::string payload;
  Arrival from;
};

struct Checked {
  CheckStatus status = CheckStatus::Malformed;
  std::string_view payload;  // into the datagram, without the trailer; only when Authentic
  std::uint64_t sequence = 0;
  std::string reply;               // to send back to where the datagram came from, if any
  std::vector<Released> released;  // to hand on, in arrival order, after `payload`
};

struct AuthCounters {
  std::uint64_t authentic = 0;  // handed on, released ones included
  std::uint64_t droppedNoTrailer = 0;
  std::uint64_t droppedBadTag = 0;
  std::uint64_t droppedReplay = 0;  // kept ones their sender did not vouch for included
  std::uint64_t droppedMalformed = 0;
  std::uint64_t held = 0;             // kept for an answer
  std::uint64_t released = 0;         // handed on after their sender's answer
  std::uint64_t challenges = 0;       // sent
  std::uint64_t answers = 0;          // sent
  std::uint64_t droppedExchange = 0;  // challenges and answers not for this node, or too many
};

// Says why a sender's datagrams are dropped: once for each reason, and again after the
// sender has been heard authentic in between (each change of its state once), but for each
// sender and reason at most once per kGapUs. Remembers up to `capacity` senders; the rest are
// counted.
class DropReports {
 public:
  static constexpr std::int64_t kGapUs = 10'000'000;
  explicit DropReports(std::size_t capacity = 256) : capacity_(capacity) {}
  // True when a drop of `status` (NoTrailer, BadTag or Malformed) is to be reported now.
  bool ShouldReport(std::uint32_t sender, CheckStatus status, std::int64_t nowUs);
  void HeardAuthentic(std::uint32_t sender) {
    if (!senders_.empty())
      if (auto it = senders_.find(sender); it != senders_.end()) it->second.said = 0;
  }
  std::uint64_t unreported() const { return unreported_; }

 private:
  struct State {
    unsigned said = 0;  // a bit per reason, reported since the sender was last authentic
    std::int64_t lastUs[3] = {};
    unsigned ever = 0;  // a bit per reason, reported at least once
  };
  std::size_t capacity_;
  std::uint64_t unreported_ = 0;
  std::unordered_map<std::uint32_t, State> senders_;
};

// The line the node's output shows for a sender whose datagrams are dropped for `status`
// (NoTrailer, BadTag or Malformed).
std::string ReportText(std::string_view sender, CheckStatus status);

// Microseconds on the monotonic clock.
std::int64_t MonotonicMicros();

class DatagramGuard {
 public:
  using Monotonic = std::function<std::int64_t()>;
  static constexpr std::uint32_t kToAll = 0xFFFFFFFF;

  // Bounds on the exchange, against floods of authentic datagrams replayed.
  static constexpr std::int64_t kExchangeUs = 3'000'000;    // an unanswered one ends
  static constexpr std::int64_t kRechallengeUs = 250'000;   // a lost challenge is sent again
  static constexpr std::int64_t kPassedKeepUs = 5'000'000;  // longer than any vouching
  static constexpr std::size_t kMaxExchanges = 64;
  static constexpr std::size_t kHeldPerExchange = 4;
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  static constexpr std::size_t kSentRecords = 1024;
  static constexpr std::size_t kMaxPassed = 8192;
  static constexpr std::size_t kMaxAnswered = 256;

  // `ownIp`: the address this node's datagrams leave from, which receivers see as their
  // source and check the tag against.
  DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence = SequenceSource(),
                std::size_t senders = 2048, Monotonic monotonic = MonotonicMicros);
  ~DatagramGuard();
  DatagramGuard(const DatagramGuard&) = delete;
  DatagramGuard& operator=(const DatagramGuard&) = delete;

  // `payload` and a trailer with the next sequence number into `out`; false when the payload
  // is longer than kMaxKeyedPayload. `to`: its addressee, or kToAll for a broadcast.
  bool Seal(std::string_view payload, std::string& out, std::uint32_t to = kToAll);
  // Checks a datagram that reached endpoint `side` from `from` and counts the outcome. Only
  // an authentic datagram with a fresh sequence number enters the sender's replay window.
  Checked Check(std::string_view datagram, const Arrival& from, Side side = Side::Server);
  Checked Check(std::string_view datagram, std::string_view senderIp, Side side = Side::Server) {
    return Check(datagram, Arrival{std::string(senderIp), 0, 0}, side);
  }
  // The endpoint's socket is gone: answers to its challenges can no longer come.
  void EndExchanges(Side side);

  // Called for a sender that sends without the key or with another one (or with a trailer
  // version this node does not know), as DropReports says, with the sender and the reason.
  void SetReporter(std::function<void(const std::string& sender, CheckStatus status)> reporter) {
    reporter_ = std::move(reporter);
  }

  // The address sealed into what this node sends, once start-up knows it; with a floor
  // folder set, its numbers go on above the floor kept there for this address.
  void SetOwnIp(std::uint32_t ownIp);
  // Where the floor of this node's sequence numbers is kept (sequence_floor.h); empty: none.
  // `warn` hears, once, when it cannot be kept. Before SetOwnIp.
  void KeepFloorIn(std::string folder, std::function<void(const std::string&)> warn = {});

  const AuthCounters& counters() const { return counters_; }
  std::size_t exchanges() const { return exchanges_.size(); }
  std::size_t heldBytes() const { return heldBytes_; }
  std::uint64_t lastSequence() const { return sequence_.last(); }

 private:
  struct TagHash {
    std::size_t operator()(const Tag& t) const;
  };
  struct Held {
    std::string datagram;
    std::size_t payloadSize;
    Arrival from;
    std::uint64_t sequence;
    Tag tag;
  };
  struct Exchange {
    Nonce nonces[2] = {};  // the latest challenge's first
    int challenged = 0;    // challenges sent, to tell which nonces count
    std::int64_t beganUs = 0, challengedUs = 0;
    std::vector<Held> held;
  };
  struct SentRecord {
    std::int64_t atUs;
    std::uint32_t to;
    Tag tag;
  };

  static std::uint64_t KeyOf(std::uint32_t sender, Side side) {
    return std::uint64_t{sender} << 1 | (side == Side::Client ? 1u : 0u);
  }
  void Pass(Checked& result, const Opened& opened, std::int64_t now);
  void OwnDatagram(Checked& result, const Opened& opened, std::uint32_t sender, std::int64_t now);
  void Keep(Checked& result, std::string_view datagram, const Opened& opened, std::uint32_t sender,
            const Arrival& from, Side side, std::int64_t now);
  void OnExchange(Checked& result, const Opened& opened, std::uint32_t sender, Side side,
                  std::int64_t now);
  void AnswerChallenge(Checked& result, const Challenge& c, std::uint64_t sequence,
                       std::uint32_t sender, std::int64_t now);
  void TakeAnswer(Checked& result, const Answer& a, std::uint64_t sequence, std::uint32_t sender,
                  Side side, std::int64_t now);
  std::string SealExchange(const std::string& payload);
  bool SentLately(const Tag& tag, std::int64_t now) const;
  void RememberPassed(const Tag& tag, std::int64_t now);
  bool PassedLately(const Tag& tag) const { return passed_.count(tag) != 0; }
  void Expire(std::int64_t now);
  void Drop(Exchange& e);

  Sealer sealer_;
  std::uint32_t ownIp_;
  SequenceSource sequence_;
  Monotonic monotonic_;
  ReplayTable replay_;
  AuthCounters counters_;
  DropReports reports_;
  std::function<void(const std::string&, CheckStatus)> reporter_;

  // What this node sent lately (a ring of kSentRecords), for its answers and its own
  // datagrams coming back.
  std::vector<SentRecord> sent_;
  std::size_t sentNext_ = 0;
  // The tags of what was handed on lately: nothing is handed on twice.
  std::unordered_set<Tag, TagHash> passed_;
  std::deque<std::pair<std::int64_t, Tag>> passedOrder_;
  std::int64_t passedIncompleteUntil_ = 0;  // the record lost tags younger than kPassedKeepUs

  std::unordered_map<std::uint64_t, Exchange> exchanges_;
  std::size_t heldBytes_ = 0;
  std::int64_t nextExpiry_ = 0;
  RateTable challengeRates_{2, 4};
  RateLimit challengeAll_{64, 64};
  RateTable answerRates_{2, 4};
  RateLimit answerAll_{512, 1024};
  // The last challenges answered that were not known fresh: a replayed one is answered once.
  std::deque<Nonce> answered_;

  std::string floorFolder_;
  std::function<void(const std::string&)> warn_;
  std::unique_ptr<SequenceFloor> floor_;
  std::string scratch_;
};

}  // namespace pulsefold::auth
