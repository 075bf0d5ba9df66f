#include "auth/datagram_guard.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "auth/sequence_floor.h"
#include "ring/ipv4.h"

namespace pulsefold::auth {

namespace {

// A mark from a challenge moves this node's numbers at most this far: they must never wrap.
constexpr std::uint64_t kMaxMark = std::uint64_t{1} << 62;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;

int ReasonIndex(CheckStatus s) {
  switch (s) {
    case CheckStatus::NoTrailer:
      return 0;
    case CheckStatus::BadTag:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

std::int64_t MonotonicMicros() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

bool DropReports::ShouldReport(std::uint32_t sender, CheckStatus status, std::int64_t nowUs) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= capacity_) {
      ++unreported_;
      return false;
    }
    it = senders_.emplace(sender, State{}).first;
  }
  State& s = it->second;
  const int reason = ReasonIndex(status);
  const unsigned bit = 1u << reason;
  if (s.said & bit) return false;
  if ((s.ever & bit) && nowUs - s.lastUs[reason] < kGapUs) return false;
  s.said |= bit;
  s.ever |= bit;
  s.lastUs[reason] = nowUs;
  return true;
}

std::string ReportText(std::string_view sender, CheckStatus status) {
  std::string line = "Ignoring " + std::string(sender) + ": ";
  switch (status) {
    case CheckStatus::NoTrailer:
      line += "its datagrams carry no authentication (a node without the ring key?)";
      break;
    case CheckStatus::BadTag:
      line += "its datagrams are authenticated with another key";
      break;
    case CheckStatus::Malformed:
      line += "its datagrams carry an authentication trailer this version does not read";
      break;
    default:
      line += "its datagrams are not authentic";
      break;
  }
  return line;
}

std::size_t DatagramGuard::TagHash::operator()(const Tag& t) const {
  std::size_t h;
  std::memcpy(&h, t.data(), sizeof h);  // a keyed hash already
  return h;
}

DatagramGuard::DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence,
                             std::size_t senders, Monotonic monotonic)
    : sealer_(key),
      ownIp_(ownIp),
      sequence_(std::move(sequence)),
      monotonic_(std::move(monotonic)),
      replay_(senders),
      sent_(kSentRecords, SentRecord{kNever, 0, {}}) {}

DatagramGuard::~DatagramGuard() { sequence_.SetFloor(nullptr); }

void DatagramGuard::KeepFloorIn(std::string folder, std::function<void(const std::string&)> warn) {
  floorFolder_ = std::move(folder);
  warn_ = std::move(warn);
}

void DatagramGuard::SetOwnIp(std::uint32_t ownIp) {
  ownIp_ = ownIp;
  if (floorFolder_.empty() || ownIp == 0) return;
  sequence_.SetFloor(nullptr);
  floor_.reset();
  auto floor = std::make_unique<FloorFile>(floorFolder_ + "/" + FloorFileName(ownIp), warn_);
  sequence_.Raise(floor->loaded());
  floor_ = std::move(floor);
  sequence_.SetFloor(floor_.get());
  // Kept now, at start-up, rather than with the first datagram, which may be a hand-over's.
  floor_->Cover(sequence_.Upcoming());
}

bool DatagramGuard::Seal(std::string_view payload, std::string& out, std::uint32_t to) {
  if (payload.size() > kMaxKeyedPayload) return false;
  if (!sealer_.Seal(payload, ownIp_, sequence_.Next(), out)) return false;
  SentRecord& r = sent_[sentNext_];
  sentNext_ = (sentNext_ + 1) % sent_.size();
  r.atUs = monotonic_();
  r.to = to;
  r.tag = TagOf(std::string_view(out).substr(out.size() - kTagBytes));
  return true;
}

std::string DatagramGuard::SealExchange(const std::string& payload) {
  sealer_.Seal(payload, ownIp_, sequence_.Next(), scratch_, kExchangeVersion);
  return scratch_;
}

