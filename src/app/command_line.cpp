/*
 * Turns a program's arguments into an options record, or into a text to print when there is
 * nothing to run. One table describes the options of all three programs; ParseCommandLine drops
 * the entries the calling program does not offer, registers the rest with Qt's parser, and then
 * lets each remaining entry's reader copy its value into the shared options. A reader reports
 * success with an empty string and failure with the message itself. SplitCommand lets the reader
 * of --on-event reject a malformed command at start-up. DesktopConfigDir stands apart from the
 * parsing and only chooses a folder from the values handed to it.
 */
#include "app/command_line.h"

#include <QCommandLineParser>
#include <cmath>
#include <functional>

#include "app/version.h"

namespace pulsefold {

namespace {

using Reader =
    std::function<std::string(const QCommandLineParser&, const QCommandLineOption&, Options&)>;

// The table fills this by position, so the order of the members matters. The last two have
// defaults and come last, so an entry for pulsefold-node alone needs only the first three values.
struct OptionSpec {
  bool desktop;  // offered by pulsefold as well as pulsefold-node
  QCommandLineOption option;
  // Runs for each offered option, given or not, so it must also cope with an absent one.
  Reader read;
  bool node = true;       // offered by pulsefold-node
  bool settings = false;  // offered by pulsefold-settings
};

// Node leaves the switch and shares the final return, so every path returns a name without a
// default label.
const char* ProgramName(Program program) {
  switch (program) {
    case Program::Desktop:
      return "pulsefold";
    case Program::Node:
      break;
    case Program::Settings:
      return "pulsefold-settings";
  }
  return "pulsefold-node";
}

bool Offers(Program program, const OptionSpec& spec) {
  switch (program) {
    case Program::Desktop:
      return spec.desktop;
    case Program::Node:
      break;
    case Program::Settings:
      return spec.settings;
  }
  return spec.node;
}

// The result is UTF-8.
std::string ToStd(const QString& s) { return s.toStdString(); }

// The options of both programs, in the order --help lists them.
std::vector<OptionSpec> OptionTable() {
  std::vector<OptionSpec> table;
  table.push_back(
      {true,
       QCommandLineOption(QStringLiteral("config-dir"),
                          QStringLiteral("Read DIR/Pulsefold.cfg, as if started in DIR."),
                          QStringLiteral("DIR")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         out.configDir = ToStd(p.value(o));
         // An absent option also has an empty value, so isSet() is what tells it from an explicit
         // --config-dir= with nothing after it.
         return p.isSet(o) && out.configDir.empty() ? std::string("--config-dir needs a folder")
                                                    : "";
       },
       true, true});
  table.push_back({false,
                   QCommandLineOption(QStringLiteral("verbose"),
                                      QStringLiteral("Also print every change of the status "
                                                     "display (master, next, panels).")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     // Flag readers assign in both cases: without the flag the field becomes
                     // false, whatever default it had.
                     out.verbose = p.isSet(o);
                     return std::string();
                   }});
  table.push_back(
      {false,
       QCommandLineOption(QStringLiteral("keep-going"),
                          QStringLiteral("Run with the defaults when Pulsefold.cfg is missing or "
                                         "a value fails, instead of exiting with status 78.")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         out.keepGoing = p.isSet(o);
         return std::string();
       }});
  table.push_back(
      {false,
       QCommandLineOption(
           QStringLiteral("on-event"),
           QStringLiteral("Run COMMAND (split into words by the node, no shell) for every "
                          "offline, online, reanimate and config-error event, with "
                          "PULSEFOLD_EVENT, _HOST, _ADDRESS, _NET, _TIME and _TEXT in its "
                          "environment. May be given more than once."),
           QStringLiteral("COMMAND")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         // values() gives every occurrence in the order given, and value() would give only the
         // last. Without the option the loop does not run.
         for (const QString& command : p.values(o)) {
           // The split serves only as a check here; what is stored below is the command's unsplit
           // text.
           const auto words = SplitCommand(ToStd(command));
           if (!words) return std::string("--on-event: a quote is not closed in ") + ToStd(command);
           // A command of nothing but blanks splits without error into no words.
           if (words->empty()) return std::string("--on-event needs a command");
           out.onEvent.push_back(ToStd(command));
         }
         return std::string();
       }});
  table.push_back(
      {false,
       QCommandLineOption(
           QStringLiteral("event-timeout"),
           QStringLiteral("Kill an event command that runs longer than SECONDS (default 30)."),
           QStringLiteral("SECONDS"), QStringLiteral("30")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         bool ok = false;
         // Without the option this reads the default "30", which passes through the same checks as
         // a given value.
         const double seconds = p.value(o).toDouble(&ok);
         if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
           return std::string("--event-timeout needs a number of seconds above 0, up to 86400");
         out.eventTimeoutSeconds = seconds;
         return std::string();
       }});
  table.push_back({false,
                   QCommandLineOption(QStringLiteral("metrics-file"),
                                      QStringLiteral("Keep PATH in Prometheus' text format (for "
                                                     "node_exporter's textfile collector)."),
                                      QStringLiteral("PATH")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     out.metricsFile = ToStd(p.value(o));
                     return p.isSet(o) && out.metricsFile.empty()
                                ? std::string("--metrics-file needs a path")
                                : "";
                   }});
  table.push_back(
      {false,
       QCommandLineOption(QStringLiteral("status-json"),
                          QStringLiteral("Keep PATH as one JSON object with the same state."),
                          QStringLiteral("PATH")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         out.statusJson = ToStd(p.value(o));
         return p.isSet(o) && out.statusJson.empty() ? std::string("--status-json needs a path")
                                                     : "";
       }});
  table.push_back({true,
                   QCommandLineOption(QStringLiteral("unicast"),
                                      QStringLiteral("Send beats and notices to each member "
                                                     "instead of broadcasting them, for networks "
                                                     "without broadcast; on every member.")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     out.unicast = p.isSet(o);
                     return std::string();
                   }});
  table.push_back(
      {true,
       QCommandLineOption(QStringLiteral("key-file"),
                          QStringLiteral("The ring key (default: Pulsefold.key beside "
                                         "Pulsefold.cfg, when there is one). With a key, only "
                                         "datagrams sealed with it count."),
                          QStringLiteral("PATH")),
       [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
         out.keyFile = ToStd(p.value(o));
         return p.isSet(o) && out.keyFile.empty() ? std::string("--key-file needs a path") : "";
       }});
  // The trailing false switches off the node default, which leaves this entry to the desktop
  // program alone.
  table.push_back({true,
                   QCommandLineOption(QStringLiteral("desktop-notices"),
                                      QStringLiteral("Send the notices to the desktop's "
                                                     "notification service instead of the "
                                                     "sliding pop-up.")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     out.desktopNotices = p.isSet(o);
                     return std::string();
                   },
                   false});
  table.push_back({true,
                   QCommandLineOption(QStringLiteral("settings-menu"),
                                      QStringLiteral("Add \"Settings\" to the tray menu; after "
                                                     "a save there the program starts again.")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     out.settingsMenu = p.isSet(o);
                     return std::string();
                   },
                   false});
  table.push_back({false,
                   QCommandLineOption(QStringLiteral("generate-key"),
                                      QStringLiteral("Print a new ring key (one line for "
                                                     "Pulsefold.key) and exit.")),
                   [](const QCommandLineParser& p, const QCommandLineOption& o, Options& out) {
                     out.generateKey = p.isSet(o);
                     return std::string();
                   }});
  return table;
}

}  // namespace

// The list must begin with the program's own name, as parse() skips the first entry. The run flag
// is set only after every reader has succeeded; help, version and errors return before that with a
// text.
ParsedCommandLine ParseCommandLine(Program program, const QStringList& args) {
  const char* name = ProgramName(program);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      program == Program::Desktop
          ? QStringLiteral("Pulsefold: a heartbeat ring monitor, one ring node with its windows.")
      : program == Program::Settings
          ? QStringLiteral("Pulsefold settings: writes the Pulsefold.cfg that pulsefold reads.")
          : QStringLiteral("Pulsefold ring node without a display, for servers and services."));
  // Not addHelpOption(): its --help-all lists Qt's own options, which these programs do not take.
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  // Added by hand as well: addVersionOption() would also claim the short form -v.
  const QCommandLineOption version(QStringLiteral("version"),
                                   QStringLiteral("Show the version and exit."));
  parser.addOption(help);
  parser.addOption(version);
  std::vector<OptionSpec> table = OptionTable();
  // Filtering comes before registration, so another program's option is missing from the help and
  // is rejected as unknown, and no reader asks the parser about an option it was not given.
  std::erase_if(table, [&](const OptionSpec& s) { return !Offers(program, s); });
  for (const OptionSpec& entry : table) parser.addOption(entry.option);

