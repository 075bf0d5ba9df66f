/*
 * Turns challenges and answers into payload bytes and back. The parsers check kind and size before
 * they read, because Get and TagOf test no bounds themselves.
 */
#include "auth/exchange/exchange.h"

#include <algorithm>
#include <cstring>

namespace pulsefold::auth {

namespace {

// Highest byte first: 258 in 4 bytes is appended as 0, 0, 1, 2.
void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t Get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Without the cast, a byte of 0x80 or more would be negative where char is signed and would set
  // the upper bits of `v`.
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}

void Append(std::string& out, const unsigned char* bytes, std::size_t n) {
  out.append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

std::string ChallengePayload(const Challenge& c) {
  std::string out(1, kChallengeKind);
  Append(out, c.nonce.data(), c.nonce.size());
  Put(out, c.mark, 8);
  Put(out, c.addressee, 4);
  return out;
}

std::optional<Challenge> ParseChallenge(std::string_view payload) {
  // The size is tested first, so payload[0] is not read from an empty payload.
  if (payload.size() != kChallengeBytes || payload[0] != kChallengeKind) return std::nullopt;
  Challenge c;
  std::memcpy(c.nonce.data(), payload.data() + 1, kNonceBytes);
  c.mark = Get(payload, 1 + kNonceBytes, 8);
  c.addressee = static_cast<std::uint32_t>(Get(payload, 1 + kNonceBytes + 8, 4));
  return c;
}

std::string AnswerPayload(const Nonce& nonce, const std::vector<Tag>& vouched) {
  std::string out(1, kAnswerKind);
  Append(out, nonce.data(), nonce.size());
  // Tags past kMaxVouched are cut from the end, so the order given matters; SentLog::VouchedFor
  // puts the newest first.
  const std::size_t n = std::min(vouched.size(), kMaxVouched);
  for (std::size_t i = 0; i < n; ++i) Append(out, vouched[i].data(), vouched[i].size());
  return out;
}

std::optional<Answer> ParseAnswer(std::string_view payload) {
  if (payload.size() < kAnswerHeadBytes || payload[0] != kAnswerKind) return std::nullopt;
  const std::size_t tail = payload.size() - kAnswerHeadBytes;
  // With tags of 16 bytes, a tail of 32 holds two and one of 40 is refused; an empty tail is a
  // valid answer that vouches for nothing.
  if (tail % kTagBytes != 0 || tail / kTagBytes > kMaxVouched) return std::nullopt;
  Answer a;
  std::memcpy(a.nonce.data(), payload.data() + 1, kNonceBytes);
  for (std::size_t at = kAnswerHeadBytes; at < payload.size(); at += kTagBytes)
    a.vouched.push_back(TagOf(payload.substr(at)));
  return a;
}

Tag TagOf(std::string_view bytes) {
  Tag t{};
  std::memcpy(t.data(), bytes.data(), t.size());
  return t;
}

}  // namespace pulsefold::auth