Checked DatagramGuard::Check(std::string_view datagram, const Arrival& from, Side side) {
  Checked result;
  const auto sender = ParseIPv4(from.peerIp);
  if (!sender) {
    ++counters_.droppedMalformed;
    return result;
  }
  const std::int64_t now = monotonic_();
  const Opened opened = sealer_.Open(datagram, *sender);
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
  Expire(now);
  if (opened.version == kExchangeVersion) {
    OnExchange(result, opened, *sender, side, now);
    return result;
  }
  result.sequence = opened.sequence;
  const Tag tag = TagOf(opened.tag);
  if (replay_.Knows(*sender) && replay_.Accept(*sender, opened.sequence)) {
    Pass(result, opened, now);
  } else if (PassedLately(tag)) {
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
  RememberPassed(TagOf(opened.tag), now);
}

// This node's own broadcasts come back to it: it knows what it sent, and asks nobody.
void DatagramGuard::OwnDatagram(Checked& result, const Opened& opened, std::uint32_t sender,
                                std::int64_t now) {
  if (!SentLately(TagOf(opened.tag), now)) {
    result.status = CheckStatus::Replay;
    ++counters_.droppedReplay;
    return;
  }
  if (replay_.Knows(sender))
    replay_.Accept(sender, opened.sequence);
  else
    replay_.Reset(sender, opened.sequence);
  Pass(result, opened, now);
}

void DatagramGuard::Keep(Checked& result, std::string_view datagram, const Opened& opened,
                         std::uint32_t sender, const Arrival& from, Side side, std::int64_t now) {
  result.status = CheckStatus::Replay;
  const auto mayChallenge = [&] {
    if (!challengeRates_.Allows(sender, now) || !challengeAll_.Allows(now)) return false;
    challengeRates_.Take(sender, now);
    challengeAll_.Take(now);
    return true;
  };
  auto it = exchanges_.find(KeyOf(sender, side));
  bool challenge = false;
  if (it == exchanges_.end()) {
    if (!mayChallenge()) {
      ++counters_.droppedReplay;
      return;
    }
    if (exchanges_.size() >= kMaxExchanges) {
      // The oldest goes: a live sender answers long before the challenges allowed in all
      // could push its exchange out, whatever others flood.
      auto oldest = exchanges_.begin();
      for (auto i = exchanges_.begin(); i != exchanges_.end(); ++i)
        if (i->second.beganUs < oldest->second.beganUs) oldest = i;
      Drop(oldest->second);
      exchanges_.erase(oldest);
    }
    if (exchanges_.empty()) nextExpiry_ = now + kExchangeUs;
    it = exchanges_.emplace(KeyOf(sender, side), Exchange{}).first;
    it->second.beganUs = now;
    challenge = true;
  } else if (now - it->second.challengedUs >= kRechallengeUs) {
    challenge = mayChallenge();
  }
  Exchange& e = it->second;
  const Tag tag = TagOf(opened.tag);
  const bool keptAlready =
      std::any_of(e.held.begin(), e.held.end(), [&](const Held& h) { return h.tag == tag; });
  if (!keptAlready && e.held.size() < kHeldPerExchange &&
      heldBytes_ + datagram.size() <= kMaxHeldBytes) {
    e.held.push_back(
        Held{std::string(datagram), opened.payload.size(), from, opened.sequence, tag});
    heldBytes_ += datagram.size();
    ++counters_.held;
    result.status = CheckStatus::Held;
  } else {
    ++counters_.droppedReplay;
  }
  if (!challenge) return;
  Challenge c;
  randombytes_buf(c.nonce.data(), c.nonce.size());
  c.mark = replay_.Highest(sender).value_or(0);
  c.addressee = sender;
  e.nonces[1] = e.nonces[0];
  e.nonces[0] = c.nonce;
  ++e.challenged;
  e.challengedUs = now;
  result.reply = SealExchange(ChallengePayload(c));
  ++counters_.challenges;
}

void DatagramGuard::OnExchange(Checked& result, const Opened& opened, std::uint32_t sender,
                               Side side, std::int64_t now) {
  result.status = CheckStatus::Exchange;
  const std::string_view p = opened.payload;
  if (sender != ownIp_ && !p.empty()) {
    if (p[0] == kChallengeKind) {
      if (const auto c = ParseChallenge(p); c && c->addressee == ownIp_) {
        AnswerChallenge(result, *c, opened.sequence, sender, now);
        return;
      }
    } else if (p[0] == kAnswerKind) {
      if (const auto a = ParseAnswer(p)) {
        TakeAnswer(result, *a, opened.sequence, sender, side, now);
        return;
      }
    }
  }
  ++counters_.droppedExchange;
}

void DatagramGuard::AnswerChallenge(Checked& result, const Challenge& c, std::uint64_t sequence,
                                    std::uint32_t sender, std::int64_t now) {
  // A challenge with a number the challenger's window takes is no replay. Any other is
  // answered too (the challenger may have just started, or this node), since an answer is of
  // use only to the holder of the nonce: but each nonce once, and only so often.
  const bool fresh = replay_.Knows(sender) && replay_.Accept(sender, sequence);
  if (!fresh) {
    while (answered_.size() >= kMaxAnswered) answered_.pop_front();
    for (const Nonce& nonce : answered_) {
      if (nonce == c.nonce) {
        ++counters_.droppedExchange;
        return;
      }
    }
    if (!answerRates_.Allows(sender, now)) {
      ++counters_.droppedExchange;
      return;
    }
  }
  if (!answerAll_.Allows(now)) {
    ++counters_.droppedExchange;
    return;
  }
  if (!fresh) {
    answerRates_.Take(sender, now);
    answered_.push_back(c.nonce);
  }
  answerAll_.Take(now);
  // The challenger has taken numbers up to the mark from this node: the next ones go above.
  if (c.mark < kMaxMark) sequence_.Raise(c.mark);
  std::vector<Tag> vouched;
  for (std::size_t i = 1; i <= sent_.size() && vouched.size() < kMaxVouched; ++i) {
    const SentRecord& r = sent_[(sentNext_ + sent_.size() - i) % sent_.size()];
    if (r.atUs < now - kVouchUs) break;  // in the order they were sent
    if (r.to == sender || r.to == kToAll) vouched.push_back(r.tag);
  }
  result.reply = SealExchange(AnswerPayload(c.nonce, vouched));
  ++counters_.answers;
}

void DatagramGuard::TakeAnswer(Checked& result, const Answer& a, std::uint64_t sequence,
                               std::uint32_t sender, Side side, std::int64_t now) {
  const auto it = exchanges_.find(KeyOf(sender, side));
  bool asked = false;
  if (it != exchanges_.end()) {
    for (int i = 0; i < std::min(it->second.challenged, 2); ++i)
      if (sodium_memcmp(it->second.nonces[i].data(), a.nonce.data(), kNonceBytes) == 0)
        asked = true;
  }
  if (!asked) {
    ++counters_.droppedExchange;
    return;
  }
  // The sender is live, and what it sends next is numbered above this answer.
  if (replay_.Knows(sender))
    replay_.Accept(sender, sequence);
  else
    replay_.Reset(sender, sequence);
  Exchange done = std::move(it->second);
  exchanges_.erase(it);
  const bool recordWhole = now >= passedIncompleteUntil_;
  for (Held& h : done.held) {
    heldBytes_ -= h.datagram.size();
    const bool vouched = std::find(a.vouched.begin(), a.vouched.end(), h.tag) != a.vouched.end();
    if (!vouched || !recordWhole || PassedLately(h.tag)) {
      ++counters_.droppedReplay;
      continue;
    }
    replay_.Accept(sender, h.sequence);  // seen, where the window still reaches it
    RememberPassed(h.tag, now);
    ++counters_.authentic;
    ++counters_.released;
    h.datagram.resize(h.payloadSize);
    result.released.push_back(Released{std::move(h.datagram), std::move(h.from)});
  }
}

bool DatagramGuard::SentLately(const Tag& tag, std::int64_t now) const {
  for (std::size_t i = 1; i <= sent_.size(); ++i) {
    const SentRecord& r = sent_[(sentNext_ + sent_.size() - i) % sent_.size()];
    if (r.atUs < now - kVouchUs) return false;
    if (r.tag == tag) return true;
  }
  return false;
}

void DatagramGuard::RememberPassed(const Tag& tag, std::int64_t now) {
  while (!passedOrder_.empty() && passedOrder_.front().first < now - kPassedKeepUs) {
    passed_.erase(passedOrder_.front().second);
    passedOrder_.pop_front();
  }
  if (passedOrder_.size() >= kMaxPassed) {
    // A tag still young goes: until it would have gone anyway, nothing is released.
    passedIncompleteUntil_ = passedOrder_.front().first + kPassedKeepUs;
    passed_.erase(passedOrder_.front().second);
    passedOrder_.pop_front();
  }
  if (passed_.insert(tag).second) passedOrder_.emplace_back(now, tag);
}

void DatagramGuard::Drop(Exchange& e) {
  for (const Held& h : e.held) heldBytes_ -= h.datagram.size();
  counters_.droppedReplay += e.held.size();
  e.held.clear();
}

void DatagramGuard::Expire(std::int64_t now) {
  if (exchanges_.empty() || now < nextExpiry_) return;
  nextExpiry_ = std::numeric_limits<std::int64_t>::max();
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    if (now - it->second.beganUs >= kExchangeUs) {
      Drop(it->second);
      it = exchanges_.erase(it);
    } else {
      nextExpiry_ = std::min(nextExpiry_, it->second.beganUs + kExchangeUs);
      ++it;
    }
  }
}

void DatagramGuard::EndExchanges(Side side) {
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    if ((it->first & 1) == (side == Side::Client ? 1u : 0u)) {
      Drop(it->second);
      it = exchanges_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pulsefold::auth
