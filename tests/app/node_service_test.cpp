// The headless node's service unit: which lines its events make and with which priority, what
// the event commands get, when the files are written (with a fake clock), the status line.
#include "app/service/node_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pulsefold {
namespace {

using namespace std::chrono_literals;
using Clock = NodeService::Clock;

// Keeps the three kinds of call in one list, so a test can compare their order as well as their
// text.
struct FakeNotifier : StatusNotifier {
  void Ready() override { sent.push_back("READY"); }
  void Status(const std::string& text) override { sent.push_back("STATUS " + text); }
  void Stopping() override { sent.push_back("STOPPING"); }
  std::vector<std::string> sent;
};

// Keeps the records and runs nothing. The two fixed counts differ, so the metrics test can tell
// started from dropped.
struct FakeCommands : CommandRunner {
  void Post(const EventRecord& r) override { posted.push_back(r); }
  std::uint64_t started() const override { return 7; }
  std::uint64_t dropped() const override { return 2; }
  std::vector<EventRecord> posted;
};

// Keeps each write in call order, stamped with the fake time that has passed since the start.
struct FakeFiles : FileSink {
  struct Write {
    Clock::duration at;
    std::string path;
    std::string contents;
  };
  void Write(const std::string& path, std::string contents) override {
    writes.push_back({*now - start, path, std::move(contents)});
  }
  // Points at the fixture's clock and is read at each write. It must be set before the first
  // Write, which dereferences it.
  const Clock::time_point* now = nullptr;
  Clock::time_point start;
  // The word struct is needed: the method Write hides the type of the same name.
  std::vector<struct Write> writes;
};

// A service over fakes, with a node state and display the test sets by hand.
struct ServiceFixture {
  // Without files the sink and both paths stay unset, for tests that look only at lines, statuses
  // and commands. Both streams are treated as the journal, so lines carry a priority prefix.
  explicit ServiceFixture(bool files = true, bool verbose = false)
      : lines(out, true, err, true, verbose) {
    fakeFiles.now = &now;
    fakeFiles.start = now;
    NodeService::Sinks o;
    o.lines = &lines;
    o.notifier = &notifier;
    o.commands = &commands;
    if (files) {
      o.files = &fakeFiles;
      o.metricsFile = "/m.prom";
      o.statusJson = "/s.json";
    }
    o.now = [this] { return now; };
    // The wall clock reads 1.8e9 s at the start.
    o.unixNow = [this] {
      return 1.8e9 + std::chrono::duration<double>(now - fakeFiles.start).count();
    };
    o.isoNow = [] { return std::string("2026-12-20T08:00:00+01:00"); };
    // Nothing fires by itself: the time is only kept, and an empty one means no timer is armed.
    // Advance decides when it is due.
    o.armTimer = [this](std::optional<Clock::time_point> at) { armed = at; };
    service = std::make_unique<NodeService>(o);
    state.ServerList = "10.0.0.1,10.0.0.2,10.0.0.3";
    state.OwnIP = "10.0.0.1";
    state.NetName = "Lab";
    state.AliasList = {"10.0.0.3", "Printer"};
    display.lblActivMaster = display.lblNextMaster = "????";
    // The snapshot points at the fixture's own state and display, and the counters are copied when
    // it is taken. A test changes the members by hand, and the next snapshot shows it.
    service->Attach([this] {
      NodeSnapshot s;
      s.state = &state;
      s.display = &display;
      s.counters.beats = beats;
      s.handOverRunning = handOver;
      return s;
    });
  }
  ~ServiceFixture() {
    std::fclose(out);
    std::fclose(err);
  }

