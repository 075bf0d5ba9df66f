/*
 * Plays one parsed script on a virtual LAN: it builds the LAN and its ring, prints a header, puts
 * the script's events on the scheduler, runs virtual time to the end and prints the summaries.
 * RunScript does this in one pass, and Schedule turns an event into a scheduler callback that
 * notes it with the monitor and then acts on the LAN. These callbacks and the staggered starts
 * share a list of killed hosts, which RunScript owns. Random choices made here derive from the
 * script's seed. Host numbers must already lie within the ring, since they serve as indexes into
 * that list.
 */
#include "sim/sim_run.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "auth/key.h"
#include "auth/trailer.h"
#include "sim/ring_monitor.h"
#include "sim/sim_script.h"
#include "sim/virtual_lan.h"

namespace pulsefold::sim {

namespace {

// The arguments pass through C varargs, so each must match its conversion exactly and a
// std::string goes in as c_str(). A result longer than 511 characters is cut off.
std::string Format(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// Groups are joined by " / ": {1,2,3,5} and {4} give "1-3,5 / 4". Only neighbours in the list that
// rise by one merge, so {3,1,2} gives "3,1-2".
std::string Groups(const std::vector<std::vector<int>>& groups) {
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += " / ";
    // Runs of hosts as ranges: 1-3,5.
    for (std::size_t i = 0; i < g.size();) {
      std::size_t j = i;
      while (j + 1 < g.size() && g[j + 1] == g[j] + 1) ++j;
      if (i) out += ',';
      out += std::to_string(g[i]);
      if (j > i) out += "-" + std::to_string(g[j]);
      i = j + 1;
    }
  }
  return out;
}

// The ring key of a keyed run: from the seed, so that a run can be repeated.
auth::Key SimKey(std::uint64_t seed) {
  // Each key byte is the low byte of one draw. The constant differs from the one used for
  // staggered starts, so the two generators are seeded differently in the same run.
  std::mt19937_64 rng(seed ^ 0x6b6579);
  unsigned char bytes[auth::kKeyBytes];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  return auth::Key::FromBytes(bytes);
}

void KeySummary(const VirtualLan& lan, std::ostream& out) {
  const auth::AuthCounters c = lan.KeyCounters();
  // %llu needs unsigned long long, while std::uint64_t is unsigned long on some platforms.
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  out << "Keys\n"
      << Format("  datagrams sealed      %llu (%llu bytes of trailers)\n", n(c.sealed),
                n(c.sealed * auth::kTrailerBytes))
      << Format(
             "  exchanges             %llu challenges, %llu answers (%llu bytes without "
             "their trailers)\n",
             n(c.challenges), n(c.answers), n(c.exchangeBytes))
      << Format("  kept for an answer    %llu, handed on after it %llu\n", n(c.held), n(c.released))
      << Format("  dropped               %llu replays, %llu exchange datagrams\n",
                n(c.droppedReplay), n(c.droppedExchange));
}

// `killed[k]`: the script has stopped host k's program, so a staggered start must not start it.
void Schedule(VirtualLan& lan, RingMonitor& monitor, const ScriptEvent& e,
              std::vector<bool>& killed) {
  // The event is captured by value because the callback runs after Schedule has returned. The LAN,
  // the monitor and `killed` are captured by reference and must live until the run is over.
  lan.scheduler().At(e.atMs, [&lan, &monitor, &killed, e] {
    switch (e.kind) {
      case ScriptEvent::Kind::Kill:
        monitor.Note("kill the program on host " + std::to_string(e.host) +
                     (lan.options().refuseClosedPorts ? " (the host refuses datagrams)" : ""));
        // A staggered start reads this flag when it comes due: with a kill at 1 s and the host's
        // start drawn at 3 s, the host stays down.
        killed[static_cast<std::size_t>(e.host)] = true;
        lan.Kill(e.host);
        break;
      case ScriptEvent::Kind::Restart:
        monitor.Note("restart the program on host " + std::to_string(e.host));
        killed[static_cast<std::size_t>(e.host)] = false;
        lan.Restart(e.host);
        break;
      case ScriptEvent::Kind::Loss:
        monitor.Note(Format("loss %.2f %%", e.loss * 100));
        lan.SetLoss(e.loss);
        break;
      case ScriptEvent::Kind::Partition:
        monitor.Note("partition: " + Groups(e.groups));
        lan.Partition(e.groups);
        break;
      case ScriptEvent::Kind::Heal:
        monitor.Note("heal the partition");
        lan.Heal();
        break;
    }
  });
}

}  // namespace

int RunScript(const SimScript& script) {
  Scheduler sched;
  SegmentOptions options = script.lan;
  double initialLoss = 0;
  // A loss at time 0 becomes the LAN's initial setting, in force before any program starts; the
  // last such event wins. "--loss 5% --loss 0@30s" gives 0.05 here, and the change to 0 is
  // scheduled further down.
  for (const auto& e : script.events)
    if (e.kind == ScriptEvent::Kind::Loss && e.atMs == 0) initialLoss = e.loss;
  options.loss = initialLoss;
  options.keepOutput = false;  // the monitor prints and counts as it goes
  VirtualLan lan(sched, options);
  lan.AddRing(script.nodes, script.ring);
  if (script.keyed) lan.UseKey(SimKey(options.seed));
  RingMonitor monitor(lan);
  if (!script.quiet) monitor.print = [](const std::string& line) { std::cout << line << '\n'; };

  const auto& r = script.ring;
  std::string jitter;
  if (options.jitterUs > 0)
    jitter = Format(" + up to %.3f ms jitter", static_cast<double>(options.jitterUs) / 1000);
  // The receive timeout is widened before it is multiplied, because five times a large 32-bit
  // value would overflow.
  std::cout << Format("pulsefold-sim: %d nodes (%s ... %s), port %d\n", script.nodes,
                      lan.Address(1).c_str(), lan.Address(script.nodes).c_str(), r.port)
            << Format(
                   "  heartbeat interval %d ms, receive timeout %d ms (watchdog period %lld "
                   "ms), %d attempt%s per hand-over\n",
                   r.heartbeatInterval, r.receiveTimeout,
                   static_cast<long long>(r.receiveTimeout) * 5, r.retryCount,
                   r.retryCount == 1 ? "" : "s")
            << Format("  latency %.3f ms%s, loss %.2f %%, seed %llu, %s of virtual time\n",
                      static_cast<double>(options.latencyUs) / 1000, jitter.c_str(),
                      initialLoss * 100, static_cast<unsigned long long>(options.seed),
                      FormatDuration(script.durationMs * 1000).c_str());
  if (script.keyed) std::cout << "  keyed: every datagram sealed with one ring key\n";
  for (const auto& e : script.events)
    if (e.atMs > script.durationMs)
      std::cout << "  note: an event at " << FormatDuration(e.atMs * 1000)
                << " comes after the end of the run\n";
  // std::endl also flushes, so the header is out before a long run begins.
  std::cout << std::endl;
  if (!script.quiet) std::cout << Format("%13s  %-9s  %s\n", "virtual time", "where", "what");

  // One slot more than there are hosts: they count from 1, and slot 0 stays unused.
  std::vector<bool> killed(static_cast<std::size_t>(script.nodes) + 1);
  if (script.staggerMs > 0) {
    // The start times are drawn up front in host order, which makes them repeatable for a seed.
    // The + 1 includes the end of the span: a stagger of 1000 ms gives 0 to 1000.
    std::mt19937_64 rng(options.seed ^ 0x5eed);
    for (int k = 1; k <= script.nodes; ++k)
      sched.At(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(script.staggerMs + 1)),
               [&lan, &killed, k] {
                 if (!killed[static_cast<std::size_t>(k)]) lan.Start(k);
               });
  } else {
    lan.StartAll();
  }
  for (const auto& e : script.events)
    if (!(e.kind == ScriptEvent::Kind::Loss && e.atMs == 0)) Schedule(lan, monitor, e, killed);

  // Real time, from a clock that changes to the system time do not move. The figure differs
  // between runs even when the seed is the same.
  const auto wallStart = std::chrono::steady_clock::now();
  lan.RunUntilTime(script.durationMs);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  std::cout << (script.quiet ? "" : "\n");
  monitor.Summary(std::cout);
  if (script.keyed) KeySummary(lan, std::cout);
  std::cout << Format("(%llu events in %.2f s of wall time)\n",
                      static_cast<unsigned long long>(sched.EventsRun()), wall);
  return 0;
}

}  // namespace pulsefold::sim
