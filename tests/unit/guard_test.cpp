// The receive check of a keyed node: windows, the exchange that proves a sender live, and the
// reports of senders without the key.
#include "auth/datagram_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "ring/ipv4.h"
#include "sim/keyed_wire.h"

namespace pulsefold::auth {
namespace {

using testing::MakeKey;

constexpr std::uint64_t kDay = 86'400'000'000;
const std::string kList = "10.0.0.2,10.0.0.3,10.0.0.1";

// Nodes with the same key on one perfect wire (sim/keyed_wire.h).
struct Wire : sim::KeyedWire {
  Wire() : KeyedWire(MakeKey(3)) {}
};

TEST(Exchange, AFirstDatagramCountsOnlyOnceItsSenderHasAnsweredLive) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  const std::string beat = w.Seal("10.0.0.1", "B" + kList);
  // Node 2 knows nobody yet: it keeps the beat, challenges node 1, takes its answer, and then
  // hands the beat on.
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", beat), CheckStatus::Held);
  EXPECT_EQ(w.nodes["10.0.0.2"].got, std::vector<std::string>{"B" + kList});
  const AuthCounters& n = w.Counters("10.0.0.2");
  EXPECT_EQ(n.held, 1u);
  EXPECT_EQ(n.released, 1u);
  EXPECT_EQ(n.challenges, 1u);
  EXPECT_EQ(w.Counters("10.0.0.1").answers, 1u);
  // On the wire: a challenge of 29 bytes and an answer vouching for one datagram.
  ASSERT_EQ(w.nodes["10.0.0.2"].replies.size(), 1u);
  EXPECT_EQ(w.nodes["10.0.0.2"].replies[0].size(), kChallengeBytes + kTrailerBytes);
  ASSERT_EQ(w.nodes["10.0.0.1"].replies.size(), 1u);
  EXPECT_EQ(w.nodes["10.0.0.1"].replies[0].size(), kAnswerHeadBytes + kTagBytes + kTrailerBytes);

  // From then on the window decides, with no further exchange.
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "A")), CheckStatus::Authentic);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", beat), CheckStatus::Replay);
  EXPECT_EQ(n.challenges, 1u);
  EXPECT_EQ(w.nodes["10.0.0.2"].got.size(), 2u);
}

