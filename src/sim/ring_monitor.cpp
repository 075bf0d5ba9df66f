/*
 * Turns the callbacks of a virtual LAN into printed lines and running figures, and writes those
 * figures as a summary. The constructor registers the monitor as an observer, and from then on the
 * LAN's calls drive it. OnHostEvent opens a failure record at a kill and marks the restart in it;
 * OnRingEvent fills the same record with the first time each node reported the loss or the return.
 * OnHolding measures token rounds and the time with several tokens alive. Summary just reads this
 * state, so it can be called in the middle of a run.
 */
#include "sim/ring_monitor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <numeric>

#include "ring/datagram.h"
#include "ring/ring_list.h"
#include "ring/status_display.h"

namespace pulsefold::sim {

namespace {

// Text beyond 255 characters is cut, so log lines and notices are appended with + instead. The
// arguments go through C varargs: pass a char pointer, not a std::string.
std::string Printf(const char* format, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

struct Spread {
  std::int64_t min = 0, median = 0, max = 0;
  double mean = 0;
  std::size_t count = 0;
};

// Takes a copy because it sorts, which leaves the caller's list in order of time. For an even
// count the median is the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives
// count 0, which callers test before they print the other fields.
Spread SpreadOf(std::vector<std::int64_t> v) {
  Spread s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v[v.size() / 2];
  s.mean = static_cast<double>(std::accumulate(v.begin(), v.end(), std::int64_t{0})) /
           static_cast<double>(v.size());
  return s;
}

}  // namespace

// Below two minutes it prints plain seconds. 125,000,000 us gives whole = 125, so 2 min and 125 -
// 120 = 5, printed as "2 min 05.0 s"; 3,723,000,000 us gives "1 h 02 min 03 s".
std::string FormatDuration(std::int64_t us) {
  if (us < 0) return "-" + FormatDuration(-us);
  const double s = static_cast<double>(us) / 1e6;
  if (s < 120) return Printf("%.3f s", s);
  const std::int64_t whole = us / 1'000'000;
  if (whole < 3600)
    return Printf("%d min %04.1f s", static_cast<int>(whole / 60), s - 60.0 * (whole / 60));
  return Printf("%d h %02d min %02d s", static_cast<int>(whole / 3600),
                static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60));
}

// The LAN gets a pointer to this object and the monitor does not take it back, so it has to live
// as long as the LAN reports to its observers.
RingMonitor::RingMonitor(VirtualLan& lan) : lan_(lan) { lan.AddObserver(this); }

std::string RingMonitor::Stamp(int host) const {
  const double t = static_cast<double>(lan_.scheduler().NowMicros()) / 1e6;
  // Host 0 stands for no host; the dashes keep the columns aligned with the lines of real hosts.
  if (host == 0) return Printf("%11.3f s  ---------  ", t);
  return Printf("%11.3f s  host %-4d  ", t, host);
}

void RingMonitor::Note(const std::string& what) {
  if (print) print(Stamp(0) + what);
}

// Callers read 0 as an address that belongs to no host, and then skip the event.
int RingMonitor::HostAt(const std::string& address) const {
  return lan_.HostOf(std::string(TrimControl(address)));
}

// Searches from the back, so it finds the host's latest kill. That record may already have a
// restart time; callers test restartedUs themselves. The pointer is good until the next kill,
// which may move the vector's contents.
RingMonitor::Failure* RingMonitor::OpenFailure(int host) {
  for (auto it = failures_.rbegin(); it != failures_.rend(); ++it)
    if (it->host == host) return &*it;
  return nullptr;
}

void RingMonitor::OnLog(int host, const std::string& line) {
  if (print) print(Stamp(host) + "log     " + line);
}

void RingMonitor::OnRingEvent(int host, const RingEvent& e) {
  const std::int64_t now = lan_.scheduler().NowMicros();
  switch (e.kind) {
    case RingEventKind::Reanimate:
      ++restarts_;
      break;
    case RingEventKind::Offline:
      if (const int broken = HostAt(e.address)) {
        Failure* f = OpenFailure(broken);
        // Once the program is back, a late report no longer counts as noticing the kill.
        if (f && !f->restartedUs) {
          auto& at = f->brokenUs[static_cast<std::size_t>(host - 1)];
          // Keeps the first report; later ones from the same node would make the delay look
          // longer.
          if (!at) at = now;
        }
        // Independent of any failure record: a report about a member that is ready at this moment
        // is a false one.
        if (lan_.Ready(broken)) ++falseBroken_;
      }
      break;
    case RingEventKind::Online:
      if (const int back = HostAt(e.address)) {
        Failure* f = OpenFailure(back);
        // A node may log the host online before the restart is recorded; only times after it can
        // be measured from it.
        if (f && f->restartedUs) {
          auto& at = f->connectedUs[static_cast<std::size_t>(host - 1)];
          if (!at) at = now;
        }
      }
      break;
    case RingEventKind::Bypassed:
      ++bypasses_;
      if (const int target = HostAt(e.address); target && lan_.Ready(target)) ++falseBypasses_;
      break;
    default:
      break;
  }
}

void RingMonitor::OnNotice(int host, Color color, const std::string& text) {
  if (print) print(Stamp(host) + "notice  " + Printf("%-7s ", ColorName(color)) + text);
}

void RingMonitor::OnHostEvent(int host, HostEvent event, const std::string& detail) {
  const std::int64_t now = lan_.scheduler().NowMicros();
  const auto n = static_cast<std::size_t>(lan_.HostCount());
  switch (event) {
    case HostEvent::Started:
      if (Failure* f = OpenFailure(host); f && !f->restartedUs) f->restartedUs = now;
      break;
    case HostEvent::Ready:
      break;
    case HostEvent::StartupFailed:
      if (print) print(Stamp(host) + "start-up failed: " + detail);
      break;
    case HostEvent::Killed:
      // A round ends where it began; the program that began it is gone.
      if (static_cast<std::size_t>(host) <= lastTake_.size())
        lastTake_[static_cast<std::size_t>(host - 1)].reset();
      {
        // The lists are sized by the host count at the kill and are indexed by host - 1
        // afterwards.
        Failure f{host,
                  now,
                  std::nullopt,
                  std::vector<std::optional<std::int64_t>>(n),
                  std::vector<std::optional<std::int64_t>>(n),
                  std::vector<bool>(n)};
        for (int k = 1; k <= lan_.HostCount(); ++k) {
          const RingNode* node = lan_.Node(k);
          if (!node) continue;
          // The display is searched by the name this node's own alias list gives the address, so
          // the lookup is made per node.
          const std::string name = AliasOf(node->state().AliasList, lan_.Address(host));
          f.listedAlready[static_cast<std::size_t>(k - 1)] =
              FindOffline(node->display(), name) >= 0;
        }
        failures_.push_back(std::move(f));
        break;
      }
  }
}

void RingMonitor::OnHolding(int host, bool holding) {
  const std::int64_t now = lan_.scheduler().NowMicros();
  // Grows on demand, since hosts may be added after the monitor is made.
  if (lastTake_.size() < static_cast<std::size_t>(lan_.HostCount()))
    lastTake_.resize(static_cast<std::size_t>(lan_.HostCount()));
  if (holding) {
    ++takes_;
    auto& last = lastTake_[static_cast<std::size_t>(host - 1)];
    // A round is the time between two takes by the same host: takes at 1,000 and 5,000 us give
    // 4,000. The first take has nothing to measure from.
    if (last) rounds_.push_back(now - *last);
    last = now;
  }
  const int alive = lan_.TokensAlive();
  // Checked on takes and releases alike. -1 means no span is open: two tokens from 10,000 us and
  // one again at 13,000 us add 3,000 to multiUs_.
  if (alive > 1 && multiSinceUs_ < 0) multiSinceUs_ = now;
  if (alive <= 1 && multiSinceUs_ >= 0) {
    multiUs_ += now - multiSinceUs_;
    multiSinceUs_ = -1;
  }
}

std::int64_t RingMonitor::multiTokenUs() const {
  // Adds the span still open without closing it, so asking does not disturb the count.
  return multiUs_ + (multiSinceUs_ >= 0 ? lan_.scheduler().NowMicros() - multiSinceUs_ : 0);
}

void RingMonitor::Summary(std::ostream& out) const {
  const int n = lan_.HostCount();
  const std::int64_t elapsed = lan_.scheduler().NowMicros();
  const double hours = static_cast<double>(elapsed) / 3.6e9;
  const std::uint64_t handOvers = lan_.HandOvers();

  out << "Summary after " << FormatDuration(elapsed) << " of virtual time\n";
  const Spread rounds = SpreadOf(rounds_);
  out << "  hand-overs             " << handOvers << " (token taken " << takes_ << " times)\n";
  out << "  token round time       ";
  if (rounds.count)
    out << "mean " << FormatDuration(static_cast<std::int64_t>(rounds.mean)) << ", median "
        << FormatDuration(rounds.median) << ", min " << FormatDuration(rounds.min) << ", max "
        << FormatDuration(rounds.max) << " (" << rounds.count << " rounds)\n";
  else
    out << "no round completed\n";
  out << "  tokens alive at once   at most " << lan_.MostTokensAlive();
  if (const std::int64_t multi = multiTokenUs(); multi >= 1000)
    out << "; more than one for " << FormatDuration(multi) << " in all";
  else if (multi > 0)
    out << "; more than one for moments only (under a millisecond in all)";
  out << "\n";
  out << "  heartbeat restarts     " << restarts_ << " (\"Reanimate Heartbeat !\")\n";
  out << "  bypass notices         " << bypasses_ << "; " << falseBypasses_
      << " of them about a member that was running\n";
  out << "  false-alarm rate       ";
  // Guards the division: 3 false bypasses in 1,200 hand-overs print 0.250 %.
  if (handOvers)
    out << Printf("%.3f %% of hand-overs bypassed a running member",
                  100.0 * static_cast<double>(falseBypasses_) / static_cast<double>(handOvers));
  else
    out << "no hand-over yet";
  if (hours > 0) out << Printf(" (%.1f an hour)", static_cast<double>(falseBypasses_) / hours);
  out << "\n";
  out << "  \"Broken\" lines         " << falseBroken_
      << " logged about a member that was running\n";

  if (failures_.empty()) return;
  out << "Failures\n";
  for (const Failure& f : failures_) {
    out << "  host " << f.host << " (" << lan_.Address(f.host) << ") killed at "
        << FormatDuration(f.killedUs);
    if (f.restartedUs) out << ", restarted at " << FormatDuration(*f.restartedUs);
    out << "\n";
    // Run once for the loss, measured from the kill, and once for the return, measured from the
    // restart. The failed host itself is left out of both.
    const auto report = [&](const char* what, const std::vector<std::optional<std::int64_t>>& at,
                            std::int64_t since) {
      std::vector<std::int64_t> delays;
      std::vector<int> missing;
      for (int k = 1; k <= n; ++k) {
        if (k == f.host) continue;
        const auto& t = at[static_cast<std::size_t>(k - 1)];
        if (t)
          delays.push_back(*t - since);
        else
          missing.push_back(k);
      }
      out << "    " << what << ": ";
      // One short line when all the others reported with the same delay. With a single host both
      // lists are empty, so this is false and the line stays blank after its label.
      const bool same = missing.empty() && !delays.empty() &&
                        std::all_of(delays.begin(), delays.end(),
                                    [&](std::int64_t d) { return d == delays.front(); });
      if (same) {
        out << "every other node after " << FormatDuration(delays.front()) << "\n";
        return;
      }
      // Up to 12 hosts are listed one by one; larger rings get the spread and the number of nodes
      // that never reported.
      if (n <= 12) {
        bool first = true;
        for (int k = 1; k <= n; ++k) {
          if (k == f.host) continue;
          const auto& t = at[static_cast<std::size_t>(k - 1)];
          // Comparing the addresses tells which of the two reports is running. A node that already
          // listed the host offline explains a missing "Broken" line, but says nothing about
          // "Connected".
          const bool already =
              &at == &f.brokenUs && f.listedAlready[static_cast<std::size_t>(k - 1)];
          out << (first ? "" : ", ") << "host " << k << " "
              << (t ? "+" + FormatDuration(*t - since)
                    : std::string(already ? "listed it offline already" : "never"));
          first = false;
        }
        out << "\n";
        return;
      }
      const Spread s = SpreadOf(delays);
      if (s.count)
        out << s.count << " nodes, after min " << FormatDuration(s.min) << ", median "
            << FormatDuration(s.median) << ", max " << FormatDuration(s.max);
      else
        out << "no node";
      if (!missing.empty()) {
        const auto already = std::count_if(missing.begin(), missing.end(), [&](int k) {
          return &at == &f.brokenUs && f.listedAlready[static_cast<std::size_t>(k - 1)];
        });
        out << "; " << missing.size() << " never";
        if (already) out << " (" << already << " of them listed it offline already)";
      }
      out << "\n";
    };
    report("logged \"Broken\"", f.brokenUs, f.killedUs);
    if (f.restartedUs) report("logged \"Connected\"", f.connectedUs, *f.restartedUs);
  }
}

}  // namespace pulsefold::sim