  // What the journal got since the last call.
  std::vector<std::string> Lines() {
    // Reads the stream from its start, then puts an empty one in its place, so each call returns
    // only new lines. LineOutput is assigned in place because the service holds a pointer to it,
    // and the verbose setting is carried over.
    std::fflush(out);
    std::rewind(out);
    std::vector<std::string> got;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      got.push_back(line);
    }
    std::fclose(out);
    out = std::tmpfile();
    lines = LineOutput(out, true, err, true, lines.verbose());
    return got;
  }
  // Times of the metrics file alone, so a round that writes both files counts once.
  std::vector<Clock::duration> WriteTimes() const {
    std::vector<Clock::duration> at;
    for (const auto& w : fakeFiles.writes)
      if (w.path == "/m.prom") at.push_back(w.at);
    return at;
  }
  // Calls the timer at most once, and at the new time rather than the armed one. A step of 2 s
  // over a timer due after 1 s therefore gives one write, stamped at 2 s.
  void Advance(Clock::duration d) {
    now += d;
    if (armed && *armed <= now) service->OnTimer();
  }
  // One input of the core: its calls, then the driver's hook.
  template <typename F>
  void Input(F calls) {
    // AfterInput has to follow the calls: lines that no event has claimed go out there, and the
    // tests expect the status line and the early file writes after it.
    calls(*service);
    service->AfterInput();
  }

  // Both streams stand before lines, since members are initialised in the order of declaration and
  // the constructor hands the streams to it.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  LineOutput lines;
  FakeNotifier notifier;
  FakeCommands commands;
  FakeFiles fakeFiles;
  Clock::time_point now{std::chrono::hours(1)};
  std::optional<Clock::time_point> armed;
  NodeState state;
  StatusDisplay display;
  std::uint64_t beats = 0;
  bool handOver = false;
  // Declared last, so it is destroyed first, while the sinks it points to still exist.
  std::unique_ptr<NodeService> service;
};

// A log line and a notice come before the event they belong to, yet carry its priority: the line
// "Broken" goes out as <4> only because Offline follows in the same input. The service must
// therefore hold lines back until an event or the end of the input.
TEST(NodeService, EachEventGivesItsLinesTheirPriorityAndRunsItsCommands) {
  ServiceFixture f(false);
  f.service->Ready();
  // Throws away what Ready may have written, so the comparison below starts with the first input.
  f.Lines();
  f.Input([](NodeService& s) {
    s.LogAdded("20.12.26 08:00:01 - Broken : 10.0.0.1 to Printer");
    s.ShowNotice(Color::Red, "Printer OFFLINE");
    s.OnRingEvent({RingEventKind::Offline, "10.0.0.3", "Printer", "Printer OFFLINE"});
  });
  f.Input([](NodeService& s) {
    s.LogAdded("20.12.26 08:00:05 - Connected : 10.0.0.1 to Printer");
    s.ShowNotice(Color::Lime, "Printer ONLINE");
    s.OnRingEvent({RingEventKind::Online, "10.0.0.3", "Printer", "Printer ONLINE"});
    // A beat adds neither a line nor a command: the lists below hold nothing for it.
    s.OnRingEvent({RingEventKind::Beat, "10.0.0.3", "Printer", ""});
  });
  f.Input([](NodeService& s) {
    s.LogAdded("20.12.26 08:00:09 - Reanimate Heartbeat !");
    s.ShowNotice(Color::Yellow, "Reanimate Heartbeat !");
    s.OnRingEvent({RingEventKind::Reanimate, "10.0.0.1", "10.0.0.1", "Reanimate Heartbeat !"});
  });
  f.Input([](NodeService& s) {
    s.ShowNotice(Color::Yellow, "Config Error [Port] !");
    // The priority comes from the event and not from the colour: this yellow notice goes out as
    // <3>, the yellow one of Reanimate as <5>.
    s.OnRingEvent({RingEventKind::ConfigError, "", "", "Config Error [Port] !"});
  });
  // A line no event claims goes out at the end of its input, with the priority of its kind.
  f.Input([](NodeService& s) {
    s.LogAdded("20.12.26 08:00:11 - something else");
    // A retry claims no line and runs no command. The log line before it still goes out as <6>,
    // and the records below have no entry for it.
    s.OnRingEvent({RingEventKind::Retry, "10.0.0.2", "10.0.0.2", ""});
    s.ShowNotice(Color::Lime, "a notice");
  });
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{
                           "<4>log: 20.12.26 08:00:01 - Broken : 10.0.0.1 to Printer",
                           "<4>notice: red Printer OFFLINE",
                           "<5>log: 20.12.26 08:00:05 - Connected : 10.0.0.1 to Printer",
                           "<5>notice: lime Printer ONLINE",
                           "<5>log: 20.12.26 08:00:09 - Reanimate Heartbeat !",
                           "<5>notice: yellow Reanimate Heartbeat !",
                           "<3>notice: yellow Config Error [Port] !",
                           "<6>log: 20.12.26 08:00:11 - something else",
                           "<5>notice: lime a notice",
                       }));
  // Each record is joined into one string, so a failure shows all fields together. An empty field
  // stays visible, as in "config-error|||Lab", where host and address are missing.
  std::vector<std::string> records;
  for (const EventRecord& r : f.commands.posted)
    records.push_back(r.event + "|" + r.host + "|" + r.address + "|" + r.net + "|" + r.time + "|" +
                      r.text);
  EXPECT_EQ(records, (std::vector<std::string>{
                         "offline|Printer|10.0.0.3|Lab|2026-12-20T08:00:00+01:00|Printer OFFLINE",
                         "online|Printer|10.0.0.3|Lab|2026-12-20T08:00:00+01:00|Printer ONLINE",
                         "reanimate|10.0.0.1|10.0.0.1|Lab|2026-12-20T08:00:00+01:00|"
                         "Reanimate Heartbeat !",
                         "config-error|||Lab|2026-12-20T08:00:00+01:00|Config Error [Port] !",
                     }));
}

