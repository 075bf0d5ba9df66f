/*
 * Appends a keyed tag to outgoing payloads and checks it on incoming ones. The constructor works
 * the key into a hash state once; Tag copies that state for each datagram, so Seal and Open leave
 * it untouched. Both feed the same parts in the same order, and Open hands out payload and
 * sequence only after the tag has matched.
 */
#include "auth/trailer.h"

#include <sodium.h>

#include <cstring>
#include <functional>
#include <new>

namespace pulsefold::auth {

namespace {
constexpr std::size_t kHeadBytes = sizeof kMarker + 1 + 8;  // marker, version, sequence

// Fills from the last byte backwards: 0x0A000001 in 4 bytes gives 0A 00 00 01.
void PutBigEndian(std::uint64_t v, unsigned char* out, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

std::uint64_t GetBigEndian64(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

struct Sealer::State {
  crypto_auth_hmacsha512256_state hmac;
};

Sealer::Sealer(const Key& key) {
  // Must come first, as sodium_malloc needs the library started.
  InitSodium();
  keyed_ = static_cast<State*>(sodium_malloc(sizeof(State)));
  if (!keyed_) throw std::bad_alloc();
  crypto_auth_hmacsha512256_init(&keyed_->hmac, key.data(), kKeyBytes);
}

// sodium_free wipes the memory before releasing it.
Sealer::~Sealer() { sodium_free(keyed_); }

void Sealer::Tag(const unsigned char* head, std::uint32_t ip, std::string_view payload,
                 unsigned char* tag) const {
  // A copy, because update and final change the state they are given.
  crypto_auth_hmacsha512256_state st = keyed_->hmac;
  unsigned char address[4];
  // The address is hashed but not carried in the trailer, so a datagram sent on from another
  // address fails the check.
  PutBigEndian(ip, address, 4);
  crypto_auth_hmacsha512256_update(&st, head, kHeadBytes);
  crypto_auth_hmacsha512256_update(&st, address, sizeof address);
  crypto_auth_hmacsha512256_update(&st, reinterpret_cast<const unsigned char*>(payload.data()),
                                   payload.size());
  unsigned char full[crypto_auth_hmacsha512256_BYTES];
  crypto_auth_hmacsha512256_final(&st, full);
  std::memcpy(tag, full, kTagBytes);
  // The used state derives from the key and would otherwise stay on the stack.
  sodium_memzero(&st, sizeof st);
}

bool Sealer::Seal(std::string_view payload, std::uint32_t ownIp, std::uint64_t sequence,
                  std::string& out, unsigned char version) const {
  if (payload.size() > kMaxKeyedPayload) return false;
  unsigned char trailer[kTrailerBytes];
  std::memcpy(trailer, kMarker, sizeof kMarker);
  trailer[sizeof kMarker] = version;
  PutBigEndian(sequence, trailer + sizeof kMarker + 1, 8);
  // Needs the finished head, which the tag covers.
  Tag(trailer, ownIp, payload, trailer + kHeadBytes);
  // std::less orders pointers into unrelated objects too, which the built-in comparison does not
  // promise.
  const std::less<const char*> before;
  if (!payload.empty() && !before(payload.data(), out.data()) &&
      before(payload.data(), out.data() + out.size())) {
    if (payload.data() == out.data() && payload.size() == out.size()) {  // in place
      out.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
      return true;
    }
    // The payload is a part of `out`, which the resize below could move or the copying overwrite.
    // The copy lies outside `out`, so this calls itself only once.
    const std::string copy(payload);
    return Seal(copy, ownIp, sequence, out, version);
  }
  out.resize(payload.size() + sizeof trailer);
  std::memcpy(out.data(), payload.data(), payload.size());
  std::memcpy(out.data() + payload.size(), trailer, sizeof trailer);
  return true;
}

Opened Sealer::Open(std::string_view datagram, std::uint32_t senderIp) const {
  Opened result;
  // Also keeps the subtraction below from wrapping.
  if (datagram.size() < kTrailerBytes) return result;
  // In a datagram of 128 bytes the trailer begins at 100 and its tag at 112.
  const std::size_t at = datagram.size() - kTrailerBytes;
  const auto* trailer = reinterpret_cast<const unsigned char*>(datagram.data()) + at;
  if (std::memcmp(trailer, kMarker, sizeof kMarker) != 0) return result;
  result.status = OpenStatus::Malformed;
  const unsigned char version = trailer[sizeof kMarker];
  if (datagram.size() > kMaxDatagram || (version != kTrailerVersion && version != kExchangeVersion))
    return result;
  const std::string_view payload = datagram.substr(0, at);
  unsigned char tag[kTagBytes];
  Tag(trailer, senderIp, payload, tag);
  // Takes the same time wherever the tags differ, so timing does not tell how much of a guess was
  // right. It compares exactly 16 bytes, which ties it to kTagBytes.
  if (crypto_verify_16(tag, trailer + kHeadBytes) != 0) {
    result.status = OpenStatus::BadTag;
    return result;
  }
  result.status = OpenStatus::Authentic;
  result.payload = payload;
  result.sequence = GetBigEndian64(trailer + sizeof kMarker + 1);
  result.version = version;
  result.tag = datagram.substr(at + kHeadBytes, kTagBytes);
  return result;
}

}  // namespace pulsefold::auth
