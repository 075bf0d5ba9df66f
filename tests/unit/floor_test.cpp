// The floor of a keyed node's sequence numbers, kept in a file across restarts and crashes.
#include "auth/sequence_floor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulsefold::auth {
namespace {

namespace fs = std::filesystem;

// One day in microseconds, the unit of the sequence numbers and of the test clock: 24 * 3600 *
// 1'000'000.
constexpr std::uint64_t kDay = 86'400'000'000;
constexpr std::uint64_t kLease = FloorFile::kLeaseUs;

// Gives each test its own temporary folder. The "state" folder inside is left uncreated, so a
// first start has to create it along with the file.
class Floor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pulsefold-floor-XXXXXX").string();
    // mkdtemp writes the final name into the string itself, which is why the string is not const
    // and is used as the path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "state" / "sequence-10.0.0.1").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the file byte for byte, line end included, and an empty string if it cannot be opened.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A node's numbers over a floor file, as the guard sets them up at start.
  struct Run {
    // The order matters: the numbers are first raised to the loaded floor, so that Upcoming()
    // already lies above it, and Cover() then has a floor written for them before any number is
    // issued.
    Run(const std::string& path, std::uint64_t clock, FloorFile::StepHook hook = {})
        : now(clock),
          floor(
              path, [this](const std::string& w) { warnings.push_back(w); }, std::move(hook)) {
      numbers.Raise(floor.loaded());
      numbers.SetFloor(&floor);
      floor.Cover(numbers.Upcoming());
    }
    // Takes the pointer to the floor out of the number source before either member is destroyed.
    ~Run() { numbers.SetFloor(nullptr); }
    // The clock, moved by hand. The number source reads it through a lambda that holds this, so a
    // Run has to stay where it was built.
    std::uint64_t now;
    // Declared before the floor because members are built in this order, and the floor's
    // constructor may already report a warning into it.
    std::vector<std::string> warnings;
    FloorFile floor;
    SequenceSource numbers{[this] { return now; }};
  };

  fs::path dir_;
  std::string path_;
};

