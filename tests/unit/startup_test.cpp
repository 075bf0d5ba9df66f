// RunStartup: defaults, configuration, own address, panel 1, timers, endpoints, in that order.
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "sim/one_node.h"

namespace pulsefold {
namespace {

// A node as the program creates it, before its start-up.
struct FreshNode : sim::OneNode<> {
  // The callbacks made by Env write to these members through a captured `this`, so the node must
  // stay in place and outlive the environment it hands out.
  int localIpCalls = 0;
  std::string localIp = "10.0.0.7";
  std::vector<std::string> order;  // what the start-up's callbacks saw

  // Config text and `exists` are captured by value, so callers may pass temporaries. With `exists`
  // false the start-up is told that there is no file.
  StartupEnv Env(const std::string& config, bool exists = true) {
    StartupEnv env;
    env.loadConfig = [config, exists] { return ConfigFile{exists, false, config}; };
    env.getLocalIP = [this](const NodeState& s) {
      ++localIpCalls;
      // Records what the node already knew when the lookup ran. A list that is filled in and a
      // panel that is still blank show that the lookup falls after the configuration and before
      // panel 1 is written.
      order.push_back("lookup with list " + s.ServerList.str() + ", panel 1 '" +
                      node.display().staStatus[1] + "'");
      return localIp;
    };
    env.afterOpening = [this] {
      // One string catches three states at the moment of the call, so a single comparison proves
      // that the endpoints were open, the watchdog running and the hand-over period set before any
      // desktop step.
      order.push_back(std::string("desktop: server ") + (server.opened ? "open" : "closed") +
                      ", watchdog " + (node.tmrWatchdog().Enabled() ? "on" : "off") +
                      ", hand-over period " + std::to_string(node.tmrAutoSend().Interval()));
    };
    return env;
  }
};

// The order of the lines is the file's format: ring list, own address, port, hand-over period,
// receive timeout, ShowMessage, MessageTime, NetName, RetryCount, then the aliases. Each alias has
// to bring its own newline, since nothing is added after it.
std::string File(const std::string& ip, const std::string& timeout = "1000",
                 const std::string& aliases = "") {
  return "10.0.0.1,10.0.0.2,10.0.0.3\n" + ip + "\n5000\n700\n" + timeout + "\nN\n1500\nLab\n2\n" +
         aliases;
}

TEST(Startup, ReadsConfigurationThenSetsUpTheNode) {
  FreshNode n;
  NodeState& s = n.node.state();
  // Address and name stand as neighbouring entries of one flat table. The leftover pair must be
  // gone afterwards, which shows that the file's aliases replace the table and are not appended to
  // it.
  s.AliasList = {"stale", "entry"};
  EXPECT_EQ(n.Start(n.Env(File("10.0.0.1", "1000", "10.0.0.1=Server\n"))), std::nullopt);
  EXPECT_EQ(s.AliasList, (AliasTable{"10.0.0.1", "Server"}));
  EXPECT_EQ(s.ShowMessage, "N");
  EXPECT_EQ(s.MessageTime, 1500);
  EXPECT_EQ(s.NetName, "Lab");
  EXPECT_EQ(s.RetryCount, 2);
  EXPECT_EQ(n.localIpCalls, 0);  // configured
  EXPECT_EQ(n.node.display().staStatus[1], "Server  [10.0.0.1]");
  EXPECT_EQ(n.node.tmrWatchdog().Interval(), 5000);
  EXPECT_TRUE(n.node.tmrWatchdog().Enabled());
  EXPECT_TRUE(n.server.opened);
  EXPECT_EQ(n.server.openedWith, "10.0.0.1");
  // The port comes from the file's third line. That it equals the watchdog's 5 x 1000 ms is a
  // coincidence of the sample values.
  EXPECT_EQ(n.server.openedPort, 5000);
  EXPECT_EQ(n.node.tmrAutoSend().Interval(), 700);
  // The hand-over timer gets its period here but stays off, because the node has no token to pass
  // on yet.
  EXPECT_FALSE(n.node.tmrAutoSend().Enabled());
  // The whole vector is compared, so this also proves that the callback ran once and that no
  // lookup left an entry.
  EXPECT_EQ(n.order,
            (std::vector<std::string>{"desktop: server open, watchdog on, hand-over period 700"}));
  EXPECT_TRUE(n.op.notices.empty());

  // The watchdog counts from the end of the start-up; the node holds no token.
  n.sched.RunUntil(4999);
  EXPECT_EQ(n.node.counters().handOvers, 0u);
  EXPECT_EQ(n.node.counters().silences, 0u);
  n.sched.RunUntil(5000);
  EXPECT_EQ(n.node.counters().silences, 1u);
  EXPECT_EQ(n.node.counters().handOvers, 0u);
}

TEST(Startup, DefaultsComeBeforeTheFileAndStayWhereItFails) {
  FreshNode n;
  NodeState& s = n.node.state();
  // Each field is seeded with something other than its default, so a default found below must have
  // been set by the start-up.
  s.ShowMessage = "x";
  s.MessageTime = 1;
  s.NetName = "x";
  s.RetryCount = 9;
  s.AliasList = {"stale", "entry"};
  // The third line should be the port but is no number. Reading ends there, so the later values
  // never arrive and the defaults remain.
  n.Start(n.Env("10.0.0.1\n10.0.0.1\nport\n"));
  EXPECT_EQ(s.ShowMessage, "Y");
  EXPECT_EQ(s.MessageTime, 3000);
  EXPECT_EQ(s.NetName, "");
  EXPECT_EQ(s.RetryCount, 1);
  EXPECT_TRUE(s.AliasList.empty());
  EXPECT_EQ(n.op.notices.size(), 1u);
  EXPECT_EQ(n.op.notices[0].text, "Config Error [Port] !");
}

TEST(Startup, OwnAddressIsLookedUpOnlyWhenNoneIsConfigured) {
  const struct {
    const char* ip;
    const char* found;
    const char* aliases;
    int lookups;
    const char* own;
    // An alias that differs from the address gives the alias, two spaces and the address in
    // brackets; otherwise the bare address stands. An empty own address can match an alias too:
    // "=Nobody" gives "Nobody  []".
    const char* panel;
  } cases[] = {
      {"10.0.0.2", "10.0.0.7", "", 0, "10.0.0.2", "10.0.0.2"},
      {" ", "10.0.0.7", "", 1, "10.0.0.7", "10.0.0.7"},
      {" ", "10.0.0.7", "10.0.0.7=Seven\n", 1, "10.0.0.7", "Seven  [10.0.0.7]"},
      {" ", "", "", 1, "", ""},
      {" ", "", "=Nobody\n", 1, "", "Nobody  []"},
      {"10.0.0.2", "", "10.0.0.2=10.0.0.2\n", 0, "10.0.0.2", "10.0.0.2"},  // alias equals it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + std::string(" / ") + c.aliases);
    FreshNode n;
    n.localIp = c.found;
    n.Start(n.Env(File(c.ip, "1000", c.aliases)));
    EXPECT_EQ(n.localIpCalls, c.lookups);
    EXPECT_EQ(n.node.state().OwnIP, c.own);
    EXPECT_EQ(n.node.display().staStatus[1], c.panel);
    EXPECT_EQ(n.server.openedWith, c.own);
    // Without a lookup the first entry would be the desktop's, so the text is checked only in the
    // rows that expect one.
    if (c.lookups) {
      EXPECT_EQ(n.order.front(), "lookup with list 10.0.0.1,10.0.0.2,10.0.0.3, panel 1 ''");
    }
  }
}

TEST(Startup, WatchdogPeriodIsFiveReceiveTimeouts) {
  const struct {
    const char* timeout;
    // The last row is the largest timeout whose product fits 32 signed bits: 429496729 x 5 =
    // 2147483645, while 429496730 x 5 = 2147483650 would exceed 2147483647.
    std::int32_t period;
  } cases[] = {{"1000", 5000}, {"0", 0}, {"1", 5}, {"429496729", 2147483645}};
  for (const auto& c : cases) {
    FreshNode n;
    n.Start(n.Env(File("10.0.0.1", c.timeout)));
    EXPECT_EQ(n.node.tmrWatchdog().Interval(), c.period) << c.timeout;
  }
}

TEST(Startup, WithoutAFileTheNoticeHasEmptyBracketsAndTheTimersNeverFire) {
  FreshNode n;
  EXPECT_EQ(n.Start(n.Env("", false)), std::nullopt);
  // Asserted, not just expected, because the next lines index the first notice.
  ASSERT_EQ(n.op.notices.size(), 1u);
  EXPECT_STREQ(ColorName(n.op.notices[0].color), "yellow");
  EXPECT_EQ(n.op.notices[0].text, "Config Error [] !");
  EXPECT_EQ(n.node.state().ShowMessage, "Y");  // so the notice is shown
  EXPECT_EQ(n.node.state().OwnIP, "10.0.0.7");
  EXPECT_EQ(n.node.display().staStatus[1], "10.0.0.7");
  EXPECT_EQ(n.node.tmrWatchdog().Interval(), 0);
  EXPECT_EQ(n.node.tmrAutoSend().Interval(), 0);
  // Enabled with an interval of 0: the timer counts as on but schedules nothing, which the run
  // below confirms with zero events.
  EXPECT_TRUE(n.node.tmrWatchdog().Enabled());
  n.sched.RunUntil(1'000'000);
  EXPECT_EQ(n.sched.EventsRun(), 0u);
}

// The desktop shows a notice only when the node's ShowMessage is "Y" at that moment: the
// configuration notice comes once the node has the values read.
struct ShowMessageAtNotice : sim::RecordingOperator {
  // Has to be set before Start, since ShowNotice reads through it. It can't be given at
  // construction because the node state lives in the same OneNode as this operator.
  const NodeState* state = nullptr;
  std::vector<std::string> seen;
  void ShowNotice(Color color, const std::string& text) override {
    RecordingOperator::ShowNotice(color, text);
    seen.push_back(text + " with ShowMessage " + state->ShowMessage);
  }
};

TEST(Startup, TheConfigurationNoticeComesWithTheValuesRead) {
  // In the first row no file is found, so the notice sees the default "Y". In the second the retry
  // count "x" fails after "N" was read; seeing "N" proves that the values are stored before the
  // notice is raised.
  const struct {
    ConfigFile file;
    std::string seen;
  } cases[] = {
      {ConfigFile{}, "Config Error [] ! with ShowMessage Y"},
      {ConfigFile{true, false, "10.0.0.1\n10.0.0.1\n5000\n700\n1000\nN\n1500\nLab\nx\n"},
       "Config Error [Retry] ! with ShowMessage N"},
  };
  for (const auto& c : cases) {
    sim::OneNode<sim::ScriptedServer, sim::ScriptedClient, ShowMessageAtNotice> n;
    n.op.state = &n.node.state();
    // Only loadConfig is replaced; the other members keep whatever StartupEnv gives them.
    StartupEnv env;
    env.loadConfig = [&c] { return c.file; };
    n.Start(env);
    EXPECT_EQ(n.op.seen, std::vector<std::string>{c.seen});
  }
}

TEST(Startup, EndpointsThatCannotBeOpenedEndTheStartUp) {
  FreshNode n;
  n.server.openError = "Could not bind socket. Address and port are already in use.";
  EXPECT_EQ(n.Start(n.Env(File("10.0.0.1"))),
            "Could not bind socket. Address and port are already in use.");
  // Done before the failure.
  EXPECT_EQ(n.node.display().staStatus[1], "10.0.0.1");
  // The period is set before the endpoints are opened, but the timer is started only after they
  // are, so a failure leaves a period of 5000 on a stopped watchdog.
  EXPECT_EQ(n.node.tmrWatchdog().Interval(), 5000);
  // Skipped after it (the configuration, hand-over period included, is taken before).
  EXPECT_FALSE(n.node.tmrWatchdog().Enabled());
  EXPECT_TRUE(n.order.empty());  // no desktop steps
  n.sched.RunUntil(1'000'000);
  EXPECT_EQ(n.sched.EventsRun(), 0u);
}

// The operator's lines: each names the configuration's value that is wrong.
TEST(Startup, ProblemsWithTheOwnAddressOrThePortAreOneLineThatNamesTheValue) {
  // The two functions that word the problems are called directly on a state filled by hand; no
  // node is started.
  NodeState s;
  s.ServerList = "10.0.0.1,10.0.0.2";
  s.Port = 47111;
  const struct {
    const char* own;
    // Tells whether the own address came from a lookup. False blames the configured IP, true
    // explains that a blank IP found no member. For an address that is in the list it makes no
    // difference.
    bool found;
    const char* line;  // "" for none
  } members[] = {
      {"10.0.0.2", false, ""},
      {"10.0.0.2", true, ""},
      {"10.0.0.9", false,
       "the own address 10.0.0.9 (IP) is not in the ring list (Serverlist); this node only "
       "watches the ring and never takes the token"},
      {"10.0.0.9", true,
       "no address of this host is in the ring list (Serverlist), so a blank IP finds none; this "
       "node only watches the ring, as 10.0.0.9, which is not a member, and never takes the "
       "token"},
      {"", true,
       "no address of this host is in the ring list (Serverlist), so a blank IP finds none; this "
       "node only watches the ring, with no address of its own, and never takes the token"},
      {"10.0.0.", false,
       "the own address 10.0.0. (IP) is not in the ring list (Serverlist); this node only "
       "watches the ring and never takes the token"},  // entries compare as text
  };
  for (const auto& c : members) {
    // The row "10.0.0." is a piece of the list's text and is still reported, so whole entries are
    // compared and a substring search would not do.
    s.OwnIP = c.own;
    EXPECT_EQ(NotAMemberProblem(s, c.found), c.line) << c.own << " found " << c.found;
  }

  s.OwnIP = "10.0.0.9";
  const struct {
    // `binding` picks the subject: 1 is the UDP port, 0 the own address. With -1, or with an error
    // of 0, the general line quotes the message instead.
    int binding, error;
    // In the EADDRINUSE row the reason in the line is not in this message, so it comes from the
    // error number. Where the message is quoted, its line break becomes ": ", which keeps the
    // result on one line.
    const char* message;
    const char* line;
  } opens[] = {
      {1, EADDRINUSE, "Could not bind socket. Address and port are already in use.",
       "cannot bind UDP port 47111: Address already in use (another Pulsefold node or program "
       "on this host has it)"},
      {1, EACCES, "Socket Error # 13\r\nPermission denied",
       "cannot bind UDP port 47111: Permission denied (ports below 1024 need privileges a "
       "service lacks)"},
      {1, ENOBUFS, "Socket Error # 105\r\nNo buffer space available",
       "cannot bind UDP port 47111: No buffer space available"},
      {0, EADDRNOTAVAIL, "Socket Error # 99\r\nCannot assign requested address",
       "cannot bind the own address 10.0.0.9 (IP): no interface of this host has it (Cannot "
       "assign requested address)"},
      {0, EACCES, "Socket Error # 13\r\nPermission denied",
       "cannot bind the own address 10.0.0.9 (IP): Permission denied"},
      {1, 0, "Could not bind socket. Port 70000 is out of range.",
       "cannot open the ring's UDP endpoints: Could not bind socket. Port 70000 is out of "
       "range."},
      {-1, 0, "Socket Error # 1\r\nwhy",
       "cannot open the ring's UDP endpoints: Socket Error # "
       "1: why"},
  };
  for (const auto& c : opens)
    EXPECT_EQ(OpenProblem(s, c.binding, c.error, c.message), c.line) << c.message;
}

TEST(Startup, ConfiguredMembersAreTheSendersThatCount) {
  FreshNode n;
  n.Start(n.Env(File("10.0.0.1")));
  n.node.state().ServerList.clear();  // stopped ring: only the configured list remains
  // The stranger goes first: once a member's "A" has set lblRetry, an ignored datagram could no
  // longer be told from an accepted one.
  n.server.Deliver("A", "10.0.0.9");
  EXPECT_FALSE(n.node.display().lblRetry);
  n.server.Deliver("A", "10.0.0.3");
  EXPECT_TRUE(n.node.display().lblRetry);
}

}  // namespace
}  // namespace pulsefold
