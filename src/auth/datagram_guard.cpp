/*
 * Applies the policy around the sealer: it numbers outgoing datagrams, and for incoming ones turns
 * the sealer's verdict, the replay table and the optional age bound into one status. The tag is
 * verified before the replay table is touched, so a forged datagram cannot move a sender's window.
 */
#include "auth/datagram_guard.h"

#include "ring/ipv4.h"

namespace pulsefold::auth {

bool ReportOnce::First(std::uint32_t sender) {
  if (seen_.count(sender)) return false;
  // A sender that finds no room is counted again on each call, so unreported_ counts calls, not
  // distinct senders.
  if (seen_.size() >= capacity_) {
    ++unreported_;
    return false;
  }
  seen_.insert(sender);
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

DatagramGuard::DatagramGuard(const Key& key, std::uint32_t ownIp, SequenceSource sequence,
                             std::size_t senders)
    : sealer_(key), ownIp_(ownIp), sequence_(std::move(sequence)), replay_(senders) {}

bool DatagramGuard::Seal(std::string_view payload, std::string& out) {
  // Refused before Next is called, so an oversized payload uses up no sequence number.
  if (payload.size() > kMaxKeyedPayload) return false;
  return sealer_.Seal(payload, ownIp_, sequence_.Next(), out);
}

Checked DatagramGuard::Check(std::string_view datagram, std::string_view senderIp) {
  Checked result;
  const auto sender = ParseIPv4(senderIp);
  if (!sender) {
    ++counters_.droppedMalformed;
    return result;
  }
  const Opened opened = sealer_.Open(datagram, *sender);
  switch (opened.status) {
    case OpenStatus::Authentic:
      result.sequence = opened.sequence;
      // The age test comes first, so a stale first datagram creates no window. With a bound of
      // 5,000,000 and a clock of 1,000,000,000, number 994,999,999 is refused and 995,000,000 goes
      // on to Accept. A zero bound also keeps clock_, empty until a bound is set, from being
      // called.
      if ((firstContactMaxAge_ && !replay_.Knows(*sender) &&
           opened.sequence + firstContactMaxAge_ < clock_()) ||
          !replay_.Accept(*sender, opened.sequence)) {
        result.status = CheckStatus::Replay;
        ++counters_.droppedReplay;
        return result;
      }
      result.status = CheckStatus::Authentic;
      result.payload = opened.payload;
      ++counters_.authentic;
      return result;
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
  // First runs even without a reporter, so a sender met before one is set is not reported later.
  if (reported_.First(*sender) && reporter_) reporter_(std::string(senderIp), result.status);
  return result;
}

}  // namespace pulsefold::auth
