// The exchange by which a keyed node makes a sender prove that it is live now, before anything
// that sender sent counts: when an authentic datagram comes from a sender this node holds no
// window for (it has just started), or with a number its window refuses (the sender restarted
// with its clock behind), the node keeps the datagram and sends the sender a challenge. The
// sender answers it; the answer vouches for what the sender has really sent in the last few
// seconds, and the datagrams kept that it names are handed on.
//
// Both go with a trailer of version kExchangeVersion, so that they can never be taken for a
// ring datagram. Payloads (integers big-endian):
//
//   challenge  'C', nonce (16 random bytes), mark (8: the highest number the challenger has
//              taken from the addressee, 0 for none), addressee (4: its IPv4 address)
//   answer     'R', the challenge's nonce (16), then up to kMaxVouched tags (16 each) of the
//              datagrams the answerer sent in the last kVouchUs to the challenger or to all
//
// The answerer first moves its own numbers above the mark, so that its next datagrams pass
// the challenger's window again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/trailer.h"

namespace pulsefold::auth {

inline constexpr std::size_t kNonceBytes = 16;
using Nonce = std::array<unsigned char, kNonceBytes>;
using Tag = std::array<unsigned char, kTagBytes>;

inline constexpr char kChallengeKind = 'C';
inline constexpr char kAnswerKind = 'R';
inline constexpr std::size_t kChallengeBytes = 1 + kNonceBytes + 8 + 4;
inline constexpr std::size_t kAnswerHeadBytes = 1 + kNonceBytes;
inline constexpr std::size_t kMaxVouched = 16;

// How long the answerer vouches for what it sent, by its monotonic clock.
inline constexpr std::int64_t kVouchUs = 3'000'000;

struct Challenge {
  Nonce nonce{};
  std::uint64_t mark = 0;
  std::uint32_t addressee = 0;
};

struct Answer {
  Nonce nonce{};
  std::vector<Tag> vouched;
};

std::string ChallengePayload(const Challenge& c);
std::optional<Challenge> ParseChallenge(std::string_view payload);
std::string AnswerPayload(const Nonce& nonce, const std::vector<Tag>& vouched);
// Also refuses more than kMaxVouched tags and a tail that is no whole tag.
std::optional<Answer> ParseAnswer(std::string_view payload);

Tag TagOf(std::string_view bytes);  // the first kTagBytes of `bytes`, which holds as many

}  // namespace pulsefold::auth
