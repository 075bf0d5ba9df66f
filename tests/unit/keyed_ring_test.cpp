// Keyed rings of real ring nodes on the virtual link, in virtual time: members that restart
// with their clock stepped, nodes that meet replays right after their start, floods of the
// exchange's datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/datagram_guard.h"
#include "auth_fixture.h"
#include "ring/ring_node.h"
#include "sim/scheduler.h"
#include "sim/segment.h"
#include "sim/virtual_lan.h"

namespace pulsefold::auth {
namespace {

constexpr std::int64_t kDayUs = 86'400'000'000;

// `n` keyed members 10.77.0.1..n on the virtual LAN (VirtualLan::UseKey), HeartbeatInterval
// 200 ms (`heartbeat`), ReceiveTimeout 300 ms.
struct KeyedRing : sim::LanObserver {
  sim::Scheduler sched;
  sim::VirtualLan lan{sched};
  Key key = testing::MakeKey(11);
  int n;
  int retry;
  int heartbeat = 200;
  std::string ring;
  // Every host's events, across restarts: (virtual time in us, event).
  std::vector<std::vector<std::pair<std::int64_t, RingEvent>>> events;
  std::vector<std::string> broadcasts;      // sealed, as they left
  std::vector<std::function<void()>> then;  // per host: runs right after its next start-up

  KeyedRing(int n, int retry) : n(n), retry(retry), events(n), then(n) {
    lan.AddRing(n, sim::RingSettings{});
    for (int k = 1; k <= n; ++k) ring += (k > 1 ? "," : "") + Ip(k);
    lan.UseKey(key);
    lan.AddObserver(this);
  }
  static std::string Ip(int k) { return "10.77.0." + std::to_string(k); }

  // What a test reaches of a running member.
  struct Member {
    RingNode* node;
    DatagramGuard* guard;
  };
  Member P(int k) { return {lan.Node(k), lan.Guard(k)}; }

  // The program starts now, its start-up one second later; `run` runs right after it.
  void Start(int k, std::int64_t wallOffsetUs = 0, std::function<void()> run = {}) {
    sim::RingSettings s;
    s.heartbeatInterval = heartbeat;
    s.receiveTimeout = 300;
    s.retryCount = retry;
    lan.SetConfig(k, sim::MakeConfigText(ring, Ip(k), s));
    lan.SetWallOffset(k, wallOffsetUs);
    then[static_cast<std::size_t>(k - 1)] = std::move(run);
    lan.Kill(k);
    lan.Start(k);
  }
  void Kill(int k) { lan.Kill(k); }
  void RunFor(std::int64_t ms) { sched.RunUntil(sched.Now() + ms); }

  void OnRingEvent(int host, const RingEvent& e) override {
    events[static_cast<std::size_t>(host - 1)].push_back({sched.NowMicros(), e});
  }
  void OnBroadcast(int, const std::string& data) override { broadcasts.push_back(data); }
  void OnHostEvent(int host, sim::HostEvent e, const std::string& detail) override {
    EXPECT_NE(e, sim::HostEvent::StartupFailed) << detail;
    auto& run = then[static_cast<std::size_t>(host - 1)];
    if (e == sim::HostEvent::Ready && run) std::exchange(run, {})();
  }

