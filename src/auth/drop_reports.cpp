/*
 * Decides when a dropped sender deserves a line of output, and words that line. Each sender has a
 * State indexed by reason; HeardAuthentic clears `said` but not `ever`, so the time gap outlasts a
 * recovery.
 */
#include "auth/drop_reports.h"

namespace pulsefold::auth {

namespace {

int ReasonIndex(CheckStatus s) {
  switch (s) {
    case CheckStatus::NoTrailer:
      return 0;
    case CheckStatus::BadTag:
      return 1;
    // Malformed lands here; an index must stay below 3, the size of lastUs.
    default:
      return 2;
  }
}

}  // namespace

bool DropReports::ShouldReport(std::uint32_t sender, CheckStatus status, std::int64_t nowUs) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= capacity_) {
      ++unreported_;
      return false;
    }
    it = senders_.emplace(sender, State{}).first;
  }
  State& s = it->second;
  const int reason = ReasonIndex(status);
  const unsigned bit = 1u << reason;
  if (s.said & bit) return false;
  // Reported at 2 s, heard authentic, dropped again at 9 s: only 7 s have passed, so it stays
  // silent and `said` stays clear. A drop at 12 s is then reported.
  if ((s.ever & bit) && nowUs - s.lastUs[reason] < kGapUs) return false;
  s.said |= bit;
  s.ever |= bit;
  s.lastUs[reason] = nowUs;
  return true;
}

std::string ReportText(std::string_view sender, CheckStatus status) {
  std::string line = "Ignoring " + std::string(sender) + ": ";
  switch (status) {
    case CheckStatus::NoTrailer:
      line += "its datagrams carry no authentication (a node without the ring key?)";
      break;
    case CheckStatus::BadTag:
      line += "its datagrams are authenticated with another key";
      break;
    case CheckStatus::Malformed:
      line += "its datagrams carry an authentication trailer this version does not read";
      break;
    default:
      line += "its datagrams are not authentic";
      break;
  }
  return line;
}

}  // namespace pulsefold::auth
