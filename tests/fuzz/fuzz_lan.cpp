// Runs a ring of two or three nodes on the virtual LAN, each started through its own
// Pulsefold.cfg, so that tokens, beats and bypass notices of real nodes meet; the input
// stops, restarts, cuts and injects. RingInvariants are checked after every event.
//
// Input: a header, then steps until the input ends.
//   header  hosts byte: 2 + b % 2 hosts (bit 1: one more listed member that no host holds,
//           bit 2: hosts refuse closed ports, bits 3-4: own address line: blank, own, a
//           member's, bit 5: the last host lists the ring in another order, bits 6-7: hosts
//           started at once, one by one, all but the last, all);
//           latency byte (x 20 us), jitter byte (x 4 us), seed byte, start-up delay byte (ms),
//           shape byte (see ListOf), then the values of DecodeSettings
//   step    op byte (op % 10), then its operands:
//     0 run       byte x 8 ms
//     1 steps     1 + byte % 8 events
//     2 inject    from (byte: host, stranger, loopback), to (byte: host or broadcast),
//                 kind byte: token, beat, bypass, retry, reset, stop, raw (length byte, bytes)
//     3 kill      host byte (bit 7: refuse afterwards)
//     4 restart   host byte
//     5 partition group bits (two per host); all zero heals
//     6 link loss two host bytes, loss byte (0, 10 %, 50 %, 100 %, the LAN's)
//     7 latency   two host bytes, byte x 50 us (0: the LAN's)
//     8 cut       two host bytes, bit 7 of the first: reconnect
//     9 LAN loss  byte / 255
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ring/datagram.h"
#include "ring/ring_list.h"
#include "sim/invariants.h"
#include "sim/scheduler.h"
#include "sim/virtual_lan.h"

namespace {

using namespace pulsefold;
using fuzz::Input;

constexpr std::int32_t kRingPort = 5000;
// Bounds per input: a few rounds of the ring are enough for every path; more only repeats.
constexpr std::size_t kMaxSteps = 256;
constexpr std::uint64_t kMaxEvents = 400;
constexpr std::int64_t kMaxVirtualMs = 10000;
const char* const kStranger = "192.168.77.5";

struct Ring {
  sim::Scheduler sched;
  sim::VirtualLan lan;
  sim::RingInvariants invariants;
  std::vector<std::string> members;  // the ring as configured, hosts first
  std::string list;
  std::uint64_t events = 0;

  explicit Ring(sim::SegmentOptions options)
      : lan(sched, options),
        invariants(lan, [](const std::string& what) { fuzz::Violated("ring invariant:", what); }) {}

  int Hosts() const { return lan.HostCount(); }
  int HostByte(Input& in) { return 1 + in.Byte() % Hosts(); }

  void Configure(Input& in, std::uint8_t hostsByte) {
    const int n = 2 + hostsByte % 2;
    for (int k = 1; k <= n; ++k) members.push_back(sim::HostAddress(k, n));
    if (hostsByte & 2) members.push_back("10.77.0.200");
    fuzz::RingConfig c;
    c.members = members;
    c.list = fuzz::ListOf(members, in.Byte());
    list = c.list;
    fuzz::DecodeSettings(in, c, kRingPort, 64, 32);
    const int ownLine = (hostsByte >> 3) & 3;
    for (int k = 1; k <= n; ++k) {
      fuzz::RingConfig mine = c;
      mine.ownIp = ownLine == 1 ? members[k - 1] : ownLine == 2 ? members[k % n] : "";
      if ((hostsByte & 0x20) && k == n) {
        std::vector<std::string> reversed(members.rbegin(), members.rend());
        mine.list = fuzz::ListOf(reversed, 0);
      }
      lan.AddHost(members[k - 1], mine.Text());
      invariants.ringOf[k] = mine.list;
    }
    // Lists that are not one ring in one order meet as beats that are no rotation of either.
    if (hostsByte & 0x20) invariants.listsAreRotations = false;
    const int start = hostsByte >> 6;
    for (int k = 1; k <= n; ++k) {
      if (start == 2 && k == n) break;
      lan.Start(k);
      if (start == 1) Run(lan.options().startupDelayMs + 1);
    }
  }

  // Every event up to `ms` from now, each followed by the checks, within the budget.
  void Run(std::int64_t ms) {
    const std::int64_t until = std::min(sched.Now() + ms, kMaxVirtualMs);
    while (events < kMaxEvents) {
      const auto next = sched.NextTimeMicros();
      if (!next || *next > until * 1000) {
        if (until > sched.Now()) sched.RunUntil(until);
        return;
      }
      StepOne();
    }
  }
  void StepOne() {
    if (events >= kMaxEvents || sched.NowMicros() > kMaxVirtualMs * 1000) return;
    if (lan.Step()) ++events;
  }