TEST(Exchange, WhatAKeptDatagramBecomesOnceItsSenderAnswers) {
  // A node that has just started (2) meets datagrams from 1; 3 is another member.
  struct Case {
    const char* name;
    // Makes the datagrams that reach node 2 while its exchange with node 1 runs, after
    // `w.monotonic` has moved on as the case needs; returns them in arrival order.
    std::function<std::vector<std::string>(Wire&)> make;
    std::vector<std::string> handedOn;
  };
  const Case cases[] = {
      {"sent just now, to all",
       [](Wire& w) { return std::vector<std::string>{w.Seal("10.0.0.1", "XX - 10.0.0.3")}; },
       {"XX - 10.0.0.3"}},
      {"sent just now, to this node",
       [](Wire& w) { return std::vector<std::string>{w.Seal("10.0.0.1", "OK", "10.0.0.2")}; },
       {"OK"}},
      {"captured a minute before the start",
       [](Wire& w) {
         const std::string old = w.Seal("10.0.0.1", "XX - 10.0.0.3");
         w.monotonic += 60'000'000;
         w.nodes["10.0.0.1"].wall += 60'000'000;
         return std::vector<std::string>{old};
       },
       {}},
      {"captured just past the vouching time",
       [](Wire& w) {
         const std::string old = w.Seal("10.0.0.1", "XX - 10.0.0.3");
         w.monotonic += kVouchUs + 1;
         return std::vector<std::string>{old};
       },
       {}},
      {"sent just now, but to another node",
       [](Wire& w) { return std::vector<std::string>{w.Seal("10.0.0.1", "OK", "10.0.0.3")}; },
       {}},
      {"the same datagram twice",
       [](Wire& w) {
         const std::string d = w.Seal("10.0.0.1", "B" + kList);
         return std::vector<std::string>{d, d};
       },
       {"B" + kList}},
      {"an old one, then a fresh one",
       [](Wire& w) {
         const std::string old = w.Seal("10.0.0.1", "XX - 10.0.0.3");
         w.monotonic += 60'000'000;
         return std::vector<std::string>{old, w.Seal("10.0.0.1", "B" + kList)};
       },
       {"B" + kList}},
      {"five fresh ones: four are kept",
       [](Wire& w) {
         std::vector<std::string> d;
         for (const char* p : {"A", "R",
                               "B"
                               "10.0.0.1,10.0.0.2",
                               "XX - 10.0.0.3", "Z"})
           d.push_back(w.Seal("10.0.0.1", p));
         return d;
       },
       {"A", "R", "B10.0.0.1,10.0.0.2", "XX - 10.0.0.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.Add("10.0.0.1");
    w.Add("10.0.0.2");
    // Node 2 keeps what comes while node 1 cannot be reached: its challenges go nowhere.
    const std::vector<std::string> arriving = c.make(w);
    auto& two = *w.nodes["10.0.0.2"].guard;
    std::string challenge;
    for (const std::string& d : arriving) {
      Checked k = two.Check(d, Arrival{"10.0.0.1", 5000, 5000}, Side::Server, w.monotonic);
      if (!k.reply.empty()) challenge = k.reply;
    }
    ASSERT_FALSE(challenge.empty());
    // Now the challenge reaches node 1, and its answer node 2.
    w.Send("10.0.0.2", "10.0.0.1", challenge);
    EXPECT_EQ(w.nodes["10.0.0.2"].got, c.handedOn);
    EXPECT_EQ(two.exchanges(), 0u);
    EXPECT_EQ(two.heldBytes(), 0u);
  }
}

TEST(Exchange, ForgedReplayedOrUnaskedExchangeDatagramsChangeNothing) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  w.Add("10.0.0.3");
  const std::string old = w.Seal("10.0.0.1", "XX - 10.0.0.3");
  w.monotonic += 60'000'000;
  auto& two = *w.nodes["10.0.0.2"].guard;
  const Checked kept = two.Check(old, "10.0.0.1", w.monotonic);
  ASSERT_EQ(kept.status, CheckStatus::Held);
  const std::string challenge = kept.reply;
  // Node 1's answer to it, captured; node 1 sends it nowhere yet.
  const Checked answered = w.nodes["10.0.0.1"].guard->Check(challenge, "10.0.0.2", w.monotonic);
  ASSERT_EQ(answered.status, CheckStatus::Exchange);
  const std::string answer = answered.reply;

  const Key other = MakeKey(9);
  const Sealer stranger(other);
  const Sealer holder(w.key);
  const auto sealed = [](const Sealer& s, std::string_view payload, const char* ip) {
    std::string out;
    EXPECT_TRUE(s.Seal(payload, *ParseIPv4(ip), 1, out, kExchangeVersion));
    return out;
  };
  const std::string body = answer.substr(0, answer.size() - kTrailerBytes);
  // Node 1 challenges node 3 (it keeps a datagram of node 3's): that challenge is not for 2.
  const std::string forThree =
      w.nodes["10.0.0.1"].guard->Check(w.Seal("10.0.0.3", "A"), "10.0.0.3", w.monotonic).reply;
  struct Case {
    const char* name;
    std::string datagram;
    const char* from;
    CheckStatus status;
  };
  const Case cases[] = {
      {"the answer with another key", sealed(stranger, body, "10.0.0.1"), "10.0.0.1",
       CheckStatus::BadTag},
      {"the answer from another address", answer, "10.0.0.3", CheckStatus::BadTag},
      {"the same answer sealed by another member", sealed(holder, body, "10.0.0.3"), "10.0.0.3",
       CheckStatus::Exchange},
      {"a challenge for another node", forThree, "10.0.0.1", CheckStatus::Exchange},
      {"an exchange datagram that is neither", sealed(holder, "Chello", "10.0.0.1"), "10.0.0.1",
       CheckStatus::Exchange},
      {"a ring payload sealed as an exchange one", sealed(holder, "B" + kList, "10.0.0.1"),
       "10.0.0.1", CheckStatus::Exchange},
  };
  for (const Case& c : cases) {
    const Checked got = two.Check(c.datagram, c.from, w.monotonic);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_TRUE(got.released.empty()) << c.name;
    EXPECT_TRUE(got.reply.empty()) << c.name;
  }
  EXPECT_EQ(two.exchanges(), 1u);  // still waiting for node 1
  EXPECT_EQ(two.counters().droppedExchange, 4u);

  // Node 1's real answer: the old notice is not vouched for, so it is dropped.
  const Checked taken = two.Check(answer, "10.0.0.1", w.monotonic);
  EXPECT_EQ(taken.status, CheckStatus::Exchange);
  EXPECT_TRUE(taken.released.empty());
  EXPECT_EQ(two.exchanges(), 0u);
  // Replayed, the answer finds no exchange; the old notice, again, is kept and dropped again.
  EXPECT_TRUE(two.Check(answer, "10.0.0.1", w.monotonic).released.empty());
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", old), CheckStatus::Held);
  EXPECT_TRUE(w.nodes["10.0.0.2"].got.empty());
}

TEST(Exchange, AMemberRestartedWithItsClockBehindIsBackAtOnceAndItsOldDatagramsStayOut) {
  for (const std::uint64_t behind : {kDay, std::uint64_t{3'000'000}, 5 * kDay - 1}) {
    SCOPED_TRACE(behind);
    Wire w;
    w.Add("10.0.0.1");
    w.Add("10.0.0.2");
    w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "B" + kList));
    std::vector<std::string> captured;
    for (int i = 0; i < 5; ++i) {
      w.nodes["10.0.0.1"].wall += 1'000'000;
      w.monotonic += 1'000'000;
      captured.push_back(w.Seal("10.0.0.1", "XX - 10.0.0.3"));
      w.Send("10.0.0.1", "10.0.0.2", captured.back());
    }
    ASSERT_EQ(w.nodes["10.0.0.2"].got.size(), 6u);
    const std::uint64_t mark = w.nodes["10.0.0.1"].guard->lastSequence();

    // Node 1 restarts with its clock behind: its numbers start below what node 2 has seen.
    w.monotonic += 2'000'000;
    w.nodes["10.0.0.1"].wall -= behind;
    w.Restart("10.0.0.1");
    EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "B" + kList)), CheckStatus::Held);
    EXPECT_EQ(w.nodes["10.0.0.2"].got.back(), "B" + kList);
    // Its answer moved it above the mark: the next datagrams pass the window as they are.
    EXPECT_GT(w.nodes["10.0.0.1"].guard->lastSequence(), mark);
    const std::uint64_t challenges = w.Counters("10.0.0.2").challenges;
    EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "A")), CheckStatus::Authentic);
    EXPECT_EQ(w.Counters("10.0.0.2").challenges, challenges);
    // What it sent before the restart is still refused, however often it comes.
    for (int round = 0; round < 3; ++round) {
      w.monotonic += 1'000'000;
      for (const std::string& d : captured) w.Send("10.0.0.1", "10.0.0.2", d);
    }
    EXPECT_EQ(w.nodes["10.0.0.2"].got.size(), 8u);
    EXPECT_EQ(w.nodes["10.0.0.2"].got.back(), "A");
  }
}

