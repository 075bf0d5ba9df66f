// Everything a keyed node does to its datagrams, for both endpoints: seals what it sends and
// checks what it receives (trailer, tag, replay), with the counters and the reports of senders
// without the key. Nothing a sender sent counts until that sender has shown that it is live
// now: from a sender it holds no window for, or with a number the window refuses, a datagram
// is kept and the sender challenged (challenger.h), and the datagram is handed on only if the
// sender's answer vouches for it (answerer.h). Time is an input, as in the ring core: every
// call carries the loop's monotonic time, and NextExpiry says when OnExpiry wants to run (a
// lost challenge sent again, an exchange that ran out ended). One guard per node; not for use
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_counters.h"
#include "auth/drop_reports.h"
#include "auth/exchange/answerer.h"
#include "auth/exchange/challenger.h"
#include "auth/exchange/exchange.h"
#include "auth/exchange/tag_records.h"
#include "auth/key.h"
#include "auth/replay_window.h"
#include "auth/sequence.h"
#include "auth/trailer.h"
#include "ring/ports.h"

namespace pulsefold::auth {

// A datagram kept for its sender's answer, which has now vouched for it.
struct VouchedDatagram {
  std::string payload;
  Arrival from;
};

struct Checked {
  CheckStatus status = CheckStatus::Malformed;
  std::string_view payload;  // into the datagram, without the trailer; only when Authentic
  std::uint64_t sequence = 0;
  // A challenge or an answer to send. An answer goes back to where the datagram came from;
  // a challenge where `challenge` says.
  std::string reply;
  std::optional<ChallengeDue> challenge;  // when `reply` is a challenge
  std::vector<VouchedDatagram> released;  // to hand on, in arrival order, after `payload`
};

// A challenge sent again on time: `datagram`, sealed, where `due` says.
struct Resent {
  ChallengeDue due;
  std::string datagram;
};

class DatagramGuard {
 public:
  static constexpr std::uint32_t kToAll = auth::kToAll;
  static constexpr std::size_t kMaxExchanges = Challenger::kMaxExchanges;
  static constexpr std::size_t kMaxHeldBytes = Challenger::kMaxHeldBytes;

  // Opens the floor of this node's numbers for its own address (sequence_floor.h): its
  // numbers go on above what it holds, and every number is covered by it before it is issued.
  using FloorOpener = std::function<std::unique_ptr<SequenceFloor>(std::uint32_t ownIp)>;

  // `ownIp`: the address this node's datagrams leave from, which receivers see as their
  // source and check the tag against. `random` makes the challenges' nonces.
  DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence = SequenceSource(),
                std::size_t senders = 2048, Random random = SystemRandom);
  ~DatagramGuard();
  DatagramGuard(const DatagramGuard&) = delete;
  DatagramGuard& operator=(const DatagramGuard&) = delete;

  // `payload` and a trailer with the next sequence number into `out`; false when the payload
  // is longer than kMaxKeyedPayload. `to`: its addressee, or kToAll for a broadcast.
  bool Seal(std::string_view payload, std::string& out, std::uint32_t to, std::int64_t nowUs);
  // Checks a datagram that reached endpoint `side` from `from` and counts the outcome. Only
  // an authentic datagram with a fresh sequence number enters the sender's replay window.
  Checked Check(std::string_view datagram, const Arrival& from, Side side, std::int64_t nowUs);
  Checked Check(std::string_view datagram, std::string_view senderIp, std::int64_t nowUs,
                Side side = Side::Server) {
    return Check(datagram, Arrival{std::string(senderIp), 0, 0}, side, nowUs);
  }
  // When OnExpiry is due next; none while no exchange runs.
  std::optional<std::int64_t> NextExpiry() const { return challenger_.NextExpiry(); }
  // Ends the exchanges that ran out, dropping what they kept, and returns the challenges due
  // again, sealed. Nothing for the node comes of it.
  const std::vector<Resent>& OnExpiry(std::int64_t nowUs);
  // The endpoint's socket is gone: answers to its challenges can no longer come.
  void EndExchanges(Side side) { challenger_.End(side); }

  // Called for a sender that sends without the key or with another one (or with a trailer
  // version this node does not know), as DropReports says, with the sender and the reason.
  void SetReporter(std::function<void(const std::string& sender, CheckStatus status)> reporter) {
    reporter_ = std::move(reporter);
  }

  // Replaces the keys in place (a reload): `sealing` seals what this node sends from now on,
  // and opens, with `alsoOpens` if given, what it receives. The replay windows, the exchanges
  // and what they keep stay as they are: a datagram sealed with a key that is gone is another
  // key's, and one sealed with a key still held and replayed is refused as before.
  void ReplaceKeys(const Key& sealing, const Key* alsoOpens = nullptr);

  // The address sealed into what this node sends, once start-up knows it; with a floor
  // opener set, its numbers go on above the floor it opens for this address.
  void SetOwnIp(std::uint32_t ownIp);
  // Where the floor of this node's numbers is kept; none: nowhere. Before SetOwnIp.
  void KeepFloorWith(FloorOpener opener) { floorOpener_ = std::move(opener); }

  const AuthCounters& counters() const { return counters_; }
  std::size_t exchanges() const { return challenger_.exchanges(); }
  std::size_t heldBytes() const { return challenger_.heldBytes(); }
  std::uint64_t lastSequence() const { return sequence_.last(); }

 private:
  void Pass(Checked& result, const Opened& opened, std::int64_t now);
  void OwnDatagram(Checked& result, const Opened& opened, std::uint32_t sender, std::int64_t now);
  void Keep(Checked& result, std::string_view datagram, const Opened& opened, std::uint32_t sender,
            const Arrival& from, Side side, std::int64_t now);
  void OnExchange(Checked& result, const Opened& opened, std::uint32_t sender, std::uint16_t port,
                  Side side, std::int64_t now);
  void AnswerChallenge(Checked& result, const Challenge& c, std::uint64_t sequence,
                       std::uint32_t sender, std::int64_t now);
  void TakeAnswer(Checked& result, const Answer& a, std::uint64_t sequence, std::uint32_t sender,
                  std::uint16_t port, Side side, std::int64_t now);
  std::string SealedChallenge(const ChallengeDue& due);
  std::string SealExchange(const std::string& payload);

  Opened Open(std::string_view datagram, std::uint32_t sender) const;

  std::unique_ptr<Sealer> sealer_;
  std::unique_ptr<Sealer> alsoOpens_;  // none: the sealing key alone opens
  std::uint32_t ownIp_;
  SequenceSource sequence_;
  ReplayTable replay_;
  AuthCounters counters_;
  DropReports reports_;
  std::function<void(const std::string&, CheckStatus)> reporter_;
  SentLog sent_;
  PassedTags passed_;
  Challenger challenger_;
  Answerer answerer_;
  FloorOpener floorOpener_;
  std::unique_ptr<SequenceFloor> floor_;
  std::vector<ChallengeDue> due_;
  std::vector<Resent> resent_;
  std::string scratch_;
};

}  // namespace pulsefold::auth
