// Drives one RingNode through a sequence of steps decoded from the input and checks its
// invariants after every step and every event. The node is configured through the start-up,
// from a Pulsefold.cfg decoded from the input, and runs in virtual time over the recording
// ports. Every input is bounded in steps, events and virtual time, so that none takes long.
//
// Input: a header that configures the node, then steps until the input ends.
//   header  ring byte: members 1 + b % 8 (10.0.0.1, ...), own address (b >> 3) % (members + 4):
//           a member, blank found as the last member, blank found as nothing, 10.0.0.99 (not
//           listed), 127.0.0.1; shape byte (see ListOf); the values of DecodeSettings
//   step    one op byte (op % 9), then its operands:
//     0 datagram         source, u16 length, bytes
//     1 long datagram    source, prefix, length byte (below 240: x 4; else 8184 + b - 240),
//                        pattern length, pattern: the prefix and then the pattern repeated up to
//                        the length (big lists, cheaply)
//     2 loop-back        the oldest broadcast the node sent comes back to it
//     3 client datagram  choice (and for some choices a source, a length and bytes)
//     4 next event       the earliest timer or client deadline runs
//     5 client error     choice (and for the last choice a length and bytes)
//     6 failures         bits 0-1: server sends that still succeed, 2-4: server sends that
//                        fail after them, 5-6: client sends that fail, 7: the client's next
//                        open fails
//     7 advance time     byte x 4 milliseconds
//     8 clock jump       s16 hours added to the wall clock (months, years, backwards)
//   source  low 3 bits: 0-3 a member, 4 the own address, 5 loopback, 6 a stranger,
//           7 a raw address (length byte, bytes); bit 7 set: arrives on local port 0
// Integers are little-endian; a field cut short by the end of the input reads as zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"
#include "sim/one_node.h"
#include "startup/startup.h"