  // The parser names the program after argv[0], or "<executable_name>" before the
  // application object exists: always the program's own name here.
  std::string usage = ToStd(parser.helpText());
  // "Usage: " is 7 characters long, so the name runs from 7 to the start of " [options]": "Usage:
  // /opt/x/node [options]" loses "/opt/x/node". If the text has another form it stays as it is.
  if (const std::size_t end = usage.find(" [options]");
      usage.starts_with("Usage: ") && end != std::string::npos)
    usage.replace(7, end - 7, name);

  ParsedCommandLine result;
  // Every usage error ends here with status 2 and the full usage below the reason. It returns a
  // copy of the result, in which earlier readers may already have filled some options.
  auto fail = [&](const std::string& why) {
    result.exitCode = 2;
    result.text = std::string(name) + ": " + why + "\n\n" + usage;
    return result;
  };
  // Unlike process(), parse() neither prints nor exits, so the caller decides what to do with the
  // outcome.
  const bool parsed = parser.parse(args);
  // --help and --version win over everything else that follows them.
  if (parsed && parser.isSet(help)) {
    result.text = usage;
    return result;
  }
  if (parsed && parser.isSet(version)) {
    result.text = std::string(name) + " " + kVersion + "\n";
    return result;
  }
  if (!parsed) return fail(ToStd(parser.errorText()));
  if (!parser.positionalArguments().isEmpty())
    return fail("unexpected argument \"" + ToStd(parser.positionalArguments().first()) + "\"");
  // The first error ends the loop, in table order and not in the order typed: with both
  // --event-timeout 0 and an empty --on-event, the latter is reported.
  for (const OptionSpec& entry : table)
    if (const std::string error = entry.read(parser, entry.option, result.options); !error.empty())
      return fail(error);
  result.run = true;
  return result;
}

