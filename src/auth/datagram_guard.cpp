/*
 * Seals what the node sends and sorts what it receives. Check opens a datagram, sends exchange
 * messages to OnExchange, and passes, drops or keeps the others by sequence number and tag;
 * TakeAnswer later releases what was kept. Ordinary datagrams, challenges and answers draw their
 * numbers from one sequence, and the sent log, passed tags, replay windows and challenger carry
 * the state from call to call.
 */
#include "auth/datagram_guard.h"

#include <sodium.h>

#include <algorithm>

#include "ring/ipv4.h"

namespace pulsefold::auth {

DatagramGuard::DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence,
                             std::size_t senders, Random random)
    : sealer_(std::make_unique<Sealer>(key)),
      ownIp_(ownIp),
      sequence_(std::move(sequence)),
      replay_(senders),
      challenger_(counters_, std::move(random)) {}

// floor_ is declared after sequence_ and so destroyed before it; detaching first leaves no pointer
// to a dead floor.
DatagramGuard::~DatagramGuard() { sequence_.SetFloor(nullptr); }

void DatagramGuard::ReplaceKeys(const Key& sealing, const Key* alsoOpens) {
  // Both sealers are built before either member changes, so a throw here leaves the old keys in
  // force. Without `alsoOpens` the earlier second key goes.
  auto sealer = std::make_unique<Sealer>(sealing);
  auto opens = alsoOpens ? std::make_unique<Sealer>(*alsoOpens) : nullptr;
  sealer_ = std::move(sealer);
  alsoOpens_ = std::move(opens);
}

Opened DatagramGuard::Open(std::string_view datagram, std::uint32_t sender) const {
  Opened opened = sealer_->Open(datagram, sender);
  // If the second key fails too, the first result stands, and the caller still sees BadTag.
  if (opened.status == OpenStatus::BadTag && alsoOpens_) {
    Opened other = alsoOpens_->Open(datagram, sender);
    if (other.status == OpenStatus::Authentic) return other;
  }
  return opened;
}

void DatagramGuard::SetOwnIp(std::uint32_t ownIp) {
  ownIp_ = ownIp;
  if (!floorOpener_ || ownIp == 0) return;
  // Detached before the reset, which destroys the floor the sequence points to.
  sequence_.SetFloor(nullptr);
  floor_.reset();
  floor_ = floorOpener_(ownIp);
  if (!floor_) return;
  // With 5000 loaded, the next number issued is above 5000. If the opener returned nothing, the
  // numbers run on without a floor.
  sequence_.Raise(floor_->loaded());
  sequence_.SetFloor(floor_.get());
  // Kept now, at start-up, rather than with the first datagram, which may be a hand-over's.
  floor_->Cover(sequence_.Upcoming());
}

bool DatagramGuard::Seal(std::string_view payload, std::string& out, std::uint32_t to,
                         std::int64_t nowUs) {
  // Tested before Next(), so a payload that is too long uses up no number.
  if (payload.size() > kMaxKeyedPayload) return false;
  if (!sealer_->Seal(payload, ownIp_, sequence_.Next(), out)) return false;
  ++counters_.sealed;
  // The tag is the last kTagBytes of the sealed datagram. This record lets the node vouch for it
  // in an answer and recognize its own broadcast coming back.
  sent_.Record(TagOf(std::string_view(out).substr(out.size() - kTagBytes)), to, nowUs);
  return true;
}

// Exchange messages are not entered in the sent log, so no answer vouches for them. The caller
// gets a copy, as the next call reuses the buffer.
std::string DatagramGuard::SealExchange(const std::string& payload) {
  sealer_->Seal(payload, ownIp_, sequence_.Next(), scratch_, kExchangeVersion);
  ++counters_.sealed;
  counters_.exchangeBytes += payload.size();
  return scratch_;
}

std::string DatagramGuard::SealedChallenge(const ChallengeDue& due) {
  Challenge c;
  c.nonce = due.nonce;
  // The highest number taken from the addressee, or 0 without a window; AnswerChallenge there
  // raises its own numbers above it.
  c.mark = replay_.Highest(due.to).value_or(0);
  c.addressee = due.to;
  return SealExchange(ChallengePayload(c));
}

