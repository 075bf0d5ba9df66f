// The reports of senders whose datagrams a keyed node drops for want of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pulsefold::auth {

// Why a datagram was dropped or what became of it.
enum class CheckStatus {
  Authentic,
  NoTrailer,
  Malformed,
  BadTag,
  Replay,    // authentic, but seen before, or old, and not to be kept
  Held,      // authentic, kept until its sender has answered a challenge
  Exchange,  // a challenge or an answer: handled here, nothing for the node
};

// Says why a sender's datagrams are dropped: once for each reason, and again after the
// sender has been heard authentic in between (each change of its state once), but for each
// sender and reason at most once per kGapUs. Remembers up to `capacity` senders; the rest are
// counted.
class DropReports {
 public:
  static constexpr std::int64_t kGapUs = 10'000'000;
  explicit DropReports(std::size_t capacity = 256) : capacity_(capacity) {}
  // True when a drop of `status` (NoTrailer, BadTag or Malformed) is to be reported now.
  bool ShouldReport(std::uint32_t sender, CheckStatus status, std::int64_t nowUs);
  void HeardAuthentic(std::uint32_t sender) {
    if (!senders_.empty())
      if (auto it = senders_.find(sender); it != senders_.end()) it->second.said = 0;
  }
  std::uint64_t unreported() const { return unreported_; }

 private:
  struct State {
    unsigned said = 0;  // a bit per reason, reported since the sender was last authentic
    std::int64_t lastUs[3] = {};
    unsigned ever = 0;  // a bit per reason, reported at least once
  };
  std::size_t capacity_;
  std::uint64_t unreported_ = 0;
  std::unordered_map<std::uint32_t, State> senders_;
};

// The line the node's output shows for a sender whose datagrams are dropped for `status`
// (NoTrailer, BadTag or Malformed).
std::string ReportText(std::string_view sender, CheckStatus status);

}  // namespace pulsefold::auth
