// The answering side of the exchange: which challenges this node answers. An answer is of use
// only to the holder of the challenge's nonce, so any challenge for this node may be answered;
// but one the challenger's window does not vouch for (a replay, or a challenger that has just
// started) only once per nonce and only so often.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "auth/exchange/exchange.h"
#include "auth/exchange/rate_limit.h"

namespace pulsefold::auth {

class Answerer {
 public:
  static constexpr std::size_t kMaxAnswered = 256;
  // True when the challenge with `nonce` from `challenger` is to be answered now, and then
  // counted against the limits. `fresh`: its number passed the challenger's window.
  bool MayAnswer(const Nonce& nonce, std::uint32_t challenger, bool fresh, std::int64_t nowUs);

 private:
  RateTable perChallenger_{2, 4};
  RateLimit all_{512, 1024};
  std::deque<Nonce> answered_;  // the last ones answered that were not fresh
};

}  // namespace pulsefold::auth
