// A ring on the virtual LAN, with the ring's invariants checked after every event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ring/ring_list.h"
#include "ring/status_display.h"
#include "sim/virtual_lan.h"

namespace pulsefold::test {

// Checks after every event: on every running node the offline list holds no name twice, the
// log keeps its 27 lines, the server holds datagrams back exactly while a hand-over runs,
// and (unless turned off) the ring list is a rotation of the configured one; every node that
// handled a beat holds the list the first one to handle it held.
class RingChecker : public sim::LanObserver {
 public:
  explicit RingChecker(sim::VirtualLan& lan) : lan_(lan) {
    lan.AddObserver(this);
    lan.AddCheck([this] { CheckAll(); });
  }
  bool listsAreRotations = true;
  std::map<int, std::string> ringOf;  // each host's configured list, for the rotation check

  bool WatchesDatagrams() const override { return true; }
  void OnHandled(int host, const std::string& data, const Arrival&, bool repeat,
                 bool dropped) override {
    if (repeat || dropped || data.empty() || data[0] != 'B' || !lan_.Node(host)) return;
    const std::string& list = lan_.Node(host)->state().ServerList;
    auto [it, first] = afterBeat_.emplace(data, std::make_pair(host, list));
    if (!first && it->second.second != list)
      Fail("host " + std::to_string(host) + " holds \"" + list + "\" after beat \"" + data +
           "\"; host " + std::to_string(it->second.first) + " held \"" + it->second.second + "\"");
  }

  void CheckAll() {
    if (failed_) return;
    for (int k = 1; k <= lan_.HostCount(); ++k) {
      const RingNode* node = lan_.Node(k);
      if (!node || !lan_.Ready(k)) continue;
      const auto& offline = node->display().lstOffline;
      for (std::size_t i = 0; i < offline.size(); ++i)
        for (std::size_t j = i + 1; j < offline.size(); ++j)
          if (EqualsIgnoreCase(offline[i], offline[j]))
            return Fail("host " + std::to_string(k) + " lists " + offline[i] + " twice");
      if (node->display().lstMessage.size() > kMaxLogLines)
        return Fail("host " + std::to_string(k) + " keeps more than 27 log lines");
      if (lan_.Paused(k) != node->HandOverRunning())
        return Fail("host " + std::to_string(k) + ": receiving does not follow the hand-over");
      if (listsAreRotations && ringOf.count(k) && !IsRotation(ringOf[k], node->state().ServerList))
        return Fail("host " + std::to_string(k) + " holds \"" + node->state().ServerList +
                    "\", no rotation of the ring");
    }
  }

 private:
  static bool IsRotation(const std::string& ring, const std::string& list) {
    return list.size() == ring.size() && (ring + "," + ring).find(list) != std::string::npos;
  }
  void Fail(const std::string& what) {
    failed_ = true;
    ADD_FAILURE() << "at " << lan_.scheduler().NowMicros() / 1000.0 << " ms: " << what;
  }

  sim::VirtualLan& lan_;
  std::map<std::string, std::pair<int, std::string>> afterBeat_;
  bool failed_ = false;
};

struct RingFixture {
  explicit RingFixture(int n, sim::RingSettings s = Settings(), sim::LanOptions o = {})
      : settings(s), lan(sched, o), checker(lan) {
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
  RingChecker checker;
};

}  // namespace pulsefold::test
