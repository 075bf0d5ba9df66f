// A ring on the virtual LAN, with the ring's invariants checked after every event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ring/ring_list.h"
#include "ring/status_display.h"
#include "sim/invariants.h"
#include "sim/virtual_lan.h"

namespace pulsefold::test {

struct RingFixture {
  explicit RingFixture(int n, sim::RingSettings s = Settings(), sim::SegmentOptions o = {})
      : settings(s),
        lan(sched, o),
        checker(lan, [](const std::string& what) { ADD_FAILURE() << what; }) {
    lan.AddRing(n, settings);
    for (int k = 1; k <= n; ++k) {
      if (k > 1) ringList += ',';
      ringList += lan.Address(k);
    }
    for (int k = 1; k <= n; ++k) checker.ringOf[k] = ringList;
  }
  // Quick timings: the watchdog period is 1000 ms.
  static sim::RingSettings Settings() {
    sim::RingSettings s;
    s.heartbeatInterval = 300;
    s.receiveTimeout = 200;
    s.retryCount = 2;
    return s;
  }
  std::int64_t Period() const { return 5 * settings.receiveTimeout; }
  std::int64_t Now() const { return sched.Now(); }
  const std::string& Ip(int k) const { return lan.Address(k); }
  RingNode& Node(int k) { return *lan.Node(k); }

  // Lines of host k's log without their time stamps.
  std::vector<std::string> Logged(int k) const {
    std::vector<std::string> out;
    for (const auto& l : lan.Log(k)) out.push_back(l.text.substr(l.text.find(" - ") + 3));
    return out;
  }
  int CountLogged(int k, const std::string& text) const {
    const auto lines = Logged(k);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  int CountNotices(int k, Color c, const std::string& text) const {
    int n = 0;
    for (const auto& x : lan.Notices(k)) n += x.color == c && x.text == text;
    return n;
  }
  // Runs until host k has taken a token `times` more times.
  bool RunUntilTaken(int k, int times, std::int64_t maxMs) {
    int seen = 0;
    bool was = lan.Holding(k);
    return lan.RunUntil(
        [&] {
          const bool now = lan.Holding(k);
          if (now && !was) ++seen;
          was = now;
          return seen >= times;
        },
        maxMs);
  }

  sim::RingSettings settings;
  std::string ringList;
  sim::Scheduler sched;
  sim::VirtualLan lan;
  sim::RingInvariants checker;
};

}  // namespace pulsefold::test