TEST(Exchange, ADatagramHandedOnOnceIsNeverHandedOnAgainThroughAnAnswer) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "R"));
  const std::string first = w.Seal("10.0.0.1", "XX - 10.0.0.3");
  w.monotonic += 1000;
  w.nodes["10.0.0.1"].wall += 1000;
  const std::string second = w.Seal("10.0.0.1", "B" + kList);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", first), CheckStatus::Authentic);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", second), CheckStatus::Authentic);
  // Replayed at once, while node 1 would still vouch for both: no exchange, no second time.
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", first), CheckStatus::Replay);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", second), CheckStatus::Replay);
  EXPECT_EQ(w.Counters("10.0.0.2").challenges, 1u);
  EXPECT_EQ(w.nodes["10.0.0.2"].got, (std::vector<std::string>{"R", "XX - 10.0.0.3", "B" + kList}));
}

TEST(Exchange, ANodesOwnDatagramsCountAtOnceButNotThoseOfItsEarlierRun) {
  Wire w;
  w.Add("10.0.0.1");
  const std::string before = w.Seal("10.0.0.1", "B" + kList);
  // Its clock goes on: the earlier run's datagram is no copy of what this run sends, so only
  // the check of what this run sent can refuse it.
  w.monotonic += 5'000'000;
  w.nodes["10.0.0.1"].wall += 5'000'000;
  w.Restart("10.0.0.1");
  ASSERT_EQ(w.nodes["10.0.0.1"].guard->Check(before, "10.0.0.1", w.monotonic).status,
            CheckStatus::Replay);
  auto& one = *w.nodes["10.0.0.1"].guard;
  const std::string now = w.Seal("10.0.0.1", "B" + kList);
  const Checked c = one.Check(now, "10.0.0.1", w.monotonic);
  EXPECT_EQ(c.status, CheckStatus::Authentic);
  EXPECT_TRUE(c.reply.empty());
  EXPECT_EQ(one.Check(before, "10.0.0.1", w.monotonic).status, CheckStatus::Replay);
  EXPECT_EQ(one.Check(now, "10.0.0.1", w.monotonic).status, CheckStatus::Replay);
  EXPECT_EQ(one.counters().challenges, 0u);
}

