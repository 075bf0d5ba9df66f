// Speed of the ring core: one datagram of each kind through conServerUDPRead, list rotation
// and the System Log. The node runs through its driver on a virtual-time alarm, so the watchdog
// restart that ends every datagram and the alarm it sets are part of each figure; the
// endpoints only count what is sent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_ports.h"
#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "auth/trailer.h"
#include "net/socket_util.h"
#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "ring/ring_node.h"
#include "sim/one_node.h"

namespace {

using namespace pulsefold;

class CountingServer : public ServerPort {
 public:
  void SetSink(ServerSink*) override {}
  void Open(const std::string&, std::int32_t) override {}
  void SendTo(const std::string&, std::uint16_t, const std::string& data) override {
    bytes += data.size();
    ++sends;
  }
  void Broadcast(std::uint16_t, const std::string& data) override {
    bytes += data.size();
    ++sends;
  }
  void Pause() override {}
  void Resume() override {}
  void DeliverHeld() override {}
  bool IsLocalAddress(std::uint32_t ip) const override {
    return IsLoopback(ip) || localAddresses.count(ip);
  }

  std::set<std::uint32_t> localAddresses;
  std::uint64_t bytes = 0;
  std::uint64_t sends = 0;
};

class CountingOperator : public OperatorPort {
 public:
  void ShowNotice(Color, const std::string&) override { ++calls; }
  void SetTrayIcon(TrayImage) override { ++calls; }
  void Repaint() override { ++calls; }
  void DisplayChanged(DisplayElement) override { ++calls; }
  void LogAdded(const std::string&) override { ++calls; }
  std::uint64_t calls = 0;
};

// One second later at every reading, so that each log line sorts last.
class TickingClock : public WallClock {
 public:
  explicit TickingClock(const sim::Scheduler&) {}
  LocalTime Now() const override {
    return sim::AddMilliseconds({2026, 12, 20, 8, 0, 0}, ++n_ * 1000);
  }

