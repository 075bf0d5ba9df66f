// Keyed nodes' guards on one perfect wire, in the time the test sets: a datagram reaches the
// node it is sent to at once, and what that node sends back in reply (challenges, answers)
// goes back to the sender the same way, until nothing is left. What each node hands on is in
// its `got`. The keyed fixture of the unit tests, the fuzzer and the benchmarks, as OneNode is
// the unkeyed one; whole keyed nodes run on the virtual LAN (VirtualLan::UseKey).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/datagram_guard.h"
#include "ring/ipv4.h"

namespace pulsefold::sim {

struct KeyedWire {
  static constexpr std::uint64_t kStartWall = 5 * 86'400'000'000ull;  // five days, in us

  explicit KeyedWire(auth::Key wireKey) : key(std::move(wireKey)) {}

  struct Node {
    std::string ip;
    std::uint64_t wall = 0;  // its wall clock, for its sequence numbers
    std::unique_ptr<auth::DatagramGuard> guard;
    std::vector<std::string> got;      // what it handed on
    std::vector<std::string> replies;  // every challenge and answer it sent
  };

  Node& Add(const std::string& ip, std::uint64_t wall = kStartWall) {
    Node& n = nodes[ip];
    n.ip = ip;
    n.wall = wall;
    Restart(ip);
    return n;
  }
  // A new guard: a restart, the wall clock as it is.
  void Restart(const std::string& ip) {
    Node& n = nodes[ip];
    n.guard = std::make_unique<auth::DatagramGuard>(key, *ParseIPv4(ip),
                                                    auth::SequenceSource([&n] { return n.wall; }));
  }
  auth::DatagramGuard& Guard(const std::string& ip) { return *nodes[ip].guard; }
  const auth::AuthCounters& Counters(const std::string& ip) { return Guard(ip).counters(); }

  // Sealed by `from` for `to` (a broadcast by default), now.
  std::string Seal(const std::string& from, std::string_view payload,
                   const std::string& to = "255.255.255.255") {
    std::string out;
    if (!nodes[from].guard->Seal(payload, out, *ParseIPv4(to), monotonic)) out.clear();
    return out;
  }
  // `datagram` from `from` reaches `to` at port 5000 of both; returns its status there.
  auth::CheckStatus Send(const std::string& from, const std::string& to,
                         const std::string& datagram, auth::Side side = auth::Side::Server) {
    std::deque<std::pair<std::pair<std::string, std::string>, std::string>> queue;
    auth::CheckStatus first = auth::CheckStatus::Malformed;
    bool firstDone = false;
    queue.push_back({{from, to}, datagram});
    for (int hops = 0; !queue.empty() && hops < 20; ++hops) {
      auto [route, d] = queue.front();
      queue.pop_front();
      Node& at = nodes[route.second];
      auth::Checked c = at.guard->Check(d, Arrival{route.first, 5000, 5000}, side, monotonic);
      if (!firstDone) first = c.status;
      firstDone = true;
      if (c.status == auth::CheckStatus::Authentic) at.got.emplace_back(c.payload);
      for (const auth::VouchedDatagram& r : c.released) at.got.push_back(r.payload);
      if (!c.reply.empty()) {
        at.replies.push_back(c.reply);
        if (nodes.count(route.first)) queue.push_back({{route.second, route.first}, c.reply});
      }
    }
    return first;
  }

  // `to` takes a first datagram of `from`'s, after the exchange that proves `from` live:
  // afterwards `from`'s datagrams pass `to`'s window at once. False when it did not.
  static bool Introduce(auth::DatagramGuard& from, const std::string& fromIp,
                        auth::DatagramGuard& to, const std::string& toIp, std::int64_t now) {
    std::string hello;
    if (!from.Seal("R", hello, auth::kToAll, now)) return false;
    const auth::Checked kept = to.Check(hello, fromIp, now);
    if (kept.status != auth::CheckStatus::Held) return false;
    const auth::Checked answer = from.Check(kept.reply, toIp, now);
    return to.Check(answer.reply, fromIp, now).released.size() == 1;
  }

  auth::Key key;
  std::int64_t monotonic = 1'000'000'000;  // the loop's clock of every node
  std::map<std::string, Node> nodes;
};

}  // namespace pulsefold::sim
