/*
 * Keeps token buckets that fill with time, alone or one per address. Take refills and charges,
 * while Allows and Full only look and change nothing.
 */
#include "auth/exchange/rate_limit.h"

#include <algorithm>
#include <iterator>

namespace pulsefold::auth {

void RateLimit::Refill(std::int64_t nowUs) {
  // The first call only starts the clock, as the bucket begins full. A time that runs back adds
  // nothing and leaves lastUs_ alone, so no span is credited twice.
  if (started_ && nowUs > lastUs_)
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowUs - lastUs_) * perUs_);
  if (!started_ || nowUs > lastUs_) lastUs_ = nowUs;
  started_ = true;
}

bool RateLimit::Take(std::int64_t nowUs) {
  Refill(nowUs);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool RateLimit::Full(std::int64_t nowUs) const {
  if (!started_) return true;
  const double elapsed = nowUs > lastUs_ ? static_cast<double>(nowUs - lastUs_) : 0;
  return tokens_ + elapsed * perUs_ >= burst_;
}

bool RateTable::Allows(std::uint32_t address, std::int64_t nowUs) const {
  const auto it = buckets_.find(address);
  // Take would give this address a new bucket holding `burst_` tokens.
  if (it == buckets_.end()) return burst_ >= 1;
  return it->second.limit.Allows(nowUs);
}

bool RateTable::Take(std::uint32_t address, std::int64_t nowUs) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= capacity_) {
      // A full bucket acts just like a new one, so forgetting it changes no later decision.
      for (auto i = buckets_.begin(); i != buckets_.end();)
        i = i->second.limit.Full(nowUs) ? buckets_.erase(i) : std::next(i);
      if (buckets_.size() >= capacity_) {
        auto oldest = buckets_.begin();
        for (auto i = buckets_.begin(); i != buckets_.end(); ++i)
          if (i->second.lastUs < oldest->second.lastUs) oldest = i;
        buckets_.erase(oldest);
      }
    }
    it = buckets_.emplace(address, Entry{RateLimit(perSecond_, burst_), nowUs}).first;
  }
  // Refused takes count as use too.
  it->second.lastUs = nowUs;
  return it->second.limit.Take(nowUs);
}

}  // namespace pulsefold::auth