TEST(NodeService, ConfigProblemBeforeAnyNodeIsTheNoticeTheStatusAndTheEvent) {
  ServiceFixture f(false);
  // Takes away the snapshot source the fixture attached, which leaves the service as it is before
  // a node exists.
  f.service->Attach(nullptr);
  f.service->ConfigProblem("Config Error [] !", "cannot read /x/Pulsefold.cfg: No such file");
  EXPECT_EQ(f.Lines(), std::vector<std::string>{"<3>notice: yellow Config Error [] !"});
  // The status carries the full reason, while the notice above has only the short text. It is sent
  // although Ready was never called.
  EXPECT_EQ(f.notifier.sent,
            std::vector<std::string>{"STATUS configuration error: cannot read /x/Pulsefold.cfg: No "
                                     "such file"});
  ASSERT_EQ(f.commands.posted.size(), 1u);
  EXPECT_EQ(f.commands.posted[0].event, "config-error");
  // The network name comes from the node's state, so without a node it is empty.
  EXPECT_EQ(f.commands.posted[0].net, "");
}

TEST(NodeService, StatusLineAfterTheInputsThatChangeMasterNextOrOffline) {
  ServiceFixture f(false, true);
  f.service->Ready();
  f.display.lblActivMaster = "Server";
  f.display.lblNextMaster = "Printer";
  f.Input([](NodeService& s) {
    // Two changes in one input give two debug lines but a single status line, which already shows
    // both new names.
    s.DisplayChanged(DisplayElement::lblActivMaster);
    s.DisplayChanged(DisplayElement::lblNextMaster);
  });
  // This element is not part of the status text, so the input gives only the debug line "panel0: "
  // and no new status.
  f.Input([](NodeService& s) { s.DisplayChanged(DisplayElement::staStatus0); });
  f.display.lstOffline = {"Printer", "10.0.0.9"};
  f.Input([](NodeService& s) { s.DisplayChanged(DisplayElement::lstOffline); });
  EXPECT_EQ(f.notifier.sent, (std::vector<std::string>{
                                 "READY",
                                 "STATUS master ????, next ????; no host offline",
                                 "STATUS master Server, next Printer; no host offline",
                                 "STATUS master Server, next Printer; offline: Printer, 10.0.0.9",
                             }));
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"<7>master: Server", "<7>next: Printer",
                                                 "<7>panel0: ", "<7>offline: Printer, 10.0.0.9"}));
  f.service->Stopping();
  EXPECT_EQ(f.notifier.sent.back(), "STOPPING");
}

