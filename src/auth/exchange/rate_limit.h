// The rate limits of the exchange, against floods of authentic datagrams replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace pulsefold::auth {

// A token bucket: up to `burst` at once, then `perSecond`.
class RateLimit {
 public:
  RateLimit(double perSecond, double burst)
      : perUs_(perSecond / 1e6), burst_(burst), tokens_(burst) {}
  bool Take(std::int64_t nowUs);
  bool Allows(std::int64_t nowUs) const {
    RateLimit copy = *this;
    return copy.Take(nowUs);
  }
  bool Full(std::int64_t nowUs) const;

 private:
  void Refill(std::int64_t nowUs);
  double perUs_, burst_, tokens_;
  std::int64_t lastUs_ = 0;
  bool started_ = false;
};

// One bucket per address, at most `capacity` of them; when a new address comes to a full
// table, buckets that are full again are forgotten first, else the one used longest ago.
class RateTable {
 public:
  RateTable(double perSecond, double burst, std::size_t capacity = 1024)
      : perSecond_(perSecond), burst_(burst), capacity_(capacity ? capacity : 1) {}
  bool Take(std::uint32_t address, std::int64_t nowUs);
  bool Allows(std::uint32_t address, std::int64_t nowUs) const;
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Entry {
    RateLimit limit;
    std::int64_t lastUs;
  };
  double perSecond_, burst_;
  std::size_t capacity_;
  std::unordered_map<std::uint32_t, Entry> buckets_;
};

}  // namespace pulsefold::auth
