// The trailer that a keyed node puts after every payload it sends, and its check.
//
//   offset from the trailer's start   bytes   content
//   0                                 3       marker A5 50 46 (0xA5, "P", "F")
//   3                                 1       version: 1 for the ring's datagrams, 2 for the
//                                             exchange that proves a sender live (exchange.h)
//   4                                 8       the sender's sequence number, big-endian
//   12                                16      tag: the first 16 bytes of HMAC-SHA-512-256
//                                             (crypto_auth) under the ring key over
//                                             marker, version, sequence (12 bytes), the
//                                             sender's IPv4 address (4 bytes, big-endian)
//                                             and the payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/key.h"
#include "ring/datagram.h"

namespace pulsefold::auth {

inline constexpr unsigned char kMarker[3] = {0xA5, 'P', 'F'};
inline constexpr unsigned char kTrailerVersion = 1;
inline constexpr unsigned char kExchangeVersion = 2;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kTrailerBytes = sizeof kMarker + 1 + 8 + kTagBytes;  // 28
// The longest payload a keyed node can send: its datagram must still fit the receive buffer.
inline constexpr std::size_t kMaxKeyedPayload = kMaxDatagram - kTrailerBytes;

enum class OpenStatus {
  Authentic,
  NoTrailer,  // too short for a trailer, or no marker where it begins
  Malformed,  // a marker, but a version this node does not know, or longer than a datagram
  BadTag,     // made with another key, or changed on the way
};

struct Opened {
  OpenStatus status = OpenStatus::NoTrailer;
  std::string_view payload;  // into the datagram; only when Authentic
  std::uint64_t sequence = 0;
  unsigned char version = 0;  // kTrailerVersion or kExchangeVersion; only when Authentic
  std::string_view tag;       // the kTagBytes of the trailer's tag; only when Authentic
};

// Seals and opens with one key. The keyed hash state is computed once here, so each datagram
// costs only the hash of its own bytes.
class Sealer {
 public:
  explicit Sealer(const Key& key);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // `payload` and its trailer into `out` (its storage reused); false, and `out` unchanged,
  // when the payload is longer than kMaxKeyedPayload.
  bool Seal(std::string_view payload, std::uint32_t ownIp, std::uint64_t sequence, std::string& out,
            unsigned char version = kTrailerVersion) const;
  // Checks the trailer of a datagram from `senderIp`. Replays are not its concern.
  Opened Open(std::string_view datagram, std::uint32_t senderIp) const;

 private:
  void Tag(const unsigned char* head, std::uint32_t ip, std::string_view payload,
           unsigned char* tag) const;
  struct State;
  State* keyed_;  // locked memory: it is as secret as the key
};

}  // namespace pulsefold::auth
