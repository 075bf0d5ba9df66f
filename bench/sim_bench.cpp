// Speed of the virtual LAN: whole rings started together and run with the default timings
// (1000 ms heartbeat interval and receive timeout, three attempts), counted in hand-overs per
// second of wall time.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "sim/scheduler.h"
#include "sim/virtual_lan.h"

namespace {

using namespace pulsefold;

// range(0): ring size; range(1): virtual minutes.
void SimulatedRing(benchmark::State& st) {
  const int members = static_cast<int>(st.range(0));
  const std::int64_t virtualMs = st.range(1) * 60000;
  std::uint64_t handOvers = 0, delivered = 0;
  for (auto _ : st) {
    sim::Scheduler sched;
    sim::VirtualLan lan(sched);
    lan.AddRing(members, sim::RingSettings{});
    lan.StartAll();
    lan.RunFor(virtualMs);
    handOvers += lan.HandOvers();
    delivered += lan.counters().delivered;
  }
  st.counters["hand-overs/s"] =
      benchmark::Counter(static_cast<double>(handOvers), benchmark::Counter::kIsRate);
  st.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  st.counters["virtual s/s"] = benchmark::Counter(
      static_cast<double>(virtualMs) / 1000.0 * static_cast<double>(st.iterations()),
      benchmark::Counter::kIsRate);
}

BENCHMARK(SimulatedRing)
    ->ArgNames({"members", "virtual_min"})
    ->Args({16, 60})
    ->Args({100, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One virtual hour of a 1000-member ring: the aim is under 10 s.
BENCHMARK(SimulatedRing)
    ->ArgNames({"members", "virtual_min"})
    ->Args({1000, 60})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
