/*
 * Checks how ParseCommandLine reads the arguments of the three programs, and how SplitCommand cuts
 * a command into words. Parse builds the argument list and hands back the ParsedCommandLine that
 * the cases then look into. One table holds lines that end the program with a text and an exit
 * code; the next test reads options from lines that let it run. The last test splits commands
 * directly, then sends a broken one through the parser.
 */
#include "app/command_line/command_line.h"

#include <gtest/gtest.h>

#include "app/service/shell_words.h"
#include "app/version.h"

namespace pulsefold {
namespace {

// The program's name goes in at index 0, as in QCoreApplication::arguments(). Settings gets
// "pulsefold-node" there too, yet its help must say "pulsefold-settings": the name in the usage
// comes from `program`, not from the list.
ParsedCommandLine Parse(Program program, std::vector<const char*> args) {
  QStringList list{program == Program::Desktop ? "pulsefold" : "pulsefold-node"};
  for (const char* a : args) list << QString::fromUtf8(a);
  return ParseCommandLine(program, list);
}

struct ExitCase {
  Program program;
  std::vector<const char*> args;
  int exitCode;
  // Only a part of the expected text, so the wording around it can change without touching the
  // row.
  const char* textHas;
};

TEST(CommandLine, HelpVersionAndUsageErrorsEndTheProgram) {
  // Needs a name of its own: its row keeps only the c_str() pointer, and a temporary string would
  // be gone before the loop reads it.
  const std::string nodeVersion = std::string("pulsefold-node ") + kVersion + "\n";
  // An error wins over help: "--bogus --help" ends with 2, while "--verbose --help" ends with 0. A
  // value left out ("--config-dir") and an empty one ("--config-dir=") are both errors, told apart
  // by their texts.
  const ExitCase cases[] = {
      {Program::Node, {"--help"}, 0, "--on-event <COMMAND>"},
      {Program::Node, {"-h"}, 0, "--metrics-file <PATH>"},
      {Program::Node, {"--help"}, 0, "  --generate-key [PATH]   "},
      {Program::Node, {"--verbose", "--help"}, 0, "Usage: pulsefold-node [options]"},
      {Program::Node, {"--version"}, 0, nodeVersion.c_str()},
      {Program::Desktop, {"--help"}, 0, "--config-dir <DIR>"},
      {Program::Desktop, {"--version"}, 0, "pulsefold "},
      {Program::Node, {"--bogus"}, 2, "Unknown option 'bogus'"},
      {Program::Node, {"--bogus", "--help"}, 2, "Usage: pulsefold-node"},
      {Program::Node, {"extra"}, 2, "unexpected argument \"extra\""},
      {Program::Node, {"--config-dir"}, 2, "Missing value after '--config-dir'"},
      {Program::Node, {"--config-dir="}, 2, "--config-dir needs a folder"},
      {Program::Node, {"--event-timeout", "0"}, 2, "--event-timeout needs"},
      {Program::Node, {"--event-timeout", "-1"}, 2, "--event-timeout needs"},
      {Program::Node, {"--event-timeout", "ten"}, 2, "--event-timeout needs"},
      {Program::Node, {"--event-timeout", "inf"}, 2, "--event-timeout needs"},
      {Program::Node, {"--on-event", "  "}, 2, "--on-event needs a command"},
      {Program::Node, {"--metrics-file="}, 2, "--metrics-file needs a path"},
      // --generate-key takes at most one file; other words stay errors.
      {Program::Node, {"--generate-key", "a.key", "b.key"}, 2, "unexpected argument \"b.key\""},
      {Program::Node, {"--generate-key", ""}, 2, "--generate-key needs a file name"},
      {Program::Desktop, {"--generate-key", "a.key"}, 2, "Unknown option 'generate-key'"},
      // The desktop program offers the options that make sense for a window only.
      {Program::Desktop, {"--verbose"}, 2, "Unknown option 'verbose'"},
      {Program::Desktop, {"--on-event", "true"}, 2, "Unknown option 'on-event'"},
      {Program::Node, {"--desktop-notices"}, 2, "Unknown option 'desktop-notices'"},
      {Program::Node, {"--settings-menu"}, 2, "Unknown option 'settings-menu'"},
      {Program::Settings, {"--help"}, 0, "Usage: pulsefold-settings [options]"},
      {Program::Settings, {"--version"}, 0, "pulsefold-settings "},
      {Program::Settings, {"--unicast"}, 2, "Unknown option 'unicast'"},
      {Program::Settings, {"--config-dir="}, 2, "--config-dir needs a folder"},
  };
  for (const ExitCase& c : cases) {
    const ParsedCommandLine got = Parse(c.program, c.args);
    // Names the row by its first argument only; rows that share one, such as --event-timeout, are
    // told apart by the text printed below.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(got.run);
    EXPECT_EQ(got.exitCode, c.exitCode);
    EXPECT_NE(got.text.find(c.textHas), std::string::npos) << got.text;
    // A usage error shows the usage as well.
    if (c.exitCode == 2) {
      EXPECT_NE(got.text.find("Options:"), std::string::npos);
    }
  }
}

// Each `run` is asserted before its options are read, so a refused line stops the test there, in
// most cases with the parser's own text.
TEST(CommandLine, NodeOptionsAndTheirDefaults) {
  const ParsedCommandLine none = Parse(Program::Node, {});
  ASSERT_TRUE(none.run);
  EXPECT_EQ(none.options.configDir, "");
  EXPECT_FALSE(none.options.verbose);
  EXPECT_FALSE(none.options.keepGoing);
  EXPECT_TRUE(none.options.onEvent.empty());
  EXPECT_EQ(none.options.eventTimeoutSeconds, 30);
  EXPECT_EQ(none.options.metricsFile, "");
  EXPECT_EQ(none.options.statusJson, "");

  // Mixes both ways to give a value, as the next word and after "=". A repeated --on-event adds a
  // command, in the order given, instead of replacing the one before.
  const ParsedCommandLine all = Parse(
      Program::Node, {"--config-dir", "/etc/pulsefold", "--verbose", "--keep-going", "--on-event",
                      "/usr/bin/logger -t ring", "--on-event=sh -c 'echo x'", "--event-timeout=2.5",
                      "--metrics-file", "m.prom", "--status-json", "s.json"});
  ASSERT_TRUE(all.run) << all.text;
  EXPECT_EQ(all.options.configDir, "/etc/pulsefold");
  EXPECT_TRUE(all.options.verbose);
  EXPECT_TRUE(all.options.keepGoing);
  // Each command stays one string with its inner quotes; the parser's result does not hold it
  // split into words.
  EXPECT_EQ(all.options.onEvent,
            (std::vector<std::string>{"/usr/bin/logger -t ring", "sh -c 'echo x'"}));
  EXPECT_EQ(all.options.eventTimeoutSeconds, 2.5);
  EXPECT_EQ(all.options.metricsFile, "m.prom");
  EXPECT_EQ(all.options.statusJson, "s.json");

  // An empty path with generateKey set means that no file was named. It cannot mean an empty name,
  // since the table above has --generate-key "" end with 2.
  const ParsedCommandLine printed = Parse(Program::Node, {"--generate-key"});
  ASSERT_TRUE(printed.run) << printed.text;
  EXPECT_TRUE(printed.options.generateKey);
  EXPECT_EQ(printed.options.generateKeyPath, "");
  const ParsedCommandLine written = Parse(Program::Node, {"--generate-key", "/etc/pulsefold/k"});
  ASSERT_TRUE(written.run) << written.text;
  EXPECT_EQ(written.options.generateKeyPath, "/etc/pulsefold/k");

  const ParsedCommandLine desktop = Parse(Program::Desktop, {"--config-dir", "/home/a/ring"});
  ASSERT_TRUE(desktop.run);
  EXPECT_EQ(desktop.options.configDir, "/home/a/ring");
  EXPECT_FALSE(desktop.options.desktopNotices);
  EXPECT_FALSE(desktop.options.settingsMenu);

  // Node refuses the first two of these and Settings refuses --unicast, as the table above shows,
  // so a new option needs a decision for each program.
  const ParsedCommandLine more =
      Parse(Program::Desktop, {"--desktop-notices", "--settings-menu", "--unicast"});
  ASSERT_TRUE(more.run) << more.text;
  EXPECT_TRUE(more.options.desktopNotices);
  EXPECT_TRUE(more.options.settingsMenu);
  EXPECT_TRUE(more.options.unicast);

  const ParsedCommandLine settings = Parse(Program::Settings, {"--config-dir", "/home/a/ring"});
  ASSERT_TRUE(settings.run) << settings.text;
  EXPECT_EQ(settings.options.configDir, "/home/a/ring");
}

// An empty command is a valid split into no words; std::nullopt is kept for an open quote or a
// backslash with nothing after it. Dollar signs, backquotes, "~" and "*" come through as plain
// characters.
TEST(CommandLine, CommandsSplitAsTheShellQuotesWithoutExpanding) {
  using W = std::vector<std::string>;
  // In the fourth row the backslash keeps "a b" together, the touching pieces 'c', "d" and e join
  // to "cde", and '' alone still counts as a word. Inside double quotes a backslash goes away
  // before a quote but stays before x.
  const struct {
    const char* command;
    std::optional<W> words;
  } cases[] = {
      {"/usr/bin/notify  -x\tone", W{"/usr/bin/notify", "-x", "one"}},
      {"sh -c 'echo \"$PULSEFOLD_HOST\" | mail root'",
       W{"sh", "-c", "echo \"$PULSEFOLD_HOST\" | mail root"}},
      {"a \"b \\\"c\\\" \\x $y\"", W{"a", "b \"c\" \\x $y"}},
      {"a\\ b 'c'\"d\"e ''", W{"a b", "cde", ""}},
      {"$(reboot) `id` ~ *", W{"$(reboot)", "`id`", "~", "*"}},
      {"", W{}},
      {"sh -c 'open", std::nullopt},
      {"say \"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommand(c.command), c.words) << c.command;
  // The same open quote given to --on-event is a usage error, so it shows at the start and not at
  // the first event.
  EXPECT_EQ(Parse(Program::Node, {"--on-event", "sh -c 'x"}).exitCode, 2);
}

}  // namespace
}  // namespace pulsefold