 private:
  mutable std::int64_t n_ = 0;
};

const char* const kOwn = "10.0.0.1";
const char* const kPeer = "10.0.0.2";

// Members 10.0.0.1, 10.0.0.2, ... in ring order; with `length`, as many as fit, then one last
// address of the length that brings the list to exactly that many characters.
std::string MakeList(int members, std::size_t length = 0) {
  std::string list;
  for (int i = 0; length ? true : i < members; ++i) {
    const std::string entry = FormatIPv4((10u << 24) + static_cast<std::uint32_t>(i) + 1);
    if (length && list.size() + 1 + entry.size() + 24 > length) break;
    if (!list.empty()) list.push_back(',');
    list.append(entry);
  }
  if (length) {
    while (length - list.size() >= 24) list += ",1.1.1.1";
    list += ",1.1.1.1";
    // Four parts of one to three digits: 4 to 12 digits are left for them.
    std::size_t digits = length - list.size() - 1 - 3;
    list.push_back(',');
    for (int part = 0; part < 4; ++part) {
      const std::size_t n = std::min<std::size_t>(3, digits - (3 - part));
      list.append(n, '1');
      if (part < 3) list.push_back('.');
      digits -= n;
    }
  }
  return list;
}

// Without typed events: the headless node's outputs are not what is measured here.
struct BenchNode
    : sim::OneNode<CountingServer, sim::ScriptedClient, CountingOperator, TickingClock> {
  explicit BenchNode(const std::string& list) : OneNode(false) {
    sim::RingSettings values;
    values.netName.clear();
    values.aliases = {{kOwn, "Server"}, {kPeer, "Backup"}};
    SetUp(list, kOwn, values);
  }
};

enum class Kind { Token, Beat, Bypass, Retry, Reset, Stop, Repeat, Stranger };

struct KindCase {
  Kind kind;
  const char* name;
};

constexpr KindCase kKinds[] = {
    {Kind::Token, "token"},   {Kind::Beat, "beat"},         {Kind::Bypass, "bypass"},
    {Kind::Retry, "retry"},   {Kind::Reset, "reset"},       {Kind::Stop, "stop"},
    {Kind::Repeat, "repeat"}, {Kind::Stranger, "stranger"},
};

// `list` starts with this node. The payload of each kind as a peer would send it; every
// iteration handles it as new (the repeat filter is cleared), except for the repeat.
void ReadDatagram(benchmark::State& st, Kind kind, const std::string& list) {
  BenchNode b(list);
  std::string data;
  std::string from = kPeer;
  switch (kind) {
    case Kind::Token:
    case Kind::Beat:
      break;  // below
    case Kind::Repeat:
      data = MakeBeat(RotateList(list));  // the peer has just become master
      break;
    case Kind::Bypass:
      data = MakeBypass("10.0.0.5");
      break;
    case Kind::Retry:
      data = kRetryNotice;
      break;
    case Kind::Reset:
      data = "R";
      break;
    case Kind::Stop:
      data.assign("Z,").append(list, 0, list.size() - 2);
      break;
    case Kind::Stranger:
      data = MakeBeat(RotateList(list));
      from = "192.168.1.50";
      break;
  }
  const Arrival arrival{from, 40000, 5000};
  // In a ring every token and beat carries the list its receiver holds: a cycle of them, each
  // the rotation of the one before.
  std::vector<Payload> cycle;
  if (kind == Kind::Token || kind == Kind::Beat) {
    std::string held = list;
    for (std::size_t i = 0; i < EntryCount(list); ++i) {
      cycle.push_back(MakePayload(kind == Kind::Beat ? MakeBeat(held) : held));
      held = RotateList(held);
    }
    data = *cycle[0];
  }
  const Payload payload = MakePayload(data);
  b.driver.conServerUDPRead(payload, arrival);  // the first bypass logs; later ones do not
  std::size_t next = 1;
  for (auto _ : st) {
    if (kind != Kind::Repeat) b.node.state().LastDatagram.clear();
    if (!cycle.empty()) {
      b.driver.conServerUDPRead(cycle[next], arrival);
      next = next + 1 == cycle.size() ? 0 : next + 1;
      continue;
    }
    b.driver.conServerUDPRead(payload, arrival);
  }
  benchmark::DoNotOptimize(b.server.bytes);
  st.counters["bytes"] = static_cast<double>(data.size());
}

// The master's share of a hop: a token of `members` arrives, the node answers "OK" and beats,
// by one broadcast or (unicast) one send per member through the port's default SendToEach.
void TakeTokenAndBeat(benchmark::State& st, bool unicast, int members) {
  const std::string list = MakeList(members);
  BenchNode b(list);
  b.node.SetUnicast(unicast);
  const Arrival arrival{kPeer, 40000, 5000};
  const Payload token = MakePayload(list);
  for (auto _ : st) {
    b.node.state().LastDatagram.clear();
    b.driver.conServerUDPRead(token, arrival);
  }
  st.counters["sends"] =
      benchmark::Counter(static_cast<double>(b.server.sends), benchmark::Counter::kAvgIterations);
  st.counters["bytes"] = static_cast<double>(list.size() + 1);
}

// The server endpoint's sends over one real socket, as UdpServer makes them: SendToEach in
// batches that wait for buffer room, SendTo one datagram.
class SocketServer : public ServerPort {
 public:
  explicit SocketServer(int fd) : fd_(fd) {}
  void SetSink(ServerSink*) override {}
  void Open(const std::string&, std::int32_t) override {}
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) override {
    net::SendDatagram(fd_, net::MakeAddress(*ParseIPv4(ip), port), data);
  }
  void Broadcast(std::uint16_t, const std::string&) override {}
  std::size_t SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                         const std::string& data) override {
    return net::SendToEach(fd_, to, port, data, 20);
  }
  void Pause() override {}
  void Resume() override {}
  void DeliverHeld() override {}
  bool IsLocalAddress(std::uint32_t) const override { return false; }

 private:
  int fd_;
};

// sendmmsg: the node's batched path; sendto: one call per member; keyed: a keyed node's,
// through the keyed server endpoint, which seals what it sends.
enum class FanOut { Batched, OneByOne, Keyed };

