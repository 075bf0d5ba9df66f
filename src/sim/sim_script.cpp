/*
 * Turns the simulator's command line into a SimScript and holds the help text. ParseSimArgs walks
 * the arguments once and hands the values to the small parsers above it; bad input ends in a
 * UsageError. Hosts and groups can be judged only against the final ring size, and --nodes may
 * come after --kill, so they wait as text in a second list and are filled in after the walk.
 * Events stay in the order given and are not sorted by time here.
 */
#include "sim/sim_script.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pulsefold::sim {

// The figures in the text are typed by hand: 5 nodes and 60s repeat the defaults in SimScript, so
// a default changed there has to be changed here too. The const pointer has external linkage only
// because the header declares it extern.
const char* const kSimUsage =
    R"(Usage: pulsefold-sim [options]

Runs a whole Pulsefold ring on a virtual LAN, in virtual time, and prints what every node's
System Log and pop-up notices show, then a summary: for each failure the time until each node
logged it, the token's round time, the most tokens alive at once, and how often a member that
was running was reported broken (the false-alarm rate that RetryCount is tuned against).
Nothing is sent on any real network. The same options and seed give the same run.

Ring (the values every node's Pulsefold.cfg gives):
  --nodes N           members of the ring, 1 to 1024 (default 5); host k is member k
  --interval MS       Heartbeat Intervall: how long a master keeps the token (default 1000)
  --timeout MS        Receive Timeout: wait for "OK" per attempt (default 1000); the silence
                      watchdog fires after 5 x this
  --retry N           Retry: attempts per hand-over before a member is bypassed (default 3)
  --port P            the ring's UDP port (default 5000)

LAN:
  --latency MS        one-way delay of every datagram (default 0.2)
  --jitter MS         plus a random delay of up to this much (default 0)
  --loss P[@T]        lose each datagram between two hosts with chance P, from time T on
                      (default from the start); P as 0.01 or 1%; repeat to switch it on and off
  --seed N            seed for loss, jitter and staggered starts (default 1)
  --stagger T         start the programs at random moments within T instead of all at once

Script (T is a time: 90, 90s, 1.5s, 250ms, 2m, 1h; a plain number is seconds):
  --duration T        length of the run (default 60s)
  --kill K@T          kill the program on host K at T
  --restart K@T       start it again at T; its start-up runs one second later
  --refuse            a host whose program is killed answers datagrams with "Connection
                      refused", as Linux does; without it the host stays silent, as when it
                      is switched off
  --partition G@T     cut the LAN into groups at T, e.g. 1-2/3-5 (hosts left out form one
                      more group together)
  --heal T            join the groups again at T
Events at the same time happen in the order given.

Output:
  --quiet, -q         print the summary only (for large rings)
  --help, -h          this text

Every System Log line and pop-up notice of every node is printed with the virtual time and
the host, as are the script's events. The summary then gives:
  hand-overs            hand-overs begun by the masters, and how often a node took a token
  token round time      from a node taking the token to its taking it again
  tokens alive at once  the most nodes holding a token at the same moment; more than one
                        means two heartbeats run (after a partition, or with a heartbeat
                        interval longer than the watchdog period)
  heartbeat restarts    how often a watchdog restarted the heartbeat
  bypass notices        members bypassed, and how many of them were running: false alarms
                        from loss or a partition
  false-alarm rate      those false alarms per hand-over and per hour
  Failures              for each killed program, the time until each other node logged it
                        "Broken", and after a restart "Connected"

Example:
  pulsefold-sim --nodes 5 --interval 1000 --timeout 500 --retry 2 --duration 120s \
    --kill 3@30s --restart 3@60s --loss 0.01 --partition 1-2/3-5@80s --heal 90s
)";