TEST(Exchange, ALostChallengeIsSentAgainOnTimeAndAnAnswerToEitherOfTheLastTwoCounts) {
  struct Case {
    const char* name;
    int answered;  // which challenge node 1 answers: 0 the first, 1 the one sent again
  };
  for (const Case c : {Case{"the first", 0}, Case{"the one sent again", 1}}) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.Add("10.0.0.1");
    w.Add("10.0.0.2");
    auto& two = *w.nodes["10.0.0.2"].guard;
    const Checked kept = two.Check(w.Seal("10.0.0.1", "B" + kList), Arrival{"10.0.0.1", 5000, 5000},
                                   Side::Server, w.monotonic);
    ASSERT_EQ(kept.status, CheckStatus::Held);
    ASSERT_TRUE(kept.challenge);  // lost on the way
    EXPECT_TRUE(kept.challenge->ringPort);
    ASSERT_EQ(two.NextExpiry(), w.monotonic + Challenger::kRechallengeUs);
    EXPECT_TRUE(two.OnExpiry(w.monotonic + Challenger::kRechallengeUs - 1).empty());
    w.monotonic += Challenger::kRechallengeUs;
    const std::vector<Resent> resent = two.OnExpiry(w.monotonic);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].due.to, *ParseIPv4("10.0.0.1"));
    EXPECT_EQ(two.NextExpiry(), w.monotonic + Challenger::kRechallengeUs);
    const std::string challenges[] = {kept.reply, resent[0].datagram};
    w.Send("10.0.0.2", "10.0.0.1", challenges[c.answered]);
    EXPECT_EQ(w.nodes["10.0.0.2"].got, std::vector<std::string>{"B" + kList});
    EXPECT_EQ(two.exchanges(), 0u);
    EXPECT_FALSE(two.NextExpiry());
  }
}

TEST(Exchange, AnUnansweredExchangeEndsOnTimeWithWhatItKept) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  auto& two = *w.nodes["10.0.0.2"].guard;
  const std::int64_t began = w.monotonic;
  ASSERT_EQ(two.Check(w.Seal("10.0.0.1", "B" + kList), "10.0.0.1", w.monotonic).status,
            CheckStatus::Held);
  // The expiry calls alone, as the node's alarm makes them: challenges sent again, each on
  // time and within the limits, then the end.
  std::size_t resent = 0;
  for (int i = 0; i < 100; ++i) {
    const auto next = two.NextExpiry();
    if (!next) break;
    ASSERT_GT(*next, w.monotonic);  // never due at once again: no busy loop
    w.monotonic = *next;
    resent += two.OnExpiry(w.monotonic).size();
  }
  EXPECT_EQ(w.monotonic, began + Challenger::kExchangeUs);
  EXPECT_GE(resent, 3u);
  EXPECT_LE(resent, 3u + 2u * 3u);
  EXPECT_EQ(two.exchanges(), 0u);
  EXPECT_EQ(two.heldBytes(), 0u);
  EXPECT_EQ(two.counters().droppedReplay, 1u);
}

