/*
 * Each limit is asked before one is charged, so a challenge refused by the shared limit costs its
 * challenger no token.
 */
#include "auth/exchange/answerer.h"

#include <algorithm>

namespace pulsefold::auth {

bool Answerer::MayAnswer(const Nonce& nonce, std::uint32_t challenger, bool fresh,
                         std::int64_t nowUs) {
  // Making room first leaves at most 255 nonces to search, and the push below ends at 256.
  if (!fresh) {
    while (answered_.size() >= kMaxAnswered) answered_.pop_front();
    if (std::find(answered_.begin(), answered_.end(), nonce) != answered_.end()) return false;
    if (!perChallenger_.Allows(challenger, nowUs)) return false;
  }
  if (!all_.Allows(nowUs)) return false;
  if (!fresh) {
    perChallenger_.Take(challenger, nowUs);
    answered_.push_back(nonce);
  }
  all_.Take(nowUs);
  return true;
}

}  // namespace pulsefold::auth
