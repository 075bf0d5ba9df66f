/*
 * Runs one probe per sender and endpoint, found in probes_ by a key that packs both. Keep stores a
 * datagram through Hold and lets Challenge go ahead once MayChallenge agrees; Answered hands a
 * probe's datagrams on, while Expire, EndExpired and End discard theirs through Drop. heldBytes_
 * is the sum over all probes, so whatever removes datagrams must subtract their sizes before the
 * probe is erased. Nothing is sent here: challenges come back to the caller as ChallengeDue.
 */
#include "auth/exchange/challenger.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

namespace pulsefold::auth {

void SystemRandom(unsigned char* bytes, std::size_t n) { randombytes_buf(bytes, n); }

Challenger::Challenger(AuthCounters& counters, Random random)
    : counters_(counters), random_(std::move(random)) {}

bool Challenger::MayChallenge(std::uint32_t sender, std::int64_t nowUs) {
  // Both limits are asked before either is charged, so a sender refused by the shared one keeps
  // its own token.
  if (!perSender_.Allows(sender, nowUs) || !all_.Allows(nowUs)) return false;
  perSender_.Take(sender, nowUs);
  all_.Take(nowUs);
  return true;
}

ChallengeDue Challenger::Challenge(Probe& p, std::uint64_t key, std::int64_t nowUs) {
  // The previous nonce stays good for an answer still under way; a third challenge forgets the
  // first one.
  p.nonces[1] = p.nonces[0];
  random_(p.nonces[0].data(), p.nonces[0].size());
  ++p.challenges;
  p.state = State::Asked;
  p.resendUs = nowUs + kRechallengeUs;
  ++counters_.challenges;
  // Undoes KeyOf: sender 5 on the client side has key 11, whose low bit is 1 and whose upper bits
  // give 5 again.
  const Side side = (key & 1) ? Side::Client : Side::Server;
  return ChallengeDue{side, static_cast<std::uint32_t>(key >> 1), p.nonces[0], true, p.newestPort};
}

bool Challenger::Hold(Probe& p, Held& held) {
  const bool keptAlready =
      std::any_of(p.held.begin(), p.held.end(), [&](const Held& h) { return h.tag == held.tag; });
  // Taken before the move below, after which held.datagram no longer tells its size.
  const std::size_t bytes = held.datagram.size();
  Held* slot = nullptr;
  // A tag kept already leaves `slot` null, so a repeated datagram is counted as dropped and uses
  // no room.
  if (keptAlready) {
  } else if (p.held.size() < kHeldPerExchange) {
    if (heldBytes_ + bytes <= kMaxHeldBytes) slot = &p.held.emplace_back();
  } else {
    // Full: one kept that its sender can no longer vouch for, if the newcomer shows that by
    // its number, makes room; else the first ones stay (a flood of old recordings cannot
    // push out what the sender sent just now).
    auto oldest = std::min_element(p.held.begin(), p.held.end(), [](const Held& a, const Held& b) {
      return a.sequence < b.sequence;
    });
    // Sequences are compared as microseconds: an oldest of 1'000'000 yields to 4'000'001 but not
    // to 4'000'000. Its bytes are taken off the sum first, since the newcomer replaces it in
    // place.
    if (oldest->sequence + static_cast<std::uint64_t>(kVouchUs) < held.sequence &&
        heldBytes_ - oldest->datagram.size() + bytes <= kMaxHeldBytes) {
      heldBytes_ -= oldest->datagram.size();
      ++counters_.droppedReplay;
      slot = &*oldest;
    }
  }
  if (!slot) {
    ++counters_.droppedReplay;
    return false;
  }
  // The new slot is already in p.held, so a size of 1 means the first datagram, which sets the
  // port even when its sequence is 0.
  if (p.held.size() == 1 || held.sequence > p.newestSequence) {
    p.newestSequence = held.sequence;
    p.newestPort = held.from.peerPort;
  }
  heldBytes_ += bytes;
  *slot = std::move(held);
  ++counters_.held;
  return true;
}

bool Challenger::Keep(Held held, std::uint32_t sender, Side side, std::int64_t nowUs,
                      std::optional<ChallengeDue>& due) {
  const std::uint64_t key = KeyOf(sender, side);
  auto it = probes_.find(key);
  if (it == probes_.end()) {
    if (!MayChallenge(sender, nowUs)) {
      ++counters_.droppedReplay;
      return false;
    }
    if (probes_.size() >= kMaxExchanges) {
      // The oldest goes: a live sender answers long before the challenges allowed in all
      // could push its probe out, whatever others flood.
      auto oldest = probes_.begin();
      for (auto i = probes_.begin(); i != probes_.end(); ++i)
        if (i->second.beganUs < oldest->second.beganUs) oldest = i;
      Drop(oldest->second);
      probes_.erase(oldest);
    }
    // nextEnd_ is the earliest end of any probe. Later probes end no sooner while time does not
    // run back, so only the first sets it; after an eviction it may be too early, which costs
    // EndExpired one needless pass.
    if (probes_.empty()) nextEnd_ = nowUs + kExchangeUs;
    it = probes_.emplace(key, Probe{}).first;
    it->second.beganUs = nowUs;
    // Hold comes first because Challenge copies newestPort. When the byte limit refuses the
    // datagram, the probe still starts and its challenge goes out with source port 0.
    const bool kept = Hold(it->second, held);
    due = Challenge(it->second, key, nowUs);
    return kept;
  }
  Probe& p = it->second;
  // Hold may overwrite both values, and the test for a new port below needs the old ones.
  const std::uint16_t portBefore = p.newestPort;
  const std::uint64_t newestBefore = p.newestSequence;
  const bool kept = Hold(p, held);
  if (nowUs >= p.resendUs) {
    if (MayChallenge(sender, nowUs)) {
      due = Challenge(p, key, nowUs);
    } else {
      // Waits a full interval before asking the limits again; this state also keeps the extra
      // challenge below from going out.
      p.state = State::HeldBack;
      p.resendUs = nowUs + kRechallengeUs;
    }
  } else if (kept && side == Side::Server && p.state == State::Asked &&
             p.newestPort != portBefore &&
             p.newestSequence > newestBefore + static_cast<std::uint64_t>(kVouchUs) &&
             p.sourcePorts < kMaxSourcePorts && MayChallenge(sender, nowUs)) {
    // A datagram far newer than all kept (not one more of a recording) came from a port not
    // asked yet: the challenge that is out goes there too, now rather than at the next
    // resend, for a hand-over's socket waits there.
    ++p.sourcePorts;
    ++counters_.challenges;
    // The same nonce goes out again, so neither `challenges` nor resendUs changes and the answer
    // from either port matches.
    due = ChallengeDue{side, sender, p.nonces[0], false, p.newestPort};
  }
  return kept;
}

std::optional<std::vector<Held>> Challenger::Answered(std::uint32_t sender, Side side,
                                                      const Nonce& nonce) {
  const auto it = probes_.find(KeyOf(sender, side));
  if (it == probes_.end()) return std::nullopt;
  bool asked = false;
  // After a single challenge only nonces[0] is compared, since the second slot has not been sent
  // to anyone.
  for (int i = 0; i < std::min(it->second.challenges, 2); ++i)
    if (sodium_memcmp(it->second.nonces[i].data(), nonce.data(), kNonceBytes) == 0) asked = true;
  if (!asked) return std::nullopt;
  std::vector<Held> held = std::move(it->second.held);
  for (const Held& h : held) heldBytes_ -= h.datagram.size();
  probes_.erase(it);
  return held;
}

std::optional<std::int64_t> Challenger::NextExpiry() const {
  std::optional<std::int64_t> next;
  for (const auto& [key, p] : probes_) {
    // With a start at 0 and the last challenge at 2'900'000, the resend would be at 3'150'000, so
    // the end at 3'000'000 is what counts.
    const std::int64_t at = std::min(p.resendUs, p.beganUs + kExchangeUs);
    if (!next || at < *next) next = at;
  }
  return next;
}

void Challenger::Expire(std::int64_t nowUs, std::vector<ChallengeDue>& due) {
  // Built anew from the probes that survive the loop; with none left it stays at the maximum.
  nextEnd_ = std::numeric_limits<std::int64_t>::max();
  for (auto it = probes_.begin(); it != probes_.end();) {
    Probe& p = it->second;
    // Tested before the resend, so a probe that has run out spends no token on another challenge.
    if (nowUs - p.beganUs >= kExchangeUs) {
      Drop(p);
      it = probes_.erase(it);
      continue;
    }
    if (nowUs >= p.resendUs) {
      if (MayChallenge(static_cast<std::uint32_t>(it->first >> 1), nowUs)) {
        due.push_back(Challenge(p, it->first, nowUs));
      } else {
        p.state = State::HeldBack;
        p.resendUs = nowUs + kRechallengeUs;
      }
    }
    nextEnd_ = std::min(nextEnd_, p.beganUs + kExchangeUs);
    ++it;
  }
}

void Challenger::EndExpired(std::int64_t nowUs) {
  if (probes_.empty() || nowUs < nextEnd_) return;
  nextEnd_ = std::numeric_limits<std::int64_t>::max();
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (nowUs - it->second.beganUs >= kExchangeUs) {
      Drop(it->second);
      it = probes_.erase(it);
    } else {
      nextEnd_ = std::min(nextEnd_, it->second.beganUs + kExchangeUs);
      ++it;
    }
  }
}

// Clears the datagrams but leaves the probe, which the caller erases.
void Challenger::Drop(Probe& p) {
  for (const Held& h : p.held) heldBytes_ -= h.datagram.size();
  counters_.droppedReplay += p.held.size();
  p.held.clear();
}

void Challenger::End(Side side) {
  for (auto it = probes_.begin(); it != probes_.end();) {
    if ((it->first & 1) == (side == Side::Client ? 1u : 0u)) {
      Drop(it->second);
      it = probes_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pulsefold::auth