TEST(Exchange, AFloodOfReplayedDatagramsAndExchangesStaysWithinItsBounds) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  std::vector<std::string> captured;
  for (int i = 0; i < 8; ++i) captured.push_back(w.Seal("10.0.0.1", "XX - 10.0.0.3"));
  w.monotonic += 60'000'000;
  w.nodes["10.0.0.1"].wall += 60'000'000;
  auto& two = *w.nodes["10.0.0.2"].guard;
  auto& one = *w.nodes["10.0.0.1"].guard;
  const std::string challenge = two.Check(captured[0], "10.0.0.1", w.monotonic).reply;
  ASSERT_FALSE(challenge.empty());
  // Old datagrams sealed with the key by 500 further addresses, which answer nothing.
  std::vector<std::pair<std::string, std::string>> others;
  for (std::uint32_t i = 0; i < 500; ++i) {
    const std::uint32_t ip = 0x0A010000 + i;
    DatagramGuard g(w.key, ip, SequenceSource([] { return std::uint64_t{7}; }), 16);
    std::string d;
    g.Seal(std::string(1000, 'x'), d, kToAll, w.monotonic);
    others.emplace_back(FormatIPv4(ip), d);
  }
  // Ten seconds of floods, 30,000 datagrams a second: node 1's old datagrams at node 2 (whose
  // challenges node 1 answers), the others' at node 2, and a captured challenge at node 1;
  // node 1 beats every 100 ms.
  std::size_t challengesToOthers = 0, mostExchanges = 0, mostHeld = 0;
  for (int ms = 0; ms < 10'000; ++ms) {
    w.monotonic += 1000;
    w.nodes["10.0.0.1"].wall += 1000;
    for (int i = 0; i < 10; ++i) {
      w.Send("10.0.0.1", "10.0.0.2", captured[static_cast<std::size_t>(i) % captured.size()]);
      const auto& [ip, d] = others[static_cast<std::size_t>(ms * 10 + i) % others.size()];
      challengesToOthers += two.Check(d, ip, w.monotonic).reply.empty() ? 0 : 1;
      one.Check(challenge, "10.0.0.2", w.monotonic);
    }
    if (ms % 100 == 0) w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "B" + kList));
    mostExchanges = std::max(mostExchanges, two.exchanges());
    mostHeld = std::max(mostHeld, two.heldBytes());
  }
  // Challenges: per sender 4, then 2 a second; in all 64, then 64 a second. Answers to one
  // challenger: 4, then 2 a second.
  EXPECT_LE(challengesToOthers + w.Counters("10.0.0.2").challenges, 2 * (64u + 64u * 10u));
  EXPECT_LE(w.Counters("10.0.0.2").challenges, 64u + 64u * 10u);
  EXPECT_LE(w.Counters("10.0.0.1").answers, 4u + 2u * 10u + 1u);
  EXPECT_LE(mostExchanges, DatagramGuard::kMaxExchanges);
  EXPECT_LE(mostHeld, DatagramGuard::kMaxHeldBytes);
  // Node 1's beats came through, and nothing else; only the first may be lost, to an exchange
  // full of old datagrams that began before it.
  const std::vector<std::string>& got = w.nodes["10.0.0.2"].got;
  EXPECT_GE(got.size(), 99u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "B" + kList),
            static_cast<std::ptrdiff_t>(got.size()));
}

TEST(Exchange, EachEndpointRunsItsOwnAndAClosedOneEndsItsExchanges) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  auto& two = *w.nodes["10.0.0.2"].guard;
  const std::string ok = w.Seal("10.0.0.1", "OK", "10.0.0.2");
  const Checked atClient = two.Check(ok, "10.0.0.1", w.monotonic, Side::Client);
  ASSERT_EQ(atClient.status, CheckStatus::Held);
  const std::string answer =
      w.nodes["10.0.0.1"].guard->Check(atClient.reply, "10.0.0.2", w.monotonic).reply;
  // The answer to the client's challenge is no answer at the server endpoint.
  EXPECT_TRUE(two.Check(answer, "10.0.0.1", w.monotonic, Side::Server).released.empty());
  EXPECT_EQ(two.counters().droppedExchange, 1u);
  two.EndExchanges(Side::Client);
  EXPECT_EQ(two.exchanges(), 0u);
  EXPECT_TRUE(two.Check(answer, "10.0.0.1", w.monotonic, Side::Client).released.empty());
  EXPECT_EQ(two.counters().droppedReplay, 1u);  // the OK kept went with it
}