// The floor on disk must lie at or above each number handed out, because a restart knows nothing
// else about them. The first run issues an hour of numbers; the later runs start on the same file
// with different clocks.
TEST_F(Floor, ARestartGoesOnAboveEverythingIssuedWhateverTheClockDid) {
  std::uint64_t issued = 0;
  {
    Run first(path_, 10 * kDay);
    EXPECT_EQ(first.floor.loaded(), 0u);  // no file yet: no warning either
    EXPECT_TRUE(first.warnings.empty());
    // The floor is written one lease ahead of the clock, so later numbers can go out without a
    // write for each of them.
    EXPECT_EQ(Text(), std::to_string(10 * kDay + kLease) + "\n");
    EXPECT_EQ(fs::status(dir_ / "state").permissions() & fs::perms::all, fs::perms::owner_all);
    // An hour of numbers: the floor is renewed ahead of them all along.
    for (int i = 0; i < 3600; ++i) {
      first.now += 1'000'000;
      issued = first.numbers.Next();
      // The rule the file exists for: a number above the kept floor could be issued again after a
      // crash.
      ASSERT_LE(issued, first.floor.kept());
    }
    // The last renewal runs in the background: a number may reach the floor while it is written.
    for (int i = 0; i < 500 && first.floor.kept() <= issued; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(first.floor.kept(), issued);
  }
  // One day back, the same time, and ten days ahead. In the first pass the clock alone would give
  // numbers already used, so the loaded floor has to lift them.
  for (const std::uint64_t clock : {10 * kDay - kDay, 10 * kDay, 20 * kDay}) {
    SCOPED_TRACE(clock);
    Run again(path_, clock);
    EXPECT_GT(again.numbers.Next(), issued);
    EXPECT_TRUE(again.warnings.empty());
    // Carried into the next pass, so each restart is measured against the one before it and not
    // just against the first run.
    issued = again.numbers.last();
  }
}

// The hook stops the writing at one chosen step of one chosen write, 3 * 5 = 15 crashes in all.
// After each, a new run must find a usable floor, whether the crash left the old file, the new one
// or none.
TEST_F(Floor, ACrashAtAnyStepOfAnyWriteLeavesAFloorAboveEverythingIssued) {
  using Step = FloorFile::Step;
  for (int write = 1; write <= 3; ++write) {
    for (const Step at : {Step::Open, Step::Write, Step::Sync, Step::Rename, Step::SyncFolder}) {
      SCOPED_TRACE(std::to_string(write) + " " + std::to_string(static_cast<int>(at)));
      fs::remove_all(dir_ / "state");
      std::uint64_t issued = 0;
      {
        int writes = 0;
        // Open is the first step of a write, so counting it numbers the writes. Returning false at
        // the chosen step plays the crash.
        Run run(path_, 10 * kDay, [&](Step s) {
          if (s == Step::Open) ++writes;
          return !(writes == write && s == at);
        });
        // Numbers that jump a quarter of a lease at a time: renewals in the background, and
        // waits for them, until the "crash".
        for (int i = 0; i < 40 && !run.floor.crashed(); ++i) {
          // With four steps to a lease, the 40 rounds span ten leases, enough for the third write
          // to come up.
          run.now += kLease / 4;
          const std::uint64_t n = run.numbers.Next();
          // A number above the kept floor that comes back after the crash would not have left a
          // real process, so it is not counted as issued.
          if (run.floor.crashed() && n > run.floor.kept()) break;  // died before it left
          issued = n;
        }
        // Makes sure the chosen step was reached; otherwise the checks below would pass without a
        // crash.
        EXPECT_TRUE(run.floor.crashed());
      }
      // At this clock a number from the time alone would be tiny, so only the floor in the file
      // can put the next one above those issued.
      Run after(path_, 1'000);  // the clock far behind
      EXPECT_TRUE(after.warnings.empty()) << after.warnings.front();
      EXPECT_GE(after.floor.loaded(), issued);
      EXPECT_GT(after.numbers.Next(), issued);
    }
  }
}

// Content that is not exactly one acceptable number counts as no floor: loaded() is 0, one warning
// is given, and the starting run writes a proper floor from its clock. Nothing is salvaged, not
// even the 12 of "12x".
TEST_F(Floor, AFileThatHoldsNoFloorIsSaidOnceAndMadeGoodAgain) {
  const std::string cases[] = {"",
                               "12x\n",
                               "-5\n",
                               "99999999999999999999\n",
                               "4611686018427387904\n",  // 2^62: too close to the end
                               "1\n2\n"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    fs::create_directories(dir_ / "state");
    // Truncating matters from the second case on, since the run before left a valid floor in the
    // file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    Run run(path_, 10 * kDay);
    EXPECT_EQ(run.floor.loaded(), 0u);
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_NE(run.warnings[0].find("holds no floor"), std::string::npos);
    EXPECT_EQ(Text(), std::to_string(10 * kDay + kLease) + "\n");
  }
}

// Near the limit a full lease no longer fits above the numbers. What is written must still stay
// below the limit, or the next start would refuse its own file and fall back to the clock.
TEST_F(Floor, AFloorNearTheLimitIsTakenAndWhatIsWrittenIsTakenAtTheNextStart) {
  const std::uint64_t limit = kMaxSequence;
  for (const std::uint64_t held : {limit - 1, limit - kLease / 4, limit - kLease - 1}) {
    SCOPED_TRACE(held);
    fs::create_directories(dir_ / "state");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << held << "\n";
    std::uint64_t last = 0;
    {
      Run run(path_, 10 * kDay);
      EXPECT_EQ(run.floor.loaded(), held);
      for (int i = 0; i < 3; ++i) last = run.numbers.Next();
      EXPECT_GT(last, held);
    }
    const std::uint64_t written = std::stoull(Text());
    EXPECT_LT(written, limit);
    Run next(path_, 10 * kDay);
    EXPECT_EQ(next.floor.loaded(), written);  // taken, not refused
    // Other warnings are allowed here; only the one that refuses the file's content is not.
    for (const std::string& w : next.warnings)
      EXPECT_EQ(w.find("holds no floor"), std::string::npos) << w;
    // A number at or above the limit cannot be covered by a floor that stays below it. With limit
    // - 1 held, the first number issued is already that high, so this check does not apply.
    if (last < limit) {
      EXPECT_GE(written, last);  // every number it could cover, covered
    }
  }
}

// Losing the file must not stop the node: the numbers go on from the clock, and repeated failures
// are reported once. Two causes are tried, a folder that cannot be created and one that cannot be
// written to.
TEST_F(Floor, AFloorThatCannotBeKeptIsSaidOnceAndTheNumbersGoOn) {
  std::ofstream(dir_ / "state", std::ios::binary) << "a file where the folder should be";
  Run run(path_, 10 * kDay);
  for (int i = 0; i < 5; ++i) {
    // A whole lease at a time, so each number passes the last floor and calls for a new one.
    run.now += kLease;
    EXPECT_EQ(run.numbers.Next(), run.now);
  }
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_NE(run.warnings[0].find(path_), std::string::npos);

  fs::remove(dir_ / "state");
  fs::create_directories(dir_ / "state");
  fs::permissions(dir_ / "state", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes regardless
    Run readOnly(path_, 10 * kDay);
    readOnly.now += kLease;
    readOnly.numbers.Next();
    EXPECT_EQ(readOnly.warnings.size(), 1u);
  }
  fs::permissions(dir_ / "state", fs::perms::owner_all);
}

// STATE_DIRECTORY, which systemd sets for a service, wins and is used as it is, up to the first
// colon if it lists several. XDG_STATE_HOME gets "/pulsefold" added, HOME
// "/.local/state/pulsefold". Relative paths are passed over, and with nothing usable the result is
// empty.
TEST(StateFolder, TheServicesFolderElseTheXdgStateFolder) {
  struct Case {
    const char* state;
    const char* xdg;
    const char* home;
    std::string folder;
  };
  const Case cases[] = {
      {"/var/lib/pulsefold", "/x", "/h", "/var/lib/pulsefold"},
      {"/var/lib/pulsefold:/var/lib/other", nullptr, "/h", "/var/lib/pulsefold"},
      {nullptr, "/home/u/.state", "/home/u", "/home/u/.state/pulsefold"},
      {"relative", "also/relative", "/home/u", "/home/u/.local/state/pulsefold"},
      {nullptr, nullptr, nullptr, ""},
  };
  // A null value removes the variable, which is a different case from setting it to an empty text.
  const auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  const char* saved[3] = {std::getenv("STATE_DIRECTORY"), std::getenv("XDG_STATE_HOME"),
                          std::getenv("HOME")};
  // The texts are copied because the pointers from getenv may no longer hold once the variables
  // are changed. The saved pointers are afterwards only tested for null, to tell an unset variable
  // from an empty one.
  const std::string keep[3] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "",
                               saved[2] ? saved[2] : ""};
  for (const Case& c : cases) {
    set("STATE_DIRECTORY", c.state);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(StateFolder(), c.folder);
  }
  set("STATE_DIRECTORY", saved[0] ? keep[0].c_str() : nullptr);
  set("XDG_STATE_HOME", saved[1] ? keep[1].c_str() : nullptr);
  set("HOME", saved[2] ? keep[2].c_str() : nullptr);
  // The address is taken from the highest byte down: 0x0A is 10, 0x4D is 77, then 0 and 1.
  EXPECT_EQ(FloorFileName(0x0A4D0001), "sequence-10.77.0.1");
}

}  // namespace
}  // namespace pulsefold::auth