// The same fan-out over a real socket: one beat of `members` entries to `members` loopback
// addresses (127.0.0.1, 127.0.0.2, ...), where one socket bound to all of them takes what its
// buffer holds. Loopback hands each datagram to the receiver inside the send call, so this is
// an upper bound for a network interface, which only queues it.
void FanOutSocket(benchmark::State& st, FanOut how, int members) {
  const int receiver = net::OpenUdpSocket();
  const int sender = net::OpenUdpSocket();
  sockaddr_in any = net::MakeAddress(INADDR_ANY, 0);
  ::bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t port = ntohs(bound.sin_port);
  std::vector<std::uint32_t> to;
  for (int i = 0; i < members; ++i) to.push_back(0x7F000001u + static_cast<std::uint32_t>(i));
  const std::string beat = "B" + MakeList(members);
  unsigned char bytes[auth::kKeyBytes] = {7};
  const auth::Key key = auth::Key::FromBytes(bytes);
  auth::DatagramGuard guard(key, 0x7F000001u);
  SocketServer inner(sender);
  std::int64_t now = 0;
  auth::AuthServerPort keyed(inner, guard, [&now] { return ++now; });
  std::size_t failed = 0;
  std::vector<char> drain(kMaxDatagram);
  for (auto _ : st) {
    switch (how) {
      case FanOut::Batched:
        failed += net::SendToEach(sender, to, port, beat, 0);
        break;
      case FanOut::OneByOne:
        for (const std::uint32_t a : to)
          failed += net::TrySend(sender, net::MakeAddress(a, port), beat) != 0;
        break;
      case FanOut::Keyed:
        failed += keyed.SendToEach(to, port, beat);
        break;
    }
    st.PauseTiming();
    while (::recv(receiver, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    st.ResumeTiming();
  }
  st.counters["failed"] = static_cast<double>(failed);
  st.counters["bytes"] =
      static_cast<double>(beat.size() + (how == FanOut::Keyed ? auth::kTrailerBytes : 0));
  ::close(sender);
  ::close(receiver);
}

void RotateLong(benchmark::State& st) {
  const std::string list = MakeList(0, 8191);
  for (auto _ : st) {
    std::string rotated = RotateList(list);
    benchmark::DoNotOptimize(rotated);
  }
}

void AddLogMessageFull(benchmark::State& st) {
  BenchNode b(MakeList(16));
  for (std::size_t i = 0; i < kMaxLogLines; ++i) b.AddLogMessage("Broken : Server to Backup");
  for (auto _ : st) b.AddLogMessage("Connected : Server to Backup");
  benchmark::DoNotOptimize(b.op.calls);
}

// The check every token and beat passes before the repeat filter, on a valid list of about
// 8 KB (the whole list is read).
void RingListCheckLong(benchmark::State& st) {
  std::string list = FormatIPv4(10u << 24 | 1);
  for (std::uint32_t i = 2; list.size() + 16 <= kMaxRingList; ++i)
    list.append(",").append(FormatIPv4(0xC0A80000u + i));
  for (auto _ : st) benchmark::DoNotOptimize(IsRingList(list));
  st.counters["bytes"] = static_cast<double>(list.size());
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string shortList = MakeList(16);
  static const std::string longList = MakeList(0, 8191);
  for (const auto& k : kKinds) {
    benchmark::RegisterBenchmark(
        (std::string("conServerUDPRead/") + k.name + "/16").c_str(),
        [k](benchmark::State& st) { ReadDatagram(st, k.kind, shortList); });
    benchmark::RegisterBenchmark((std::string("conServerUDPRead/") + k.name + "/8191").c_str(),
                                 [k](benchmark::State& st) { ReadDatagram(st, k.kind, longList); });
  }
  for (const int members : {10, 50, 200}) {
    for (const bool unicast : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string("TakeTokenAndBeat/") + (unicast ? "unicast/" : "broadcast/") +
           std::to_string(members))
              .c_str(),
          [=](benchmark::State& st) { TakeTokenAndBeat(st, unicast, members); });
    }
    const std::pair<FanOut, const char*> fanOuts[] = {
        {FanOut::Batched, "sendmmsg"}, {FanOut::OneByOne, "sendto"}, {FanOut::Keyed, "keyed"}};
    for (const auto& [how, name] : fanOuts) {
      benchmark::RegisterBenchmark(
          (std::string("FanOutSocket/") + name + "/" + std::to_string(members)).c_str(),
          [how = how, members](benchmark::State& st) { FanOutSocket(st, how, members); })
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("RotateList/8191", RotateLong);
  benchmark::RegisterBenchmark("IsRingList/8K", RingListCheckLong);
  benchmark::RegisterBenchmark("AddLogMessage/full", AddLogMessageFull);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