// Three rules meet here: a periodic write one second after the last, an early one after a notable
// event but at least 100 ms after the last, and none while a hand-over runs. The expected times
// below follow from the steps.
TEST(NodeService, FilesAreWrittenOnceASecondAndAfterWhatChangedThemNeverInAHandOver) {
  ServiceFixture f;
  f.service->Ready();  // at 0
  // One round writes two files, the metrics first and the JSON second.
  ASSERT_EQ(f.fakeFiles.writes.size(), 2u);
  EXPECT_EQ(f.fakeFiles.writes[1].path, "/s.json");
  f.Advance(400ms);
  // Nothing that shows: the next periodic write.
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Beat, "10.0.0.2", "b", ""}); });
  f.Advance(600ms);  // 1 s
  // A bypass notice: written after its input; a second one within the gap shares the next.
  f.Advance(300ms);
  // At 1300 ms, 300 ms after the last write, so the gap is over and the files are written at once.
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Offline, "10.0.0.3", "P", ""}); });
  f.Advance(50ms);
  // At 1350 ms, only 50 ms after the last write, so the timer is armed for 1300 + 100 = 1400 ms
  // instead.
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Offline, "10.0.0.4", "Q", ""}); });
  ASSERT_TRUE(f.armed);
  EXPECT_EQ(*f.armed - f.fakeFiles.start, 1400ms);
  f.Advance(50ms);  // 1.4 s
  // A hand-over of this node: its retry and bypass are written when it ends, at once.
  f.Advance(100ms);
  f.handOver = true;
  // An input without calls is enough: the service sees the hand-over in the snapshot and takes
  // back the timer.
  f.Input([](NodeService&) {});
  EXPECT_FALSE(f.armed) << "no timer runs in a hand-over";
  f.Advance(100ms);
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Retry, "10.0.0.2", "b", ""}); });
  // With no timer armed this only moves the clock, from 1600 to 3100 ms.
  f.Advance(1500ms);  // the periodic write is due, but the hand-over goes on
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Retry, "10.0.0.2", "b", ""}); });
  f.Advance(10ms);
  f.handOver = false;
  // The first input after the hand-over, at 3110 ms, writes at once. The next periodic write
  // counts from here, which gives 4110 ms.
  f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Bypassed, "10.0.0.2", "b", ""}); });
  f.Advance(1s);
  EXPECT_EQ(f.WriteTimes(),
            (std::vector<Clock::duration>{0ms, 1000ms, 1300ms, 1400ms, 3110ms, 4110ms}));
  // Writes at 4110 ms again, right after the periodic write: the last round does not wait for the
  // gap.
  f.service->Stopping();
  EXPECT_EQ(f.WriteTimes().size(), 7u) << "once more on the way out";
  EXPECT_FALSE(f.armed);
}

TEST(NodeService, FilesShowTheSnapshotAndWhatTheServiceCounted) {
  ServiceFixture f;
  f.beats = 5;
  // Comes before Ready and without AfterInput, yet the first files must already count it.
  f.service->OnRingEvent({RingEventKind::ConfigError, "", "", "Config Error [Retry] !"});
  f.service->Ready();
  const std::string& metrics = f.fakeFiles.writes.at(0).contents;
  // The newline in front ties the match to the start of a line, and the one behind it to the whole
  // value, so 5 does not match 50.
  EXPECT_NE(metrics.find("\npulsefold_beats_total 5\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\npulsefold_config_errors_total 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\npulsefold_event_commands_started_total 7\n"), std::string::npos);
  EXPECT_NE(metrics.find("\npulsefold_event_commands_dropped_total 2\n"), std::string::npos);
  EXPECT_NE(metrics.find("host=\"Printer\",address=\"10.0.0.3\"} 1"), std::string::npos);
  EXPECT_EQ(metrics.find("authenticated"), std::string::npos) << "an unkeyed node";
}