namespace {

using namespace pulsefold;
using fuzz::Input;
using fuzz::Violated;

constexpr std::uint16_t kRingPort = 5000;
// Bounds per input. More steps or events than these only repeat paths already taken (the
// timers coalesce missed periods), and each event with a list of 8 KB costs copies of it.
constexpr std::size_t kMaxSteps = 512;
constexpr std::uint64_t kMaxEvents = 256;
constexpr std::uint64_t kMaxEventsPerStep = 32;
constexpr std::int64_t kMaxVirtualMs = 30000;
constexpr std::size_t kMaxLoopBack = 16;
const char* const kStranger = "192.168.77.5";

// Client failures that last for a given number of calls, so that an input can switch the
// network off and on; a failure that never ends would only repeat the same path, slowly.
class FlakyClient : public sim::ScriptedClient {
 public:
  void Open() override {
    if (!IsOpen() && failingOpens > 0) {
      --failingOpens;
      throw NetError("Cannot allocate socket.");
    }
    ScriptedClient::Open();
  }
  void Send(const std::string& data) override {
    if (failingSends > 0) {
      --failingSends;
      throw NetError(SocketErrorMessage(10065, "No route to host."));
    }
    ScriptedClient::Send(data);
  }
  int failingOpens = 0, failingSends = 0;
};

struct Harness
    : sim::OneNode<sim::ScriptedServer, FlakyClient, sim::RecordingOperator, sim::SimWallClock> {
  Harness() { server.failMessage = SocketErrorMessage(10051, "Network is unreachable."); }
  std::vector<std::string> members;
  std::deque<std::string> loopBack;  // broadcasts on their way back to the sender

  std::uint64_t eventsRun = 0;  // weighed by the list's length

  // Through the start-up, as a program reads its file: the list, the own address and the
  // values come from the input.
  void Configure(Input& in) {
    const std::uint8_t ring = in.Byte();
    const std::uint8_t shape = in.Byte();
    fuzz::RingConfig c;
    const int n = 1 + ring % 8;
    for (int i = 1; i <= n; ++i) c.members.push_back("10.0.0." + std::to_string(i));
    members = c.members;
    c.list = fuzz::ListOf(c.members, shape);
    const int own = (ring >> 3) % (n + 4);
    std::string found;
    if (own < n) {
      c.ownIp = c.members[own];
    } else if (own == n) {
      found = c.members[n - 1];
    } else if (own == n + 2) {
      c.ownIp = "10.0.0.99";
    } else if (own == n + 3) {
      c.ownIp = "127.0.0.1";
    }
    fuzz::DecodeSettings(in, c, kRingPort, 64, 32);
    StartupEnv env;
    env.loadConfig = [text = c.Text()] { return ConfigFile{true, false, text}; };
    env.getLocalIP = [found](const NodeState&) { return found; };
    if (const auto failed = Start(env)) Violated("start-up:", *failed);
    if (auto ip = ParseIPv4(node.state().OwnIP)) server.localAddresses.insert(*ip);
  }

  // The events due by `until`, one at a time with the checks after each, within the budget.
  void RunUntil(std::int64_t until) {
    until = std::min(until, kMaxVirtualMs);
    for (std::uint64_t n = 0; n < kMaxEventsPerStep && eventsRun < kMaxEvents; ++n) {
      const auto next = sched.NextTime();
      if (!next || *next > until) {
        if (until > sched.Now()) sched.RunUntil(until);
        return;
      }
      RunOne();
    }
  }
  // An event with a long list costs more of the budget: a hand-over may turn the list once per
  // entry (SkipOwnAddress), a list of 8 KB a thousand times.
  void RunOne() {
    if (eventsRun >= kMaxEvents || !sched.Step()) return;
    eventsRun += 1 + node.state().ServerList.size() / 256;
    Drain();
    Check();
  }

  std::string OwnOrLoopback() const {
    return ParseIPv4(node.state().OwnIP) ? node.state().OwnIP : "127.0.0.1";
  }

  void Source(Input& in, std::string& ip, std::uint16_t& localPort) {
    const std::uint8_t s = in.Byte();
    localPort = (s & 0x80) ? 0 : kRingPort;
    switch (s & 7) {
      case 4:
        ip = OwnOrLoopback();
        break;
      case 5:
        ip = "127.0.0.1";
        break;
      case 6:
        ip = kStranger;
        break;
      case 7:
        ip = in.Bytes(in.Byte() % 24);
        break;
      default:
        ip = members[(s >> 3) % members.size()];
        break;
    }
  }

  void Datagram(Input& in, bool pattern) {
    std::string ip;
    std::uint16_t localPort = 0;
    Source(in, ip, localPort);
    std::string data;
    if (!pattern) {
      data = in.Bytes(in.U16() % (kMaxDatagram + 8));
    } else {
      static const char* const kPrefixes[] = {"", "B", "XX - ", "Z", "A", "R"};
      data = kPrefixes[in.Byte() % 6];
      const std::uint8_t l = in.Byte();
      const std::size_t length = l < 240 ? l * 4u : kMaxDatagram - 8 + (l - 240u);
      const std::string unit = in.Bytes(1 + in.Byte() % 32);
      if (!unit.empty())
        while (data.size() < length) data += unit;
      data.resize(std::min(data.size(), length));
    }
    server.Deliver(data, ip, 40000, localPort);
  }

  void ClientDatagram(Input& in) {
    const std::string& next = node.state().NextNode;
    switch (in.Byte() % 6) {
      case 0:
        client.Reply("OK", next);
        break;
      case 1:
        client.Reply("OK", kStranger);
        break;
      case 2:
        client.Reply("OK", "127.0.0.1");
        break;
      case 3:
        client.Reply("ok", next);
        break;
      case 4:
        client.Reply(in.Bytes(in.U16() % (kMaxDatagram + 8)), next);
        break;
      default: {
        std::string ip;
        std::uint16_t localPort = 0;
        Source(in, ip, localPort);
        client.Reply(in.Bytes(in.Byte()), ip);
        break;
      }
    }
  }

  void ClientError(Input& in) {
    switch (in.Byte() % 5) {
      case 0:
        client.Error(SocketErrorMessage(10054, "Connection reset by peer."));
        break;
      case 1:
        client.Error("Cannot allocate socket.");
        break;
      case 2:
        client.Error("#\r");
        break;
      case 3:
        client.Error("\r#");
        break;
      default:
        client.Error(in.Bytes(in.Byte()));
        break;
    }
  }

  int Step(Input& in) {
    const int op = in.Byte() % 9;
    switch (op) {
      case 0:
        Datagram(in, false);
        break;
      case 1:
        Datagram(in, true);
        break;
      case 2:
        if (!loopBack.empty()) {
          const std::string data = std::move(loopBack.front());
          loopBack.pop_front();
          server.Deliver(data, OwnOrLoopback());
        }
        break;
      case 3:
        ClientDatagram(in);
        break;
      case 4:
        RunOne();
        break;
      case 5:
        ClientError(in);
        break;
      case 6: {
        const std::uint8_t bits = in.Byte();
        std::set<int> failing;  // after the sends that still succeed
        for (int i = 0; i < ((bits >> 2) & 7); ++i) failing.insert((bits & 3) + i);
        server.FailSends(failing);
        client.failingSends = (bits >> 5) & 3;
        client.failingOpens = bits >> 7;
        break;
      }
      case 7:
        RunUntil(sched.Now() + in.Byte() * 4);
        break;
      case 8:
        clock.SetOffset(static_cast<std::int16_t>(in.U16()) * std::int64_t{3600000});
        break;
    }
    return op;
  }

  // One line per step, for reading a crash reproducer: FUZZ_NODE_TRACE=1 fuzz_node <file>.
  void Trace(int op) {
    const NodeState& s = node.state();
    const auto& c = node.counters();
    auto U = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "op %d t=%lld list=%.48s%s next=%.24s handover=%d autosend=%d handled=%llu "
                 "dropped=%llu handovers=%llu bypasses=%llu offline=%zu log=%zu\n",
                 op, static_cast<long long>(sched.Now()), s.ServerList.str().c_str(),
                 s.ServerList.size() > 48 ? "..." : "", s.NextNode.c_str(), node.HandOverRunning(),
                 node.tmrAutoSend().Enabled(), U(c.handled), U(c.dropped), U(c.handOvers),
                 U(c.bypasses), node.display().lstOffline.size(), node.display().lstMessage.size());
  }

  // Keeps the recordings small and queues the node's broadcasts for loop-back.
  void Drain() {
    for (auto& sent : server.sent) {
      if (sent.ip == "255.255.255.255" && loopBack.size() < kMaxLoopBack)
        loopBack.push_back(std::move(sent.data));
    }
    server.sent.clear();
    client.sent.clear();
    op.notices.clear();
    op.trayImages.clear();
    op.changes.clear();
    op.logLines.clear();
    events.events.clear();
  }

  void Check() {
    if (const auto broken = Broken()) Violated("invariant:", *broken);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  static const bool trace = std::getenv("FUZZ_NODE_TRACE") != nullptr;
  Harness h;
  h.Configure(in);
  h.Drain();
  h.Check();
  for (std::size_t steps = 0; steps < kMaxSteps && !in.AtEnd(); ++steps) {
    const int op = h.Step(in);
    h.Drain();
    if (trace) h.Trace(op);
    h.Check();
  }
  return 0;
}
