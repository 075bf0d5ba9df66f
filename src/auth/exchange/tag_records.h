// What a keyed node remembers of tags: those it sealed lately (for its answers, and to know
// its own datagrams when they come back), and those it handed on lately (nothing twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "auth/exchange/exchange.h"

namespace pulsefold::auth {

// The addressee of a broadcast.
inline constexpr std::uint32_t kToAll = 0xFFFFFFFF;

// The last kRecords datagrams this node sealed, in the order they were sealed.
class SentLog {
 public:
  static constexpr std::size_t kRecords = 1024;
  SentLog();
  void Record(const Tag& tag, std::uint32_t to, std::int64_t nowUs);
  // Sealed by this node within the last kVouchUs.
  bool Lately(const Tag& tag, std::int64_t nowUs) const;
  // The tags of what went to `peer` or to all within the last kVouchUs, newest first, at most
  // kMaxVouched.
  std::vector<Tag> VouchedFor(std::uint32_t peer, std::int64_t nowUs) const;

 private:
  struct Record_ {
    std::int64_t atUs;
    std::uint32_t to;
    Tag tag;
  };
  const Record_& Back(std::size_t i) const {  // 1: the newest
    return records_[(next_ + records_.size() - i) % records_.size()];
  }
  std::vector<Record_> records_;
  std::size_t next_ = 0;
};

// The tags of what was handed on within the last kKeepUs, up to kMax of them.
class PassedTags {
 public:
  static constexpr std::int64_t kKeepUs = 5'000'000;  // longer than any vouching
  static constexpr std::size_t kMax = 8192;
  void Remember(const Tag& tag, std::int64_t nowUs);
  bool Knows(const Tag& tag) const { return tags_.count(tag) != 0; }
  // False while the record may lack tags younger than kKeepUs (it was full): until then
  // nothing may be handed on on an answer's word.
  bool Whole(std::int64_t nowUs) const { return nowUs >= incompleteUntil_; }

 private:
  struct TagHash {
    std::size_t operator()(const Tag& t) const;
  };
  std::unordered_set<Tag, TagHash> tags_;
  std::deque<std::pair<std::int64_t, Tag>> order_;
  std::int64_t incompleteUntil_ = 0;
};

}  // namespace pulsefold::auth