// What a monitor reads from the files: when they were written, when the last beat came (the
// start before the first), and, in the last ones, that the node stopped.
TEST(NodeService, FilesCarryTheirTimeAndTheLastBeatAndTheLastOnesSayTheNodeStopped) {
  ServiceFixture f;
  f.Advance(250ms);  // start-up
  f.service->Ready();
  // Searches from the back, because every write holds the whole file and only the newest counts.
  // An empty string means the path was never written, and the checks on it then fail.
  auto last = [&f](const std::string& path) {
    for (auto w = f.fakeFiles.writes.rbegin(); w != f.fakeFiles.writes.rend(); ++w)
      if (w->path == path) return w->contents;
    return std::string();
  };
  auto has = [](const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  };
  // Here `at` is the step from the row before, not a time since the start. The rows share one
  // service, so their order matters.
  const struct {
    Clock::duration at;
    bool beat;
    const char* update;
    const char* lastBeat;
  } steps[] = {
      {0ms, false, "1800000000.250", "1800000000.250"},   // never beaten: the start
      {1s, false, "1800000001.250", "1800000000.250"},    // it ages
      {300ms, true, "1800000002.250", "1800000001.550"},  // a beat, shown at the next write
      {2s, false, "1800000004.250", "1800000001.550"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.update);
    f.Advance(step.at);
    if (step.beat) {
      f.Input([](NodeService& s) { s.OnRingEvent({RingEventKind::Beat, "10.0.0.2", "b", ""}); });
      // Fills up the second: the beat comes at 1.55 s and 700 ms more reach the periodic write at
      // 2.25 s. The file then shows 2.250 as its update and 1.550 as the last beat.
      f.Advance(1s - step.at);
    }
    const std::string m = last("/m.prom");
    EXPECT_TRUE(has(m, "pulsefold_up 1")) << m;
    EXPECT_TRUE(has(m, std::string("pulsefold_last_update_timestamp_seconds ") + step.update)) << m;
    EXPECT_TRUE(has(m, std::string("pulsefold_last_beat_timestamp_seconds ") + step.lastBeat)) << m;
  }
  f.Advance(500ms);
  const std::size_t before = f.fakeFiles.writes.size();
  // The clock stands at 4.25 + 0.5 = 4.75 s, between two periodic writes, so the new time in the
  // files can only come from the stop.
  f.service->Stopping();
  ASSERT_EQ(f.fakeFiles.writes.size(), before + 2) << "both files once more";
  const std::string m = last("/m.prom");
  EXPECT_TRUE(has(m, "pulsefold_up 0")) << m;
  EXPECT_TRUE(has(m, "pulsefold_last_update_timestamp_seconds 1800000004.750")) << m;
  EXPECT_TRUE(has(m, "pulsefold_last_beat_timestamp_seconds 1800000001.550")) << m;
  EXPECT_TRUE(has(m, "pulsefold_handovers_total 0")) << "the rest as it stood";
  const std::string json = last("/s.json");
  EXPECT_NE(json.find("\"up\":false"), std::string::npos) << json;
  // JSON drops the trailing zero that the metrics file keeps: 4.75 here, 4.750 there.
  EXPECT_NE(json.find("\"last_update_timestamp_seconds\":1800000004.75"), std::string::npos)
      << json;
}