TEST(Exchange, KeysReplacedInPlaceKeepTheWindowsAndAnOldKeysReplayChangesNothing) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  auto& one = *w.nodes["10.0.0.1"].guard;
  auto& two = *w.nodes["10.0.0.2"].guard;
  const auto step = [&w] {
    w.monotonic += 1000;
    w.nodes["10.0.0.1"].wall += 1000;
  };
  w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "R"));
  step();
  const std::string old = w.Seal("10.0.0.1", "XX - 10.0.0.3");  // the old key's, captured
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", old), CheckStatus::Authentic);
  const Key next = MakeKey(8);
  // The rotation's phases: old + new, new + old, new alone; node 2 always a phase ahead.
  two.ReplaceKeys(w.key, &next);
  step();
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "A")), CheckStatus::Authentic);
  two.ReplaceKeys(next, &w.key);
  one.ReplaceKeys(w.key, &next);
  step();
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "A")), CheckStatus::Authentic);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", old), CheckStatus::Replay);
  one.ReplaceKeys(next, &w.key);
  two.ReplaceKeys(next);
  step();
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "B" + kList)),
            CheckStatus::Authentic);
  EXPECT_EQ(w.Send("10.0.0.1", "10.0.0.2", old), CheckStatus::BadTag);
  EXPECT_EQ(w.Counters("10.0.0.2").challenges, 1u);  // the windows stayed: no new exchange
  EXPECT_EQ(w.nodes["10.0.0.2"].got,
            (std::vector<std::string>{"R", "XX - 10.0.0.3", "A", "A", "B" + kList}));
}

TEST(DropReports, EachChangeOfASendersStateIsSaidOnce) {
  Wire w;
  w.Add("10.0.0.1");
  w.Add("10.0.0.2");
  auto& two = *w.nodes["10.0.0.2"].guard;
  std::vector<std::string> lines;
  two.SetReporter([&](const std::string& sender, CheckStatus status) {
    lines.push_back(ReportText(sender, status));
  });
  const Key other = MakeKey(4);
  DatagramGuard wrong(other, *ParseIPv4("10.0.0.1"));
  const auto wrongKey = [&] {
    std::string d;
    wrong.Seal("A", d, kToAll, w.monotonic);
    w.Send("10.0.0.1", "10.0.0.2", d);
  };
  const std::string none = ReportText("10.0.0.1", CheckStatus::NoTrailer);
  const std::string another = ReportText("10.0.0.1", CheckStatus::BadTag);
  struct Phase {
    const char* name;
    std::int64_t afterMs;
    std::function<void()> send;
    std::vector<std::string> said;
  };
  const auto authentic = [&] { w.Send("10.0.0.1", "10.0.0.2", w.Seal("10.0.0.1", "A")); };
  const auto unkeyed = [&] { w.Send("10.0.0.1", "10.0.0.2", "A"); };
  const Phase phases[] = {
      {"a forgery without a trailer from a healthy member", 0, unkeyed, {none}},
      {"more of them", 100, unkeyed, {}},
      {"the member, authentic, and forgeries between its datagrams",
       100,
       [&] {
         for (int i = 0; i < 5; ++i) {
           authentic();
           unkeyed();
         }
       },
       {}},
      {"the member with another key", 100, wrongKey, {another}},
      {"more with another key", 100, wrongKey, {}},
      {"the member without a key, not heard authentic since", 100, unkeyed, {}},
      {"the member with the key again", 100, authentic, {}},
      {"then without one, ten seconds after the last such line", 10'000, unkeyed, {none}},
      {"then with another key again", 100, wrongKey, {another}},
  };
  for (const Phase& p : phases) {
    w.monotonic += p.afterMs * 1000;
    w.nodes["10.0.0.1"].wall += static_cast<std::uint64_t>(p.afterMs) * 1000;
    lines.clear();
    p.send();
    EXPECT_EQ(lines, p.said) << p.name;
  }

  DropReports full(2);
  EXPECT_TRUE(full.ShouldReport(1, CheckStatus::NoTrailer, 0));
  EXPECT_TRUE(full.ShouldReport(2, CheckStatus::BadTag, 0));
  EXPECT_FALSE(full.ShouldReport(3, CheckStatus::NoTrailer, 0));  // no room: counted instead
  EXPECT_EQ(full.unreported(), 1u);
}

}  // namespace
}  // namespace pulsefold::auth