  std::vector<RingEvent> EventsSince(int k, std::int64_t sinceUs, RingEventKind kind) const {
    std::vector<RingEvent> out;
    for (const auto& [at, e] : events[k - 1])
      if (at >= sinceUs && e.kind == kind) out.push_back(e);
    return out;
  }
  std::optional<std::int64_t> FirstSince(int k, std::int64_t sinceUs, RingEventKind kind,
                                         const std::string& address) const {
    for (const auto& [at, e] : events[k - 1])
      if (at >= sinceUs && e.kind == kind && e.address == address) return at;
    return std::nullopt;
  }
  // Each other host has reported `victim` offline since `sinceUs`.
  void AllSeeOffline(int victim, std::int64_t sinceUs) {
    for (int k = 1; k <= n; ++k) {
      if (k == victim) continue;
      ASSERT_TRUE(FirstSince(k, sinceUs, RingEventKind::Offline, Ip(victim))) << "host " << k;
    }
  }
};

struct Restart {
  const char* name;
  std::vector<std::int64_t> offsets;  // the member's clock in each of its runs after the first
};

class RestartedMember : public ::testing::TestWithParam<int> {};

TEST_P(RestartedMember, IsBackWithinARoundWhateverItsClockDidAndIsNotBypassedAgain) {
  const Restart restarts[] = {
      {"a day behind", {-kDayUs}},
      {"a day ahead, then corrected", {kDayUs, 0}},
      {"three seconds behind", {-3'000'000}},
  };
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.name);
    KeyedRing lab(4, GetParam());
    for (int k = 1; k <= 4; ++k) lab.Start(k);
    lab.RunFor(10'000);
    ASSERT_FALSE(lab.EventsSince(1, 0, RingEventKind::Beat).empty());
    for (const std::int64_t offset : r.offsets) {
      const std::int64_t killed = lab.sched.NowMicros();
      lab.Kill(3);
      lab.RunFor(3000);
      lab.AllSeeOffline(3, killed);
      const std::int64_t restarted = lab.sched.NowMicros();
      lab.Start(3, offset);
      lab.RunFor(8000);
      const std::int64_t ready = restarted + 1'000'000;
      // Its first hand-over within a round (four members, 200 ms each, and a bypass) + 2 s.
      const auto taken = lab.FirstSince(3, ready, RingEventKind::TokenTaken, "10.77.0.2");
      ASSERT_TRUE(taken);
      EXPECT_LT(*taken - ready, 4 * 200'000 + GetParam() * 300'000 + 2'000'000);
      for (int k : {1, 2, 4}) {
        SCOPED_TRACE(k);
        const auto online = lab.FirstSince(k, ready, RingEventKind::Online, "10.77.0.3");
        ASSERT_TRUE(online);
        EXPECT_LT(*online - *taken, 100'000);
        // Every member, and no bypass after it was back.
        EXPECT_TRUE(lab.EventsSince(k, *online, RingEventKind::Bypassed).empty());
        EXPECT_TRUE(lab.EventsSince(k, *online, RingEventKind::Offline).empty());
        EXPECT_TRUE(lab.P(k).node->display().lstOffline.empty());
      }
      EXPECT_TRUE(lab.EventsSince(3, ready, RingEventKind::Bypassed).empty());
      EXPECT_GE(lab.EventsSince(3, ready, RingEventKind::TokenTaken).size(), 5u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Retries, RestartedMember, ::testing::Values(1, 3),
                         [](const auto& info) { return "Retry" + std::to_string(info.param); });

TEST(KeyedStart, ReplaysAtTheMomentANodeHasBoundItsPortChangeNothing) {
  KeyedRing lab(4, 1);
  for (int k = 1; k <= 4; ++k) lab.Start(k);
  lab.RunFor(10'000);
  // Captures: a bypass notice of host 4 (killed a moment), a beat, a token to host 4.
  lab.Kill(4);
  lab.RunFor(3000);
  lab.AllSeeOffline(4, 0);
  const auto notice = std::find_if(lab.broadcasts.begin(), lab.broadcasts.end(),
                                   [](const std::string& d) { return d.rfind("XX - ", 0) == 0; });
  ASSERT_NE(notice, lab.broadcasts.end());
  const auto beat = std::find_if(lab.broadcasts.rbegin(), lab.broadcasts.rend(),
                                 [](const std::string& d) { return d[0] == 'B'; });
  ASSERT_NE(beat, lab.broadcasts.rend());
  // Host 3 hands the token to host 4: caught at host 4's ring port, in its place while it is
  // down.
  struct Capture : ServerSink {
    void conServerUDPRead(const Payload& data, const Arrival& from) override {
      if (from.peerIp == "10.77.0.3" && std::isdigit(static_cast<unsigned char>((*data)[0])))
        token = {from.peerPort, *data};
    }
    std::pair<std::uint16_t, std::string> token;
  } capture;
  const sim::VirtualLan::Endpoints bare = lab.lan.StartBare(4);
  bare.server->SetSink(&capture);
  bare.server->Open(lab.Ip(4), 5000);
  lab.RunFor(2000);
  bare.server->SetSink(nullptr);
  lab.Kill(4);
  ASSERT_FALSE(capture.token.second.empty());
  const auto* token = &capture.token;
  // Who sent them: the notice and the beat carry their senders' addresses in their tags.
  int noticeFrom = 0, beatFrom = 0;
  for (int k = 1; k <= 3; ++k) {
    if (Sealer(lab.key).Open(*notice, 0x0A4D0000 + static_cast<std::uint32_t>(k)).status ==
        OpenStatus::Authentic)
      noticeFrom = k;
    if (Sealer(lab.key).Open(*beat, 0x0A4D0000 + static_cast<std::uint32_t>(k)).status ==
        OpenStatus::Authentic)
      beatFrom = k;
  }
  ASSERT_TRUE(noticeFrom && beatFrom);

  // Host 4 comes back; the captures reach its ring port the moment it has opened it.
  const std::int64_t started = lab.sched.NowMicros() + 1'000'000;
  lab.Start(4, 0, [&] {
    lab.lan.Inject(lab.Ip(noticeFrom), 5000, lab.Ip(4), 5000, *notice);
    lab.lan.Inject(lab.Ip(beatFrom), 5000, lab.Ip(4), 5000, *beat);
    lab.lan.Inject(lab.Ip(3), token->first, lab.Ip(4), 5000, token->second);
  });
  lab.RunFor(1000 + 50);
  const KeyedRing::Member four = lab.P(4);
  EXPECT_EQ(four.node->counters().handled, 0u);
  EXPECT_TRUE(four.node->display().lstOffline.empty());
  EXPECT_EQ(four.guard->counters().authentic, 0u);
  EXPECT_EQ(four.guard->counters().held, 3u);
  // Then the ring takes it back as ever, and it never lists anybody offline.
  lab.RunFor(5000);
  EXPECT_TRUE(lab.FirstSince(4, started, RingEventKind::TokenTaken, lab.Ip(3)));
  EXPECT_TRUE(lab.EventsSince(4, 0, RingEventKind::Offline).empty());
  EXPECT_TRUE(four.node->display().lstOffline.empty());
  EXPECT_EQ(four.guard->counters().released + 3, four.guard->counters().held);
  for (const sim::TimedLine& line : lab.lan.Log(4))
    if (line.atUs >= started - 1'000'000) {
      EXPECT_EQ(line.text.find("Broken"), std::string::npos);
    }
}

TEST(KeyedStart, WhatWaitsForAnAnswerThatNeverComesGoesOnTheNodesAlarm) {
  // Host 2 alone: a datagram of host 1's (which is gone) is kept, and host 1 challenged at
  // once and again on the alarm, with nothing else arriving; the exchange then ends on time.
  KeyedRing lab(2, 1);
  lab.Start(2);
  lab.RunFor(1100);
  const KeyedRing::Member two = lab.P(2);
  DatagramGuard gone(lab.key, 0x0A4D0001);
  std::string beat;
  ASSERT_TRUE(gone.Seal("B" + lab.ring, beat, kToAll, 0));
  const std::int64_t at = lab.sched.NowMicros();
  lab.lan.Inject(lab.Ip(1), 40000, lab.Ip(2), 5000, beat);
  lab.RunFor(1);
  ASSERT_EQ(two.guard->counters().held, 1u);
  lab.sched.RunUntil((at + Challenger::kExchangeUs) / 1000 - 10);
  EXPECT_EQ(two.guard->exchanges(), 1u);
  EXPECT_GE(two.guard->counters().challenges, 1u + 4u);
  lab.RunFor(20);
  EXPECT_EQ(two.guard->exchanges(), 0u);
  EXPECT_EQ(two.guard->heldBytes(), 0u);
}

TEST(KeyedStart, AMemberRestartedUnderAReplayFloodIsMasterAgainWithinARound) {
  // A ring of five, H 300 ms. Host 3 restarts while the others' recorded beats and notices
  // reach it again and again from their addresses at other ports.
  for (const int perSecond : {20, 100, 1000}) {
    SCOPED_TRACE(perSecond);
    KeyedRing lab(5, 1);
    lab.heartbeat = 300;
    for (int k = 1; k <= 5; ++k) lab.Start(k);
    lab.RunFor(10'000);
    std::vector<std::pair<int, std::string>> recorded;  // (sender, datagram)
    for (const std::string& d : lab.broadcasts)
      for (int k = 1; k <= 5; ++k)
        if (k != 3 && Sealer(lab.key).Open(d, 0x0A4D0000 + static_cast<std::uint32_t>(k)).status ==
                          OpenStatus::Authentic)
          recorded.emplace_back(k, d);
    ASSERT_GE(recorded.size(), 8u);
    lab.Kill(3);
    lab.RunFor(3000);
    lab.AllSeeOffline(3, 0);
    // Per peer `perSecond` datagrams a second, each from a port of its own, for eight seconds.
    const std::int64_t from = lab.sched.NowMicros();
    const std::int64_t gapUs = 1'000'000 / perSecond;
    std::size_t next = 0;
    for (std::int64_t at = from; at < from + 8'000'000; at += gapUs) {
      for (int peer : {1, 2, 4, 5}) {
        while (recorded[next % recorded.size()].first != peer) ++next;
        const std::string& d = recorded[next++ % recorded.size()].second;
        const auto port = static_cast<std::uint16_t>(20000 + next % 20000);
        lab.sched.AtMicros(
            at, [&lab, peer, port, d] { lab.lan.Inject(lab.Ip(peer), port, lab.Ip(3), 5000, d); });
      }
    }
    lab.RunFor(500);
    const std::int64_t ready = lab.sched.NowMicros() + 1'000'000;
    lab.Start(3);
    lab.RunFor(7000);
    const auto taken = lab.FirstSince(3, ready, RingEventKind::TokenTaken, lab.Ip(2));
    ASSERT_TRUE(taken);
    // Within a round: five members, 300 ms each, and one failed attempt.
    EXPECT_LT(*taken - ready, 5 * 300'000 + 300'000);
    EXPECT_TRUE(lab.EventsSince(3, ready, RingEventKind::Reanimate).empty());
    EXPECT_TRUE(lab.EventsSince(3, ready, RingEventKind::Offline).empty());
    for (int k : {1, 2, 4, 5}) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(lab.EventsSince(k, *taken + 1, RingEventKind::Offline).empty());
      EXPECT_TRUE(lab.EventsSince(k, ready, RingEventKind::Reanimate).empty());
    }
  }
}

TEST(KeyedStart, AFirstHandOverCostsTwoRoundTripsMoreThanWithoutAKey) {
  // From the taker's start-up to its first "OK" taken, keyed against unkeyed, a ring of
  // three started together: the first hand-over of all, from host 1 to host 2.
  KeyedRing lab(3, 1);
  for (int k = 1; k <= 3; ++k) lab.Start(k);
  lab.RunFor(5000);
  const auto keyed = lab.FirstSince(1, 0, RingEventKind::HandedOn, lab.Ip(2));
  ASSERT_TRUE(keyed);

  sim::Scheduler sched;
  sim::VirtualLan plain(sched);
  sim::RingSettings s;
  s.heartbeatInterval = 200;
  s.receiveTimeout = 300;
  s.retryCount = 1;
  plain.AddRing(3, s);
  struct Watch : sim::LanObserver {
    explicit Watch(sim::Scheduler& s) : sched(s) {}
    void OnRingEvent(int host, const RingEvent& e) override {
      if (host == 1 && e.kind == RingEventKind::HandedOn && !at) at = sched.NowMicros();
    }
    sim::Scheduler& sched;
    std::optional<std::int64_t> at;
  } watch(sched);
  plain.AddObserver(&watch);
  plain.StartAll();
  plain.RunFor(5000);
  ASSERT_TRUE(watch.at);
  // The link's latency is 200 us each way: two exchanges are 800 us.
  EXPECT_GE(*keyed - *watch.at, 0);
  EXPECT_LE(*keyed - *watch.at, 2000);
}

TEST(KeyedRunning, AFloodOfReplayedAndForgedExchangeDatagramsChangesNothing) {
  KeyedRing lab(3, 1);
  for (int k = 1; k <= 3; ++k) lab.Start(k);
  lab.RunFor(5000);
  // Captures: a challenge host 2 sent host 1 (about an old datagram "of host 1's"), and host
  // 1's answer to it; and an answer made with another key.
  DatagramGuard oldOne(lab.key, 0x0A4D0001, SequenceSource([] { return std::uint64_t{7}; }));
  std::string old;
  const std::int64_t now = lab.sched.NowMicros();
  oldOne.Seal("B" + lab.ring, old, kToAll, now);
  const std::string challenge = lab.P(2).guard->Check(old, "10.77.0.1", now).reply;
  ASSERT_FALSE(challenge.empty());
  const std::string answer = lab.P(1).guard->Check(challenge, "10.77.0.2", now).reply;
  ASSERT_FALSE(answer.empty());
  const Key other = testing::MakeKey(12);
  DatagramGuard forger(other, 0x0A4D0002);
  std::string forged;
  forger.Seal("R", forged, kToAll, now);
  struct Junk {
    const std::string* data;
    const char* from;
  };
  const Junk junk[] = {{&challenge, "10.77.0.2"}, {&answer, "10.77.0.1"}, {&forged, "10.77.0.2"}};
  std::uint64_t answersBefore[3];
  for (int k = 1; k <= 3; ++k) answersBefore[k - 1] = lab.P(k).guard->counters().answers;
  // 10,000 a second for five seconds, to every host.
  const std::int64_t from = lab.sched.NowMicros();
  for (int i = 0; i < 50'000; ++i) {
    lab.sched.AtMicros(from + i * 100, [&lab, &junk, i] {
      const Junk& j = junk[i % 3];
      lab.lan.Inject(j.from, 5000, lab.Ip(1 + (i / 3) % 3), 5000, *j.data);
    });
  }
  lab.RunFor(6000);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(lab.EventsSince(k, from, RingEventKind::Bypassed).empty());
    EXPECT_TRUE(lab.EventsSince(k, from, RingEventKind::Offline).empty());
    EXPECT_TRUE(lab.EventsSince(k, from, RingEventKind::Reanimate).empty());
    // A beat every 200 ms or so all along.
    EXPECT_GE(lab.EventsSince(k, from, RingEventKind::Beat).size(), 25u);
    // A replayed challenge is answered once.
    EXPECT_LE(lab.P(k).guard->counters().answers - answersBefore[k - 1], 1u);
  }
}

}  // namespace
}  // namespace pulsefold::auth