// A stop ("Z...") shows in no window; the service says it in every output it has, with whom it
// came from, until a beat of a live ring ends it. The beat of the stop itself ("BZ", with no
// member as master) does not.
TEST(NodeService, AStoppedRingIsToldInEveryOutputUntilALiveRingBeats) {
  ServiceFixture f;
  f.service->Ready();
  f.Lines();
  auto last = [&f](const std::string& path) {
    for (auto w = f.fakeFiles.writes.rbegin(); w != f.fakeFiles.writes.rend(); ++w)
      if (w->path == path) return w->contents;
    return std::string();
  };
  // Each row starts from the state the row before left. The second shows that a beat without an
  // address keeps the stop, the third that one with an address ends it, and the fourth that a new
  // stop is told again.
  const struct {
    const char* what;
    std::vector<RingEvent> events;
    const char* gauge;
    const char* json;
    const char* status;  // the status line sent after the input; "" for none
  } steps[] = {
      {"the stop comes with a token",
       {{RingEventKind::TokenTaken, "10.0.0.9", "Stray", ""},
        {RingEventKind::Stopped, "10.0.0.9", "Stray", ""}},
       "pulsefold_ring_stopped 1",
       "\"ring_stopped\":true,\"stopped_by\":\"Stray (10.0.0.9)\"",
       "ring stopped (the stop came from Stray (10.0.0.9)); master ????, next ????; no host "
       "offline"},
      {"its own beat of the stop",
       {{RingEventKind::Beat, "", "", ""}},
       "pulsefold_ring_stopped 1",
       "\"ring_stopped\":true",
       ""},
      {"a live ring's beat",
       {{RingEventKind::Beat, "10.0.0.2", "10.0.0.2", ""}},
       "pulsefold_ring_stopped 0",
       "\"ring_stopped\":false,\"stopped_by\":null",
       "master ????, next ????; no host offline"},
      {"a stop in another member's beat",
       {{RingEventKind::Beat, "", "", ""}, {RingEventKind::Stopped, "10.0.0.3", "Printer", ""}},
       "pulsefold_ring_stopped 1",
       "\"stopped_by\":\"Printer (10.0.0.3)\"",
       "ring stopped (the stop came from Printer (10.0.0.3)); master ????, next ????; no host "
       "offline"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Remembers how many messages there were, so only those sent during this row are compared.
    const std::size_t statuses = f.notifier.sent.size();
    f.Input([&](NodeService& s) {
      for (const RingEvent& e : step.events) s.OnRingEvent(e);
    });
    // Lets the periodic write come due, so both files show the state after the input.
    f.Advance(1s);
    EXPECT_NE(last("/m.prom").find(std::string("\n") + step.gauge + "\n"), std::string::npos);
    EXPECT_NE(last("/s.json").find(step.json), std::string::npos) << last("/s.json");
    const std::vector<std::string> sent(f.notifier.sent.begin() + statuses, f.notifier.sent.end());
    EXPECT_EQ(sent, *step.status ? std::vector<std::string>{std::string("STATUS ") + step.status}
                                 : std::vector<std::string>{});
  }
  // Two stops give two lines. Neither the beats nor the taken token add one, and the end of a stop
  // is told only in the status and the files.
  EXPECT_EQ(f.Lines(),
            (std::vector<std::string>{
                "<4>ring stopped: a stop (\"Z\") came from Stray (10.0.0.9); no member holds the "
                "token",
                "<4>ring stopped: a stop (\"Z\") came from Printer (10.0.0.3); no member holds "
                "the token"}));
  std::vector<std::string> records;
  for (const EventRecord& r : f.commands.posted)
    records.push_back(r.event + "|" + r.host + "|" + r.address + "|" + r.text);
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "stopped|Stray|10.0.0.9|ring stopped: a stop (\"Z\") came from Stray (10.0.0.9); "
                "no member holds the token",
                "stopped|Printer|10.0.0.3|ring stopped: a stop (\"Z\") came from Printer "
                "(10.0.0.3); no member holds the token"}));
}

// Writes may be merged, so of the 50 contents only the last is sure to reach the disk. A path that
// keeps failing is reported a single time, however many writes to it are tried.
TEST(FileWriterThread, WritesTheNewestContentsAndReportsEachFailureOnce) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pf-writer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "m.prom").string();
  // The directory "missing" is never created, so no write to this path can succeed.
  const std::string bad = (dir / "missing" / "s.json").string();
  std::vector<std::string> reports;
  std::mutex m;
  {
    // The inner block ends the writer before the checks. Its destructor writes what still waits,
    // and after that the reports can be read without the lock.
    FileWriterThread writer([&](const std::string& error) {
      std::lock_guard lock(m);
      reports.push_back(error);
    });
    for (int i = 0; i < 50; ++i) {
      writer.Write(good, "v" + std::to_string(i) + "\n");
      writer.Write(bad, "x");
    }
  }  // flushes what waits
  std::ifstream in(good);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "v49\n");
  struct stat st {};
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(reports.size(), 1u);
  // rfind with position 0 tests for a prefix: the report has to begin with the path, and the
  // reason after it is left open because it depends on the system.
  EXPECT_EQ(reports[0].rfind(bad + ": ", 0), 0u) << reports[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pulsefold