namespace {

// from_chars must use up the text to its last character, so "12x", "1.5" and a number too large
// for 64 bits all give false. It takes a minus sign but no plus, hence the plus is cut off first.
bool ParseInt(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// strtod needs a terminated string, which a string_view does not promise, so the text is copied.
// The end pointer has to reach the end of the copy, which turns down "5x"; the finite test turns
// down "inf", "nan" and an overflow such as "1e999".
bool ParseReal(std::string_view text, double& out) {
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(out);
}

std::int32_t Int32(const std::string& option, std::string_view text, std::int64_t min) {
  std::int64_t v;
  // v has no value until ParseInt succeeds, and the order of the tests keeps it from being read
  // before that. The bounds make the cast below lossless.
  if (!ParseInt(text, v) || v < min || v > std::numeric_limits<std::int32_t>::max())
    throw UsageError(option + ": \"" + std::string(text) + "\" is not a whole number from " +
                     std::to_string(min) + " to 2147483647");
  return static_cast<std::int32_t>(v);
}

double Millis(const std::string& option, std::string_view text) {
  double v;
  if (!ParseReal(text, v) || v < 0 || v > 3.6e6)
    throw UsageError(option + ": \"" + std::string(text) + "\" is not a number of milliseconds");
  return v;
}

double Chance(const std::string& option, std::string_view text) {
  // The percent sign picks the range as well as the scale: "1%" gives 0.01, while a bare "1" gives
  // 1, a certain loss. It is cut off before parsing, so the message has to put it back.
  bool percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  double v;
  if (!ParseReal(text, v) || v < 0 || (percent ? v > 100 : v > 1))
    throw UsageError(option + ": \"" + std::string(text) + (percent ? "%" : "") +
                     "\" is not a chance from 0 to 1 (or 0% to 100%)");
  return percent ? v / 100 : v;
}

std::int64_t Time(const std::string& option, std::string_view text) {
  try {
    return ParseDuration(text);
  } catch (const UsageError& e) {
    throw UsageError(option + ": " + e.what());
  }
}

// "K@T" or "X@T": the part before and after the last "@".
std::pair<std::string_view, std::string_view> At(const std::string& option, std::string_view text,
                                                 bool optional) {
  // Both halves are views into the caller's text, so the string behind it must outlive them. With
  // `optional`, a text without "@" comes back whole, with an empty time.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) {
    if (optional) return {text, {}};
    throw UsageError(option + ": \"" + std::string(text) + "\" needs a time, as in 3@30s");
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

ScriptEvent Event(ScriptEvent::Kind kind, std::int64_t atMs) {
  ScriptEvent e{};
  e.kind = kind;
  e.atMs = atMs;
  return e;
}

}  // namespace

std::int64_t ParseDuration(std::string_view text) {
  std::string_view number = text;
  double scale = 1000;
  // The order matters: "250ms" also ends in "s", and if that unit were tried first, the rest
  // "250m" would be no number. When no unit matches, the scale stays at 1000, for plain seconds.
  const std::pair<const char*, double> units[] = {
      {"ms", 1}, {"min", 60'000}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  for (const auto& [unit, ms] : units) {
    const std::string_view u(unit);
    if (number.size() > u.size() && number.substr(number.size() - u.size()) == u) {
      number.remove_suffix(u.size());
      scale = ms;
      break;
    }
  }
  double v;
  // "1.5s" arrives here as 1.5 with scale 1000 and gives 1500. The limit of 1e15 ms leaves room
  // for a later conversion to microseconds, as 1e18 still fits into a signed 64-bit integer.
  if (!ParseReal(number, v) || v < 0 || v * scale > 1e15)
    throw UsageError("\"" + std::string(text) + "\" is not a time such as 90s, 250ms, 2m or 1h");
  return static_cast<std::int64_t>(std::llround(v * scale));
}

std::vector<std::vector<int>> ParseGroups(std::string_view text, int nodes) {
  std::vector<std::vector<int>> groups;
  // Indexed by host number, so element 0 stays unused. One table serves all groups, so "1,1" is
  // refused just like "1/1".
  std::vector<bool> seen(static_cast<std::size_t>(nodes) + 1);
  const auto bad = [&](const std::string& why) {
    return UsageError("\"" + std::string(text) + "\": " + why);
  };
  while (true) {
    const auto slash = text.find('/');
    // substr with npos takes the rest, so the last group, and below the last item, need no case of
    // their own. "1-2/3,5" gives the groups {1, 2} and {3, 5}.
    std::string_view g = text.substr(0, slash);
    std::vector<int> group;
    while (true) {
      const auto comma = g.find(',');
      const std::string_view item = g.substr(0, comma);
      const auto dash = item.find('-');
      std::int64_t from, to;
      // A single host is a range of one: without a dash both ends are read from the whole item. An
      // empty item is no number, so "", "1,,2" and "1/" are refused here.
      if (!ParseInt(item.substr(0, dash), from) ||
          !ParseInt(dash == std::string_view::npos ? item : item.substr(dash + 1), to) || from > to)
        throw bad("groups are written like 1-2/3,5");
      // This has to come before the loop: it bounds the loop and keeps the index into `seen`
      // within its size, whatever numbers were typed.
      if (from < 1 || to > nodes)
        throw bad("there are hosts 1 to " + std::to_string(nodes) + " only");
      for (auto k = from; k <= to; ++k) {
        if (seen[static_cast<std::size_t>(k)])
          throw bad("host " + std::to_string(k) + " stands in two groups");
        seen[static_cast<std::size_t>(k)] = true;
        group.push_back(static_cast<int>(k));
      }
      if (comma == std::string_view::npos) break;
      g.remove_prefix(comma + 1);
    }
    groups.push_back(std::move(group));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return groups;
}

SimScript ParseSimArgs(const std::vector<std::string>& args) {
  SimScript s;
  // Host numbers and groups are checked once the ring size is known.
  struct Pending {
    std::string option;
    std::string hosts;
    ScriptEvent event;
  };
  // Holds one entry per kill, restart and partition, in the same order as those events have in
  // s.events. The pass at the end pairs them by that order alone, so a new kind of event with
  // hosts must go into both lists and into the test there.
  std::vector<Pending> pending;
  bool refuse = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool hasValue = false;
    // Splits "--name=value" at the first "=", so the value may contain another one. The value is
    // copied out before resize cuts it off.
    if (const auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = option.substr(eq + 1);
      option.resize(eq);
      hasValue = true;
    }
    const auto flag = [&] {
      if (hasValue) throw UsageError(option + " takes no value");
    };
    // Without "=", the following argument is taken whatever it looks like, so "--retry -1" works.
    // Advancing i keeps the loop from reading it again as an option.
    const auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      flag();
      // The walk goes on after this, so a bad argument further along still throws.
      s.help = true;
    } else if (option == "--quiet" || option == "-q") {
      flag();
      s.quiet = true;
    } else if (option == "--refuse") {
      flag();
      refuse = true;
    } else if (option == "--nodes") {
      s.nodes = Int32(option, next(), 1);
      if (s.nodes > kMaxRingSize)
        throw UsageError("--nodes: at most " + std::to_string(kMaxRingSize) +
                         " members fit into a ring list of 8191 characters");
    } else if (option == "--interval") {
      s.ring.heartbeatInterval = Int32(option, next(), 0);
    } else if (option == "--timeout") {
      s.ring.receiveTimeout = Int32(option, next(), 0);
    } else if (option == "--retry") {
      s.ring.retryCount = Int32(option, next(), std::numeric_limits<std::int32_t>::min());
    } else if (option == "--port") {
      s.ring.port = Int32(option, next(), 1);
      if (s.ring.port > 65535) throw UsageError("--port: from 1 to 65535");
    } else if (option == "--latency") {
      s.lan.latencyUs = std::llround(Millis(option, next()) * 1000);
    } else if (option == "--jitter") {
      s.lan.jitterUs = std::llround(Millis(option, next()) * 1000);
    } else if (option == "--seed") {
      std::int64_t seed;
      const std::string v = next();
      if (!ParseInt(v, seed) || seed < 0) throw UsageError("--seed: \"" + v + "\" is no number");
      s.lan.seed = static_cast<std::uint64_t>(seed);
    } else if (option == "--duration") {
      s.durationMs = Time(option, next());
    } else if (option == "--stagger") {
      s.staggerMs = Time(option, next());
    } else if (option == "--loss") {
      // v has to be a named string: p and t are views into it, and a temporary from next() would
      // be gone before they are read. The same holds for the other options that call At.
      const std::string v = next();
      const auto [p, t] = At(option, v, true);
      ScriptEvent e = Event(ScriptEvent::Kind::Loss, t.empty() ? 0 : Time(option, t));
      e.loss = Chance(option, p);
      s.events.push_back(e);
    } else if (option == "--kill" || option == "--restart") {
      const std::string v = next();
      const auto [k, t] = At(option, v, false);
      const ScriptEvent e =
          Event(option == "--kill" ? ScriptEvent::Kind::Kill : ScriptEvent::Kind::Restart,
                Time(option, t));
      pending.push_back({option, std::string(k), e});
      s.events.push_back(e);
    } else if (option == "--partition") {
      const std::string v = next();
      const auto [g, t] = At(option, v, false);
      pending.push_back(
          {option, std::string(g), Event(ScriptEvent::Kind::Partition, Time(option, t))});
      s.events.push_back(pending.back().event);
    } else if (option == "--heal") {
      s.events.push_back(Event(ScriptEvent::Kind::Heal, Time(option, next())));
    } else {
      throw UsageError("unknown option \"" + args[i] + "\" (see --help)");
    }
  }
  s.lan.refuseClosedPorts = refuse;

  // Fill in the hosts of the events, now that the ring size is known.
  std::size_t p = 0;
  // p moves on only for the kinds that have a pending entry. With --kill 3@30s --loss 0.01
  // --partition 1-2/3-5@80s the loss is skipped, so the partition, third among the events, meets
  // pending[1].
  for (auto& e : s.events) {
    if (e.kind != ScriptEvent::Kind::Kill && e.kind != ScriptEvent::Kind::Restart &&
        e.kind != ScriptEvent::Kind::Partition)
      continue;
    const Pending& q = pending[p++];
    if (e.kind == ScriptEvent::Kind::Partition) {
      try {
        e.groups = ParseGroups(q.hosts, s.nodes);
      } catch (const UsageError& err) {
        throw UsageError(q.option + ": " + err.what());
      }
      continue;
    }
    std::int64_t k;
    if (!ParseInt(q.hosts, k) || k < 1 || k > s.nodes)
      throw UsageError(q.option + ": \"" + q.hosts + "\" is no host from 1 to " +
                       std::to_string(s.nodes));
    e.host = static_cast<int>(k);
  }
  return s;
}

}  // namespace pulsefold::sim
