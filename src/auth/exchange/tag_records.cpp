/*
 * Remembers tags by time: SentLog in a ring read back from the newest, PassedTags in a set for
 * lookup and a queue for the order of removal. Both stop at the first entry on the wrong side of
 * the time limit, so they need times that do not run back.
 */
#include "auth/exchange/tag_records.h"

#include <cstring>
#include <limits>

namespace pulsefold::auth {

namespace {
// Older than any time in use, so an unused record ends a search as an expired one does.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;
}  // namespace

SentLog::SentLog() : records_(kRecords, Record_{kNever, 0, {}}) {}

void SentLog::Record(const Tag& tag, std::uint32_t to, std::int64_t nowUs) {
  records_[next_] = Record_{nowUs, to, tag};
  next_ = (next_ + 1) % records_.size();
}

bool SentLog::Lately(const Tag& tag, std::int64_t nowUs) const {
  for (std::size_t i = 1; i <= records_.size(); ++i) {
    const Record_& r = Back(i);
    if (r.atUs < nowUs - kVouchUs) return false;
    if (r.tag == tag) return true;
  }
  return false;
}

std::vector<Tag> SentLog::VouchedFor(std::uint32_t peer, std::int64_t nowUs) const {
  std::vector<Tag> vouched;
  for (std::size_t i = 1; i <= records_.size() && vouched.size() < kMaxVouched; ++i) {
    const Record_& r = Back(i);
    if (r.atUs < nowUs - kVouchUs) break;
    if (r.to == peer || r.to == kToAll) vouched.push_back(r.tag);
  }
  return vouched;
}

std::size_t PassedTags::TagHash::operator()(const Tag& t) const {
  std::size_t h;
  std::memcpy(&h, t.data(), sizeof h);  // a keyed hash already
  return h;
}

void PassedTags::Remember(const Tag& tag, std::int64_t nowUs) {
  while (!order_.empty() && order_.front().first < nowUs - kKeepUs) {
    tags_.erase(order_.front().second);
    order_.pop_front();
  }
  // If the tag pushed out was remembered at 10 s, Whole is false until 15 s.
  if (order_.size() >= kMax) {
    // A tag still young goes: until it would have gone anyway, nothing is released.
    incompleteUntil_ = order_.front().first + kKeepUs;
    tags_.erase(order_.front().second);
    order_.pop_front();
  }
  // A tag known already keeps its first time, so set and queue hold the same tags.
  if (tags_.insert(tag).second) order_.emplace_back(nowUs, tag);
}

}  // namespace pulsefold::auth
