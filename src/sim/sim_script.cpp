/*
 * Turns command-line arguments into a SimScript and builds the help text, both from one option
 * table. ParseSimArgs looks up the row for an argument and calls its reader, which checks the
 * value and stores it in a shared SimArgs. Host numbers and groups depend on the ring size, which
 * may come later on the command line, so they wait as text and are resolved in a second pass. That
 * pass matches waiting texts to events by position, so both lists must grow in the same order. Bad
 * input leaves as a UsageError, with the option's name put in front where a value parser does not
 * know it.
 */
#include "sim/sim_script.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pulsefold::sim {

namespace {

constexpr const char* kUsageHead = R"(Usage: pulsefold-sim [options]

Runs a whole Pulsefold ring on a virtual LAN, in virtual time, and prints what every node's
System Log and pop-up notices show, then a summary: for each failure the time until each node
logged it, the token's round time, the most tokens alive at once, and how often a member that
was running was reported broken (the false-alarm rate that RetryCount is tuned against).
Nothing is sent on any real network. The same options and seed give the same run.
)";

// The raw string opens with a newline, which leaves a blank line after the last option group. The
// backslash in the example is printed as it stands.
constexpr const char* kUsageTail = R"(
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
  Keys                  with --key: the datagrams sealed and their trailers' bytes, the
                        challenges and answers of the exchanges and their bytes, what was
                        kept for an answer and handed on after it, and what was dropped

Example:
  pulsefold-sim --nodes 5 --interval 1000 --timeout 500 --retry 2 --duration 120s \
    --kill 3@30s --restart 3@60s --loss 0.01 --partition 1-2/3-5@80s --heal 90s
)";

// Options and help in two columns, the help wrapped at `width`.
constexpr std::size_t kUsageColumn = 22, kUsageWidth = 92;

}  // namespace

