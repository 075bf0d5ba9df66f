// Drives one RingNode through a sequence of steps decoded from the input and checks its
// invariants after every step. The node runs in virtual time over the recording ports.
//
// Input: a 5-byte header that configures the node, then steps until the input ends.
//   header  retry, heartbeat, receive timeout, ring shape, flags (see Configure)
//   step    one op byte (op % 9), then its operands:
//     0 datagram         source, u16 length, bytes
//     1 long datagram    source, prefix, u16 length, pattern length, pattern: the prefix and
//                        then the pattern repeated up to the length (big lists, cheaply)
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/node_driver.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"
#include "sim/invariants.h"
#include "sim/recording_ports.h"
#include "sim/scheduler.h"

namespace {

using namespace pulsefold;

constexpr std::uint16_t kRingPort = 5000;
constexpr std::size_t kMaxLoopBack = 64;
constexpr std::uint64_t kMaxEventsPerStep = 256;
const char* const kStranger = "192.168.77.5";

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = Byte();
    return static_cast<std::uint16_t>(lo | Byte() << 8);
  }
  std::string Bytes(std::size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Failures that last for a given number of calls, so that an input can switch the network
// off and on; a failure that never ends would only repeat the same path, slowly.
class FlakyServer : public sim::ScriptedServer {
 public:
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    MaybeFail();
    ScriptedServer::SendTo(ip, port, data);
  }
  void Broadcast(std::uint16_t port, const std::string& data) override {
    MaybeFail();
    ScriptedServer::Broadcast(port, data);
  }
  int succeeding = 0, failing = 0;

 private:
  void MaybeFail() {
    if (succeeding > 0) {
      --succeeding;
    } else if (failing > 0) {
      --failing;
      throw NetError(SocketErrorMessage(10051, "Network is unreachable."));
    }
  }
};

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

[[noreturn]] void Violated(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant violated: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Harness {
  sim::Scheduler sched;
  sim::SimWallClock clock{sched};
  sim::RecordingOperator op;
  FlakyServer server;
  FlakyClient client;
  RingNode node{NodePorts{&server, &client, &op, &clock}};
  sim::SchedulerAlarm alarm{sched, [this] { driver.OnAlarm(); }};
  NodeDriver driver{node, alarm};
  std::vector<std::string> members;
  std::deque<std::string> loopBack;  // broadcasts on their way back to the sender

  // Small timings and retry counts so that short inputs reach hand-overs, bypasses and the
  // watchdog; the ring shapes include an empty entry, a duplicate, and an own address that is
  // empty or missing from the list.
  void Configure(Input& in) {
    NodeState& s = node.state();
    s.RetryCount = static_cast<int>(in.Byte() % 6) - 1;
    s.HeartbeatInterval = in.Byte() % 64;
    s.ReceiveTimeout = in.Byte() % 32;
    const std::uint8_t shape = in.Byte();
    const std::uint8_t flags = in.Byte();
    const int n = 1 + shape % 8;
    for (int i = 1; i <= n; ++i) members.push_back("10.0.0." + std::to_string(i));
    std::string list;
    for (const auto& m : members) list += (list.empty() ? "" : ",") + m;
    if (flags & 1) list += ",";
    if (flags & 2) list += "," + members[0];
    s.ServerList = list;
    const int own = (shape >> 3) % (n + 2);
    s.OwnIP = own < n ? members[own] : own == n ? "" : "10.0.0.99";
    s.Port = kRingPort;
    s.ShowMessage = (flags & 4) ? "N" : "Y";
    s.MessageTime = 3000;
    if (flags & 8) {
      // Two names equal but for case, an alias that is another member's address, and an
      // alias that is also a key.
      s.AliasList = {"10.0.0.1", "Server",   "10.0.0.2", "SERVER",
                     "10.0.0.3", "10.0.0.4", "server",   "10.0.0.5"};
    }
    node.SetConfiguredMembers(list);
    if (auto ip = ParseIPv4(s.OwnIP)) server.localAddresses.insert(*ip);
    node.tmrWatchdog().SetInterval(s.ReceiveTimeout * 5, 0);
    node.tmrAutoSend().SetInterval(s.HeartbeatInterval, 0);
    node.tmrWatchdog().Enable(0);
    driver.Rearm();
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
      const std::size_t length = in.U16() % (kMaxDatagram + 8);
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
        sched.Step();
        break;
      case 5:
        ClientError(in);
        break;
      case 6: {
        const std::uint8_t bits = in.Byte();
        server.succeeding = bits & 3;
        server.failing = (bits >> 2) & 7;
        client.failingSends = (bits >> 5) & 3;
        client.failingOpens = bits >> 7;
        break;
      }
      case 7:
        sched.RunUntil(sched.Now() + in.Byte() * 4, kMaxEventsPerStep);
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
                 op, static_cast<long long>(sched.Now()), s.ServerList.c_str(),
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
  }

  void Check() {
    sim::NodeSurroundings around;
    around.serverPaused = server.paused;
    around.clientListening = client.Waiting();
    around.alarmArmed = alarm.Armed();
    if (const auto broken = sim::BrokenInvariant(node, around)) Violated("invariant:", *broken);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  static const bool trace = std::getenv("FUZZ_NODE_TRACE") != nullptr;
  Harness h;
  h.Configure(in);
  h.Check();
  while (!in.AtEnd()) {
    const int op = h.Step(in);
    h.Drain();
    if (trace) h.Trace(op);
    h.Check();
  }
  return 0;
}