// Quoted and plain pieces that touch form one word: a'b c'"d" gives the single word "ab cd".
// Nothing is expanded. An unclosed quote or a backslash at the very end gives nullopt, and a blank
// command gives an empty list.
std::optional<std::vector<std::string>> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty argument survives: a '' b gives three
  // words, the middle one empty.
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // The word may just have been moved from, which leaves its content unspecified; clearing
      // makes it usable again.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      // Single quotes have no escapes, so the next one closes. For 'ab' at i = 0, end is 3: two
      // characters are taken from 1, and i is left on the closing quote for the outer loop to step
      // past.
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      // Advances the outer loop's own index and leaves it on the closing quote.
      for (++i;; ++i) {
        if (i >= command.size()) return std::nullopt;
        if (command[i] == '"') break;
        // Inside double quotes a backslash escapes only these, as in the shell.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos)
          ++i;
        // Adds the plain character, or the escaped one just stepped to. Before any other character
        // the backslash itself is kept: "a\nb" yields a, backslash, n, b.
        word += command[i];
      }
    } else if (c == '\\') {
      if (++i >= command.size()) return std::nullopt;
      word += command[i];
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to end it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

QStringList ArgumentList(int argc, char** argv) {
  QStringList list;
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

// The working directory comes first, then XDG_CONFIG_HOME, then HOME. Both strings may be null. An
// empty result means either that the working directory has the file or that neither variable is
// usable.
std::string DesktopConfigDir(bool workingDirHasConfig, const char* xdgConfigHome,
                             const char* home) {
  if (workingDirHasConfig) return {};
  // The XDG specification has relative paths ignored. The test for a leading slash also rules out
  // an empty value, so both fall through to HOME.
  if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/pulsefold";
  if (home && home[0]) return std::string(home) + "/.config/pulsefold";
  return {};
}

}  // namespace pulsefold