Checked DatagramGuard::Check(std::string_view datagram, const Arrival& from, Side side,
                             std::int64_t now) {
  Checked result;
  const auto sender = ParseIPv4(from.peerIp);
  if (!sender) {
    ++counters_.droppedMalformed;
    return result;
  }
  const Opened opened = Open(datagram, *sender);
  switch (opened.status) {
    case OpenStatus::Authentic:
      break;
    case OpenStatus::NoTrailer:
      result.status = CheckStatus::NoTrailer;
      ++counters_.droppedNoTrailer;
      break;
    case OpenStatus::BadTag:
      result.status = CheckStatus::BadTag;
      ++counters_.droppedBadTag;
      break;
    case OpenStatus::Malformed:
      result.status = CheckStatus::Malformed;
      ++counters_.droppedMalformed;
      break;
  }
  if (opened.status != OpenStatus::Authentic) {
    if (reports_.ShouldReport(*sender, result.status, now) && reporter_)
      reporter_(from.peerIp, result.status);
    return result;
  }
  reports_.HeardAuthentic(*sender);
  // An exchange past its time ends here even if the alarm has not run yet, so a late answer finds
  // nothing to release.
  challenger_.EndExpired(now);
  // Exchange messages leave before the branches that keep and challenge, so a challenge is never
  // itself met with a challenge.
  if (opened.version == kExchangeVersion) {
    OnExchange(result, opened, *sender, from.peerPort, side, now);
    return result;
  }
  result.sequence = opened.sequence;
  const Tag tag = TagOf(opened.tag);
  // Accept both tests and records the number. With 41 taken from a known sender, 42 passes; a
  // second copy of 42 is refused and found among the passed tags. A restarted sender's 1, far
  // below the window, is refused but has an unknown tag, so it is kept and its sender challenged.
  if (replay_.Knows(*sender) && replay_.Accept(*sender, opened.sequence)) {
    Pass(result, opened, now);
  } else if (passed_.Knows(tag)) {
    // This very datagram was handed on already: there is nothing to prove.
    result.status = CheckStatus::Replay;
    ++counters_.droppedReplay;
  } else if (*sender == ownIp_) {
    OwnDatagram(result, opened, *sender, now);
  } else {
    Keep(result, datagram, opened, *sender, from, side, now);
  }
  return result;
}

void DatagramGuard::Pass(Checked& result, const Opened& opened, std::int64_t now) {
  result.status = CheckStatus::Authentic;
  result.payload = opened.payload;
  ++counters_.authentic;
  passed_.Remember(TagOf(opened.tag), now);
}

// This node's own broadcasts come back to it: it knows what it sent, and asks nobody.
void DatagramGuard::OwnDatagram(Checked& result, const Opened& opened, std::uint32_t sender,
                                std::int64_t now) {
  if (!sent_.Lately(TagOf(opened.tag), now)) {
    result.status = CheckStatus::Replay;
    ++counters_.droppedReplay;
    return;
  }
  // The sent log has already decided, so Accept's result is ignored; the call only keeps the
  // window up to date.
  if (replay_.Knows(sender))
    replay_.Accept(sender, opened.sequence);
  else
    replay_.Reset(sender, opened.sequence);
  Pass(result, opened, now);
}

void DatagramGuard::Keep(Checked& result, std::string_view datagram, const Opened& opened,
                         std::uint32_t sender, const Arrival& from, Side side, std::int64_t now) {
  std::optional<ChallengeDue> due;
  // Held takes its own copy, trailer included, because the caller's buffer need not outlive the
  // call. Without `due` there is no challenge to send now, and only the status is set.
  const bool kept = challenger_.Keep(
      Held{std::string(datagram), opened.payload.size(), from, opened.sequence, TagOf(opened.tag)},
      sender, side, now, due);
  result.status = kept ? CheckStatus::Held : CheckStatus::Replay;
  if (!due) return;
  result.reply = SealedChallenge(*due);
  result.challenge = due;
}