namespace {

// std::from_chars takes no leading "+", so it is removed first. The whole text must be used up:
// "12x" stops at the x and fails, as does a number beyond 64 bits. `out` has a meaning only when
// the result is true, so callers test that first.
bool ParseInt(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The copy gives strtod the terminating null that a string_view lacks. Empty text must be refused
// up front, because strtod would stop at the start, which is also the end, and that would pass for
// success. isfinite turns away "inf", "nan" and overflows such as 1e999.
bool ParseReal(std::string_view text, double& out) {
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(out);
}

// The value is read as 64 bits and compared with both limits before the cast, so nothing is
// truncated. `min` must be the true lower limit of the option, since the message quotes it.
std::int32_t Int32(const std::string& option, std::string_view text, std::int64_t min) {
  std::int64_t v;
  if (!ParseInt(text, v) || v < min || v > std::numeric_limits<std::int32_t>::max())
    throw UsageError(option + ": \"" + std::string(text) + "\" is not a whole number from " +
                     std::to_string(min) + " to 2147483647");
  return static_cast<std::int32_t>(v);
}

// The upper limit is one hour. Fractions are kept, because the callers convert to whole
// microseconds: 0.2 becomes 200.
double Millis(const std::string& option, std::string_view text) {
  double v;
  if (!ParseReal(text, v) || v < 0 || v > 3.6e6)
    throw UsageError(option + ": \"" + std::string(text) + "\" is not a number of milliseconds");
  return v;
}

// The percent sign decides the upper limit as well as the scale: "5%" gives 0.05 and "1" means
// certain loss, while a plain "5" is refused.
double Chance(const std::string& option, std::string_view text) {
  bool percent = !text.empty() && text.back() == '%';
  if (percent) text.remove_suffix(1);
  double v;
  if (!ParseReal(text, v) || v < 0 || (percent ? v > 100 : v > 1))
    throw UsageError(option + ": \"" + std::string(text) + (percent ? "%" : "") +
                     "\" is not a chance from 0 to 1 (or 0% to 100%)");
  return percent ? v / 100 : v;
}

// ParseDuration does not know which option it serves, so its message gets the name here.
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
  // Both parts are views into `text` and must not outlive it. With `optional`, a text without "@"
  // comes back whole with an empty time, which the loss reader takes as time 0.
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

// Returns milliseconds. A number without a unit counts as seconds, so "90" gives 90000, and "1.5s"
// gives 1500.
std::int64_t ParseDuration(std::string_view text) {
  std::string_view number = text;
  double scale = 1000;
  // "ms" must stand before "s": otherwise "250ms" would lose only its "s", and the remaining
  // "250m" is no number.
  const std::pair<const char*, double> units[] = {
      {"ms", 1}, {"min", 60'000}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  for (const auto& [unit, ms] : units) {
    const std::string_view u(unit);
    // The size test wants at least one character in front of the unit, so a lone "s" is not
    // stripped to nothing but fails as a number below.
    if (number.size() > u.size() && number.substr(number.size() - u.size()) == u) {
      number.remove_suffix(u.size());
      scale = ms;
      break;
    }
  }
  double v;
  // The limit of 1e15 ms also leaves room for the conversion to microseconds when the run prints
  // its times: 1e18 still fits into 64 bits.
  if (!ParseReal(number, v) || v < 0 || v * scale > 1e15)
    throw UsageError("\"" + std::string(text) + "\" is not a time such as 90s, 250ms, 2m or 1h");
  return static_cast<std::int64_t>(std::llround(v * scale));
}

// The outer loop takes the groups between slashes, the inner one the items between commas.
// "1-2/3,5" gives {1,2} and {3,5}. With five nodes, host 4 is in neither; the LAN's Partition
// gathers such hosts, so they are not added here.
std::vector<std::vector<int>> ParseGroups(std::string_view text, int nodes) {
  std::vector<std::vector<int>> groups;
  std::vector<bool> seen(static_cast<std::size_t>(nodes) + 1);
  const auto bad = [&](const std::string& why) {
    return UsageError("\"" + std::string(text) + "\": " + why);
  };
  while (true) {
    const auto slash = text.find('/');
    std::string_view g = text.substr(0, slash);
    std::vector<int> group;
    while (true) {
      const auto comma = g.find(',');
      const std::string_view item = g.substr(0, comma);
      const auto dash = item.find('-');
      std::int64_t from, to;
      // An item without a dash is read twice, as a range of one host. An empty item fails in
      // ParseInt, so no group comes out empty, and "-3" fails too, since nothing stands before its
      // dash. The order of the tests matters: `from > to` is reached only when both are set.
      if (!ParseInt(item.substr(0, dash), from) ||
          !ParseInt(dash == std::string_view::npos ? item : item.substr(dash + 1), to) || from > to)
        throw bad("groups are written like 1-2/3,5");
      // As `from` is not above `to`, these two tests cover the whole range. They must come before
      // the loop, which uses the numbers as indexes into `seen`.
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

// What the readers gather; host numbers and groups are checked once the ring size is known.
struct SimArgs {
  // A value that waits for the ring size. The texts are owned strings, because the argument they
  // were cut from is gone by the second pass; the option is kept for error messages.
  struct Pending {
    std::string option;
    std::string hosts;
    ScriptEvent event;
  };
  SimScript s;
  std::vector<Pending> pending;
  // Copied into the LAN options once all arguments are read.
  bool refuse = false;
};

namespace {

// Adds one entry to each list in the same call, which keeps the two in step for the second pass of
// ParseSimArgs. The event's host stays 0 until then.
void AddHostEvent(SimArgs& a, const std::string& option, const std::string& value,
                  ScriptEvent::Kind kind) {
  const auto [k, t] = At(option, value, false);
  const ScriptEvent e = Event(kind, Time(option, t));
  a.pending.push_back({option, std::string(k), e});
  a.s.events.push_back(e);
}

}  // namespace

// The names here must equal the group texts in the option table: SimUsage compares them, and an
// option with an unlisted group would be accepted but missing from the help.
const std::vector<SimGroup>& SimGroups() {
  static const std::vector<SimGroup> groups = {
      {"Ring", "the values every node's Pulsefold.cfg gives", nullptr},
      {"LAN", nullptr, nullptr},
      {"Script", "T is a time: 90, 90s, 1.5s, 250ms, 2m, 1h; a plain number is seconds",
       "Events at the same time happen in the order given."},
      {"Output", nullptr, nullptr},
  };
  return groups;
}

// Each row holds the group, long name, one-letter form (0 for none), value name, help and reader.
// A null value name means that the option takes no value, which ParseSimArgs enforces. The order
// of the rows is their order in the help. The table is static, so pointers to its rows stay valid.
const std::vector<SimOption>& SimOptionTable() {
  using A = SimArgs;
  using S = const std::string;
  static const std::vector<SimOption> table = {
      {"Ring", "nodes", 0, "N", "members of the ring, 1 to 1024 (default 5); host k is member k",
       [](A& a, S& option, S& value) {
         a.s.nodes = Int32(option, value, 1);
         if (a.s.nodes > kMaxRingSize)
           throw UsageError("--nodes: at most " + std::to_string(kMaxRingSize) +
                            " members fit into a ring list of 8191 characters");
       }},
      {"Ring", "interval", 0, "MS",
       "Heartbeat Intervall: how long a master keeps the token (default 1000)",
       [](A& a, S& option, S& value) { a.s.ring.heartbeatInterval = Int32(option, value, 0); }},
      {"Ring", "timeout", 0, "MS",
       "Receive Timeout: wait for \"OK\" per attempt (default 1000); the silence watchdog fires "
       "after 5 x this",
       [](A& a, S& option, S& value) { a.s.ring.receiveTimeout = Int32(option, value, 0); }},
      {"Ring", "retry", 0, "N",
       "Retry: attempts per hand-over before a member is bypassed (default 3)",
       [](A& a, S& option, S& value) {
         // The lower limit is the smallest 32-bit number, so zero and negative counts pass through
         // to the ring's settings unchanged.
         a.s.ring.retryCount = Int32(option, value, std::numeric_limits<std::int32_t>::min());
       }},
      {"Ring", "port", 0, "P", "the ring's UDP port (default 5000)",
       [](A& a, S& option, S& value) {
         a.s.ring.port = Int32(option, value, 1);
         if (a.s.ring.port > 65535) throw UsageError("--port: from 1 to 65535");
       }},
      {"Ring", "key", 0, nullptr,
       "a keyed ring, as with a Pulsefold.key on every member: every datagram carries the "
       "28-byte trailer, each start costs the exchange that proves a member live, and the "
       "summary counts the bytes",
       [](A& a, S&, S&) { a.s.keyed = true; }},
      {"LAN", "latency", 0, "MS", "one-way delay of every datagram (default 0.2)",
       [](A& a, S& option, S& value) {
         a.s.lan.latencyUs = std::llround(Millis(option, value) * 1000);
       }},
      {"LAN", "jitter", 0, "MS", "plus a random delay of up to this much (default 0)",
       [](A& a, S& option, S& value) {
         a.s.lan.jitterUs = std::llround(Millis(option, value) * 1000);
       }},
      {"LAN", "loss", 0, "P[@T]",
       "lose each datagram between two hosts with chance P, from time T on (default from the "
       "start); P as 0.01 or 1%; repeat to switch it on and off",
       [](A& a, S& option, S& value) {
         const auto [p, t] = At(option, value, true);
         // Time 0 has a special role: RunScript makes such a loss the initial setting instead of
         // scheduling it. "1%@30s" gives a loss of 0.01 at 30000 ms.
         ScriptEvent e = Event(ScriptEvent::Kind::Loss, t.empty() ? 0 : Time(option, t));
         e.loss = Chance(option, p);
         a.s.events.push_back(e);
       }},
      {"LAN", "seed", 0, "N", "seed for loss, jitter and staggered starts (default 1)",
       [](A& a, S&, S& value) {
         std::int64_t seed;
         // The seed is read as a signed number, so the largest one accepted is 2^63 - 1.
         if (!ParseInt(value, seed) || seed < 0)
           throw UsageError("--seed: \"" + value + "\" is no number");
         a.s.lan.seed = static_cast<std::uint64_t>(seed);
       }},
      {"LAN", "stagger", 0, "T",
       "start the programs at random moments within T instead of all at once",
       [](A& a, S& option, S& value) { a.s.staggerMs = Time(option, value); }},
      {"Script", "duration", 0, "T", "length of the run (default 60s)",
       [](A& a, S& option, S& value) { a.s.durationMs = Time(option, value); }},
      {"Script", "kill", 0, "K@T", "kill the program on host K at T",
       [](A& a, S& option, S& value) { AddHostEvent(a, option, value, ScriptEvent::Kind::Kill); }},
      {"Script", "restart", 0, "K@T", "start it again at T; its start-up runs one second later",
       [](A& a, S& option, S& value) {
         AddHostEvent(a, option, value, ScriptEvent::Kind::Restart);
       }},
      {"Script", "refuse", 0, nullptr,
       "a host whose program is killed answers datagrams with \"Connection refused\", as Linux "
       "does; without it the host stays silent, as when it is switched off",
       [](A& a, S&, S&) { a.refuse = true; }},
      {"Script", "partition", 0, "G@T",
       "cut the LAN into groups at T, e.g. 1-2/3-5 (hosts left out form one more group "
       "together)",
       [](A& a, S& option, S& value) {
         const auto [g, t] = At(option, value, false);
         a.pending.push_back(
             {option, std::string(g), Event(ScriptEvent::Kind::Partition, Time(option, t))});
         // The event goes into both lists here too, as in AddHostEvent, since a partition's groups
         // also wait for the ring size.
         a.s.events.push_back(a.pending.back().event);
       }},
      {"Script", "heal", 0, "T", "join the groups again at T",
       [](A& a, S& option, S& value) {
         a.s.events.push_back(Event(ScriptEvent::Kind::Heal, Time(option, value)));
       }},
      {"Output", "quiet", 'q', nullptr, "print the summary only (for large rings)",
       [](A& a, S&, S&) { a.s.quiet = true; }},
      {"Output", "help", 'h', nullptr, "print this text and exit",
       [](A& a, S&, S&) { a.s.help = true; }},
      // pulsefold-sim prints its version before it reads the rest.
      {"Output", "version", 'v', nullptr, "print the program's version and exit",
       [](A&, S&, S&) {}},
  };
  return table;
}

// Walks the groups and, for each, scans the whole table for its rows. Options go in a left column
// and their help is wrapped word by word beside it.
std::string SimUsage() {
  std::string out = kUsageHead;
  for (const SimGroup& group : SimGroups()) {
    out += std::string("\n") + group.name +
           (group.about ? std::string(" (") + group.about + ")" : "") + ":\n";
    for (const SimOption& o : SimOptionTable()) {
      if (std::string_view(o.group) != group.name) continue;
      std::string left = std::string("  --") + o.name;
      if (o.valueName) left += std::string(" ") + o.valueName;
      if (o.letter) left += std::string(", -") + o.letter;
      // The help in words, wrapped; it starts on the next line when the option is too long.
      std::string line = left.size() + 2 > kUsageColumn ? left + "\n" : left;
      // An option that leaves fewer than two spaces before the help column gets a line of its own.
      // This also protects the resize below, which would cut a longer line short.
      if (line.back() == '\n') {
        out += line;
        line.clear();
      }
      std::string_view words = o.help;
      bool first = true;
      while (!words.empty()) {
        const std::size_t end = words.find(' ');
        const std::string_view word = words.substr(0, end);
        words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
        // The test of `first` lets a word wider than the line stand alone; without it, such a word
        // would start a new line again and again.
        if (!first && line.size() + 1 + word.size() > kUsageWidth) {
          out += line + "\n";
          line.clear();
          first = true;
        }
        // The first word of a line is preceded by padding up to the column, later ones by a single
        // space. "  --loss P[@T]" has 14 characters and so gets 8 spaces; a wrapped line starts
        // empty and gets all 22.
        if (first)
          line.resize(kUsageColumn, ' ');
        else
          line += ' ';
        line += word;
        first = false;
      }
      out += line + "\n";
    }
    if (group.note) out += std::string(group.note) + "\n";
  }
  return out + kUsageTail;
}

// Reads the arguments from left to right, so for a plain setting given twice the later one holds,
// while script options add an event each time. A help request does not stop the reading, and a bad
// argument after it still throws.
SimScript ParseSimArgs(const std::vector<std::string>& args) {
  SimArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool hasValue = false;
    // Only long options are split, at the first "=". `hasValue` is kept apart from the text, so
    // "--seed=" counts as an empty value and does not take the next argument.
    if (const auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = option.substr(eq + 1);
      option.resize(eq);
      hasValue = true;
    }
    const SimOption* found = nullptr;
    for (const SimOption& o : SimOptionTable())
      if (option == std::string("--") + o.name ||
          (o.letter && option == std::string("-") + o.letter))
        found = &o;
    if (!found) throw UsageError("unknown option \"" + args[i] + "\" (see --help)");
    if (!found->valueName && hasValue) throw UsageError(option + " takes no value");
    if (found->valueName && !hasValue) {
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      // The next argument is taken whatever it looks like, and the increment keeps it from being
      // read as an option. In "--seed --quiet" the seed's reader gets "--quiet" and refuses it.
      value = args[++i];
    }
    found->read(a, option, value);
  }
  SimScript& s = a.s;
  s.lan.refuseClosedPorts = a.refuse;

  // Fill in the hosts of the events, now that the ring size is known.
  std::size_t p = 0;
  // Loss and heal events have no waiting text and are skipped without moving `p`. For a kill, a
  // heal and a partition in this order, the kill takes entry 0 and the partition entry 1. The
  // events must not be sorted before this loop, and a new kind that waits for the ring size needs
  // a place in this test.
  for (auto& e : s.events) {
    if (e.kind != ScriptEvent::Kind::Kill && e.kind != ScriptEvent::Kind::Restart &&
        e.kind != ScriptEvent::Kind::Partition)
      continue;
    const SimArgs::Pending& q = a.pending[p++];
    if (e.kind == ScriptEvent::Kind::Partition) {
      try {
        e.groups = ParseGroups(q.hosts, s.nodes);
      } catch (const UsageError& err) {
        throw UsageError(q.option + ": " + err.what());
      }
      continue;
    }
    std::int64_t k;
    // RunScript relies on this range when it uses the host number as an index.
    if (!ParseInt(q.hosts, k) || k < 1 || k > s.nodes)
      throw UsageError(q.option + ": \"" + q.hosts + "\" is no host from 1 to " +
                       std::to_string(s.nodes));
    e.host = static_cast<int>(k);
  }
  return s;
}

}  // namespace pulsefold::sim