  // The configured list as written (empty entries and repeats included), turned on.
  std::string Rotation(Input& in) const {
    std::string r = list;
    for (int n = in.Byte() % 8; n > 0; --n) r = RotateList(r);
    return r;
  }

  void Inject(Input& in) {
    const std::uint8_t from = in.Byte(), to = in.Byte(), kind = in.Byte();
    std::string fromIp = from % 8 < 5   ? members[from % members.size()]
                         : from % 8 < 7 ? kStranger
                                        : "127.0.0.1";
    const std::string toIp =
        to % 4 == 3 ? "255.255.255.255" : lan.Address(1 + to % static_cast<unsigned>(Hosts()));
    std::string data;
    switch (kind % 8) {
      case 0:
        data = Rotation(in);
        break;
      case 1:
        data = "B" + Rotation(in);
        break;
      case 2:
        data = MakeBypass(members[in.Byte() % members.size()]);
        break;
      case 3:
        data = std::string(kRetryNotice);
        break;
      case 4:
        data = "R";
        break;
      case 5:
        // A stop empties the list of whoever takes it: no rotation of the ring any more.
        data = "Z" + Rotation(in);
        invariants.listsAreRotations = false;
        break;
      default:
        data = in.Bytes(in.Byte());
        invariants.listsAreRotations = false;
        break;
    }
    lan.Inject(fromIp, 40000, toIp, kRingPort, data);
  }

  void Step(Input& in) {
    switch (in.Byte() % 10) {
      case 0:
        Run(in.Byte() * 8);
        break;
      case 1:
        for (int n = 1 + in.Byte() % 8; n > 0; --n) StepOne();
        break;
      case 2:
        Inject(in);
        break;
      case 3: {
        const std::uint8_t b = in.Byte();
        lan.Kill(1 + (b & 0x7f) % Hosts(), (b & 0x80) != 0);
        break;
      }
      case 4:
        lan.Restart(HostByte(in));
        break;
      case 5: {
        const std::uint8_t bits = in.Byte();
        if (bits == 0) {
          lan.Heal();
          break;
        }
        std::vector<std::vector<int>> groups(3);
        for (int k = 1; k <= Hosts(); ++k) {
          const int g = (bits >> (2 * (k - 1))) & 3;
          if (g < 3) groups[g].push_back(k);
        }
        groups.erase(std::remove_if(groups.begin(), groups.end(),
                                    [](const std::vector<int>& g) { return g.empty(); }),
                     groups.end());
        lan.Partition(groups);
        break;
      }
      case 6: {
        const int a = HostByte(in), b = HostByte(in);
        static constexpr double kLoss[] = {0, 0.1, 0.5, 1, -1};
        lan.SetLinkLoss(a, b, kLoss[in.Byte() % 5]);
        break;
      }
      case 7: {
        const int a = HostByte(in), b = HostByte(in);
        const std::uint8_t l = in.Byte();
        lan.SetLinkLatency(a, b, l == 0 ? -1 : l * 50);
        break;
      }
      case 8: {
        const std::uint8_t a = in.Byte();
        const int b = HostByte(in);
        const int ha = 1 + (a & 0x7f) % Hosts();
        if (a & 0x80)
          lan.Reconnect(ha, b);
        else
          lan.Disconnect(ha, b);
        break;
      }
      case 9:
        lan.SetLoss(in.Byte() / 255.0);
        break;
    }
    invariants.CheckAll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t hosts = in.Byte();
  sim::SegmentOptions options;
  options.latencyUs = in.Byte() * 20;
  options.jitterUs = in.Byte() * 4;
  options.seed = in.Byte();
  options.startupDelayMs = in.Byte();
  options.refuseClosedPorts = (hosts & 4) != 0;
  options.keepOutput = false;
  Ring ring(options);
  ring.Configure(in, hosts);
  ring.invariants.CheckAll();
  for (std::size_t steps = 0; steps < kMaxSteps && !in.AtEnd(); ++steps) ring.Step(in);
  // What the input made the ring do, for writing seeds: FUZZ_LAN_TRACE=1 fuzz_lan <file>.
  static const bool trace = std::getenv("FUZZ_LAN_TRACE") != nullptr;
  if (trace) {
    const auto& c = ring.lan.counters();
    std::fprintf(stderr,
                 "t=%lld events=%llu hand-overs=%llu most tokens=%d sent=%llu lost=%llu "
                 "cut=%llu refused=%llu rotations checked=%d\n",
                 static_cast<long long>(ring.sched.Now()),
                 static_cast<unsigned long long>(ring.events),
                 static_cast<unsigned long long>(ring.lan.HandOvers()), ring.lan.MostTokensAlive(),
                 static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.lost),
                 static_cast<unsigned long long>(c.cut), static_cast<unsigned long long>(c.refused),
                 ring.invariants.listsAreRotations);
  }
  return 0;
}