void DatagramGuard::OnExchange(Checked& result, const Opened& opened, std::uint32_t sender,
                               std::uint16_t port, Side side, std::int64_t now) {
  result.status = CheckStatus::Exchange;
  const std::string_view p = opened.payload;
  // Every handled message returns early. What reaches the count at the end came from this node
  // itself, was empty, of unknown kind or unreadable, or was a challenge addressed to another
  // node.
  if (sender != ownIp_ && !p.empty()) {
    if (p[0] == kChallengeKind) {
      if (const auto c = ParseChallenge(p); c && c->addressee == ownIp_) {
        AnswerChallenge(result, *c, opened.sequence, sender, now);
        return;
      }
    } else if (p[0] == kAnswerKind) {
      if (const auto a = ParseAnswer(p)) {
        TakeAnswer(result, *a, opened.sequence, sender, port, side, now);
        return;
      }
    }
  }
  ++counters_.droppedExchange;
}

void DatagramGuard::AnswerChallenge(Checked& result, const Challenge& c, std::uint64_t sequence,
                                    std::uint32_t sender, std::int64_t now) {
  // A challenge with a number the challenger's window takes is no replay.
  const bool fresh = replay_.Knows(sender) && replay_.Accept(sender, sequence);
  if (!answerer_.MayAnswer(c.nonce, sender, fresh, now)) {
    ++counters_.droppedExchange;
    return;
  }
  // The challenger has taken numbers up to the mark from this node: the next ones go above.
  if (c.mark < kMaxSequence) sequence_.Raise(c.mark);
  // Sealed after the raise, so the answer itself is numbered above the mark: a node restarted at
  // 12 that is shown mark 900 answers with at least 901.
  result.reply = SealExchange(AnswerPayload(c.nonce, sent_.VouchedFor(sender, now)));
  ++counters_.answers;
}

void DatagramGuard::TakeAnswer(Checked& result, const Answer& a, std::uint64_t sequence,
                               std::uint32_t sender, std::uint16_t port, Side side,
                               std::int64_t now) {
  std::optional<std::vector<Held>> held = challenger_.Answered(sender, side, a.nonce);
  if (!held) {
    ++counters_.droppedExchange;
    return;
  }
  // The sender is live, and what it sends next is numbered above this answer.
  if (replay_.Knows(sender))
    replay_.Accept(sender, sequence);
  else
    replay_.Reset(sender, sequence);
  // When the record of passed tags is not whole, a tag missing from it does not prove the datagram
  // new, so nothing kept is released.
  const bool recordWhole = passed_.Whole(now);
  for (Held& h : *held) {
    const bool vouched = std::find(a.vouched.begin(), a.vouched.end(), h.tag) != a.vouched.end();
    // Only what came from the socket that answered: the sender's server vouches for what its
    // hand-over socket sent, too, and a replayer may send that from a port of its own.
    if (!vouched || !recordWhole || passed_.Knows(h.tag) || h.from.peerPort != port) {
      ++counters_.droppedReplay;
      continue;
    }
    replay_.Accept(sender, h.sequence);  // seen, where the window still reaches it
    // Also stops a second kept copy with the same tag later in this loop.
    passed_.Remember(h.tag, now);
    ++counters_.authentic;
    ++counters_.released;
    // The payload comes first, so cutting to its size drops the trailer and the string can be
    // moved out as the payload.
    h.datagram.resize(h.payloadSize);
    result.released.push_back(VouchedDatagram{std::move(h.datagram), std::move(h.from)});
  }
}

const std::vector<Resent>& DatagramGuard::OnExpiry(std::int64_t nowUs) {
  due_.clear();
  resent_.clear();
  challenger_.Expire(nowUs, due_);
  // Each repeat is sealed anew, with a fresh number and the current mark, not sent as the old
  // bytes.
  for (const ChallengeDue& d : due_) resent_.push_back(Resent{d, SealedChallenge(d)});
  return resent_;
}

}  // namespace pulsefold::auth
