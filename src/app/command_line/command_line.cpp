/*
 * Reads a program's arguments into one Options value and makes the help text and the option
 * documents from the same table. Each entry of OptionTable carries a reader built by one of the
 * factories below. ParseCommandLine registers the entries whose program bits match, lets
 * QCommandLineParser split the arguments, answers --help and --version, and then runs the readers
 * over one shared Options, stopping at the first error. OptionDocs filters the same table by the
 * same bits, so help and documents agree on options and order.
 */
#include "app/command_line/command_line.h"

#include <QCommandLineParser>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/service/shell_words.h"
#include "app/version.h"

namespace pulsefold {

namespace {

// The result is UTF-8, whatever encoding the argument had in the locale.
std::string ToStd(const QString& s) { return s.toStdString(); }

// The readers, one per kind of option: each takes the option's values into its field and
// says what is wrong with them ("" when nothing is).
OptionEntry::Reader Switch(bool Options::*field) {
  // Writes the field both ways, so an absent switch ends as false whatever the field held before.
  // The values are ignored and no error is possible.
  return [field](bool given, const QStringList&, Options& out) {
    out.*field = given;
    return std::string();
  };
}

// A value that must not be empty: "--NAME needs `what`".
OptionEntry::Reader Text(std::string Options::*field, const char* name, const char* what) {
  // The lambda captures `name` and `what` as pointers, so both must live as long as the static
  // table; string literals do. When the option is repeated, the last value wins.
  return [=](bool given, const QStringList& values, Options& out) {
    out.*field = values.isEmpty() ? std::string() : ToStd(values.last());
    // An option that is not given leaves the field empty without an error. Only an explicit empty
    // value, such as "--metrics-file=", fails, with "--metrics-file needs a path".
    return given && (out.*field).empty() ? std::string("--") + name + " needs " + what
                                         : std::string();
  };
}

// Accepts a finite number above 0 and up to `most`, the limit included. A default comes in through
// `values` too, so the table's "30" passes the same check as a typed value. Only the last of
// several values is looked at.
OptionEntry::Reader Seconds(double Options::*field, const char* name, double most) {
  return [=](bool, const QStringList& values, Options& out) {
    if (values.isEmpty()) return std::string();
    bool ok = false;
    const double seconds = values.last().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > most)
      return std::string("--") + name + " needs a number of seconds above 0, up to " +
             QString::number(most).toStdString();
    out.*field = seconds;
    return std::string();
  };
}

// Each value a command line, split as the node will split it.
OptionEntry::Reader Commands(std::vector<std::string> Options::*field, const char* name) {
  // Unlike the readers above, this one uses every value: two --on-event options append two
  // commands, in the order given. The words are only a check and are thrown away; the field keeps
  // the unsplit text.
  return [=](bool, const QStringList& values, Options& out) {
    for (const QString& command : values) {
      const auto words = SplitCommand(ToStd(command));
      // An open quote gives no words at all, while a blank command gives an empty list. The two
      // are told apart so that each gets its own message, and the first must be tested before
      // `words` is dereferenced.
      if (!words) return std::string("--") + name + ": a quote is not closed in " + ToStd(command);
      if (words->empty()) return std::string("--") + name + " needs a command";
      (out.*field).push_back(ToStd(command));
    }
    return std::string();
  };
}

// One bit for each program, from the enumerator's position: Desktop is 1, Node is 2 and Settings
// is 4. kBoth is therefore 3 and leaves Settings out; an entry for all three, like config-dir, has
// to add that bit itself and gets 7.
constexpr unsigned Bit(Program program) { return 1u << static_cast<unsigned>(program); }
constexpr unsigned kNodeOnly = Bit(Program::Node), kDesktopOnly = Bit(Program::Desktop),
                   kBoth = kNodeOnly | kDesktopOnly;

// These texts are constants because --help and --version are not in OptionTable: the parser and
// OptionDocs each add them by hand and must show the same words.
constexpr const char* kHelpHelp = "Show this help and exit.";
constexpr const char* kVersionHelp = "Show the version and exit.";
constexpr const char* kReadsNothing =
    "With status 0, before any configuration is read or any socket opened.";

}  // namespace

const std::vector<OptionEntry>& OptionTable() {
  // Built once, on first use, and never changed afterwards, so pointers to its entries stay valid;
  // ParseCommandLine keeps some. The order here is the order of --help. The name given to a reader
  // is used only in its error messages and must be kept equal to the entry's own name by hand. A
  // null value name makes the entry a switch.
  static const std::vector<OptionEntry> table = {
      {"config-dir", "DIR", nullptr, "Read DIR/Pulsefold.cfg, as if started in DIR.",
       kBoth | Bit(Program::Settings), Text(&Options::configDir, "config-dir", "a folder")},
      {"verbose", nullptr, nullptr,
       "Also print every change of the status display (master, next, panels).", kNodeOnly,
       Switch(&Options::verbose),
       "At debug priority in the journal; without it, only the System Log lines and the notices "
       "are printed."},
      {"keep-going", nullptr, nullptr,
       "Run with the defaults when Pulsefold.cfg is missing or a value fails, instead of "
       "exiting with status 78.",
       kNodeOnly, Switch(&Options::keepGoing),
       "The failure is reported as without it: the notice, the message and the event."},
      {"on-event", "COMMAND", nullptr,
       "Run COMMAND (split into words by the node, no shell) for every offline, online, "
       "reanimate, stopped and config-error event, with PULSEFOLD_EVENT, _HOST, _ADDRESS, _NET, "
       "_TIME "
       "and _TEXT in its environment. May be given more than once.",
       kNodeOnly, Commands(&Options::onEvent, "on-event"),
       "The node splits COMMAND into words as a shell quotes them and runs it without a shell "
       "(write sh -c '...' for one). At most four run at once; later events wait in order, up "
       "to 64, and what does not fit is dropped, logged and counted. The first 4 KiB of what a "
       "command prints go to the node's output, each line prefixed with the event and the "
       "command's file name (event offline: pulsefold-webhook: ...), its standard error at "
       "warning priority, and one line says how much more there was."},
      {"event-timeout", "SECONDS", "30", "Kill an event command that runs longer than SECONDS.",
       kNodeOnly, Seconds(&Options::eventTimeoutSeconds, "event-timeout", 86400),
       "With whatever it started."},
      {"metrics-file", "PATH", nullptr,
       "Keep PATH in Prometheus' text format (for node_exporter's textfile collector).", kNodeOnly,
       Text(&Options::metricsFile, "metrics-file", "a path"),
       "The members up or down, the core's counters, the time of the last beat and of the "
       "write itself, and pulsefold_up, 0 in what the node writes as it stops. Replaced whole "
       "(temporary file and rename) once a second and after every event that changes it, after "
       "the hand-over it came in and never during one, by a thread of its own, so that a slow "
       "file system does not hold up the ring. The README lists the metrics and rules that "
       "alert on them."},
      {"status-json", "PATH", nullptr, "Keep PATH as one JSON object with the same state.",
       kNodeOnly, Text(&Options::statusJson, "status-json", "a path"),
       "Written with the metrics file, and as it is."},
      {"unicast", nullptr, nullptr,
       "Send beats and notices to each member instead of broadcasting them, for networks "
       "without broadcast; on every member.",
       kBoth, Switch(&Options::unicast),
       "Every datagram the node would broadcast goes to each member of its own ring list, its "
       "own address included, from the same port; nothing else changes on the wire."},
      {"key-file", "PATH", nullptr,
       "The ring key (default: Pulsefold.key beside Pulsefold.cfg, when there is one). With a "
       "key, only datagrams sealed with it count.",
       kBoth, Text(&Options::keyFile, "key-file", "a path"),
       "Every datagram the node sends then carries a 28-byte trailer that authenticates it, and "
       "each sender without the key (or with another one) is reported once. A key file that "
       "others than its owner may read or write, or that cannot be parsed, is an error: "
       "pulsefold-node ends with status 78, pulsefold shows it in its window and starts no "
       "ring. A datagram from a sender whose numbers the node does not know yet, or below what "
       "it has seen, counts only once the sender has answered a challenge: a replay changes "
       "nothing, also right after a start, and a member restarted with its clock behind is back "
       "at its next turn. The floor of the node's own numbers is kept in its state folder (see "
       "FILES in pulsefold-node(1))."},
      {"desktop-notices", nullptr, nullptr,
       "Send the notices to the desktop's notification service instead of the sliding pop-up.",
       kDesktopOnly, Switch(&Options::desktopNotices),
       "The service is org.freedesktop.Notifications on the session bus; an offline host is a "
       "critical notification, the others normal ones. Without a notification service the "
       "pop-up shows as before."},
      {"settings-menu", nullptr, nullptr,
       "Add \"Settings\" to the tray menu; a save there is taken at once.", kDesktopOnly,
       Switch(&Options::settingsMenu),
       "\"Settings\" comes after \"Info\" and opens pulsefold-settings(1) on the configuration "
       "this program reads. As without this option, the program takes the new configuration in "
       "place, without leaving the ring, whenever that file or its key file changes."},
      {"generate-key", nullptr, nullptr,
       "Write a new ring key to the file PATH (made with mode 600, never over an existing "
       "file), or print it as one line to append to a key file, and exit.",
       kNodeOnly, Switch(&Options::generateKey),
       "The key is 32 random bytes in base64, one line. A file or link at PATH is never "
       "replaced (status 1).",
       "[PATH]"},
  };
  return table;
}

namespace {

// Node leaves the switch and shares the last return, so a Program without a case of its own would
// also be called pulsefold-node.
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

}  // namespace

// For example, config-dir has the bits 7, and 7 & 4 is not 0, so pulsefold-settings offers it;
// unicast has 3, and 3 & 4 is 0.
bool OptionEntry::OfferedBy(Program program) const { return (programs & Bit(program)) != 0; }

std::string OptionEntry::HelpText() const {
  std::string text = help;
  // The default goes inside the last sentence: "... longer than SECONDS." with "30" becomes "...
  // longer than SECONDS (default 30)." A help that does not end in a full stop is returned without
  // its default, so an entry with a default needs one.
  if (defaultValue && text.ends_with('.')) {
    // Formatted, not appended: a short literal appended becomes immediates in the binary,
    // which lintian reads as a misspelt word.
    char tail[64];
    // The fixed text and the terminating null take 12 of the 64 bytes, which leaves 52 for the
    // default; snprintf cuts a longer one, and its closing bracket with it.
    std::snprintf(tail, sizeof tail, " (default %s)", defaultValue);
    text.insert(text.size() - 1, tail);
  }
  return text;
}

std::vector<OptionDoc> OptionDocs(Program program) {
  std::vector<OptionDoc> docs = {
      {{"-h", "--help"}, "", "", "", kHelpHelp, kHelpHelp, kReadsNothing},
      {{"--version"}, "", "", "", kVersionHelp, kVersionHelp, kReadsNothing}};
  // The null pointers of an entry become "" here, because a std::string must not be constructed
  // from null. The help is stored twice, without and with the default.
  for (const OptionEntry& entry : OptionTable())
    if (entry.OfferedBy(program))
      docs.push_back({{std::string("--") + entry.name},
                      entry.valueName ? entry.valueName : "",
                      entry.operand ? entry.operand : "",
                      entry.defaultValue ? entry.defaultValue : "",
                      entry.help,
                      entry.HelpText(),
                      entry.manual ? entry.manual : ""});
  return docs;
}

// Prints nothing and does not exit; the caller acts on the result. `run` becomes true only on the
// last path, after every reader has accepted its values and no stray word is left.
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
                                QString::fromLatin1(kHelpHelp));
  const QCommandLineOption version(QStringLiteral("version"), QString::fromLatin1(kVersionHelp));
  parser.addOption(help);
  parser.addOption(version);
  // Holds only the options this program offers, each with the parser's own object for asking about
  // it later. An option of another program is never registered, so "pulsefold --verbose" fails as
  // an unknown option.
  std::vector<std::pair<const OptionEntry*, QCommandLineOption>> table;
  for (const OptionEntry& entry : OptionTable()) {
    if (!entry.OfferedBy(program)) continue;
    QCommandLineOption option(QString::fromLatin1(entry.name),
                              QString::fromStdString(entry.HelpText()));
    // The value name decides how the parser reads the option: with one it takes a value, without
    // one it is a switch.
    if (entry.valueName) option.setValueName(QString::fromLatin1(entry.valueName));
    // With a default set, values() returns it for an option that was not given, while isSet()
    // stays false. That is how eventTimeoutSeconds becomes 30 without --event-timeout.
    if (entry.defaultValue) option.setDefaultValue(QString::fromLatin1(entry.defaultValue));
    parser.addOption(option);
    table.emplace_back(&entry, option);
  }

  // The parser names the program after argv[0], or "<executable_name>" before the
  // application object exists: always the program's own name here.
  std::string usage = ToStd(parser.helpText());
  // 7 is the length of "Usage: ". In "Usage: /usr/bin/pulsefold-node [options]" the search finds
  // 30, so the 23 characters of the path are replaced by the plain name. A first line of another
  // form is left as it is.
  if (const std::size_t end = usage.find(" [options]");
      usage.starts_with("Usage: ") && end != std::string::npos)
    usage.replace(7, end - 7, name);
  // The word an option takes besides options ("--generate-key [PATH]"), which the parser
  // cannot name, goes into the blanks before the option's help.
  for (const auto& [entry, option] : table) {
    if (!entry->operand) continue;
    // The two leading blanks and the one after the name tie the match to the option's own line in
    // the list, not to a mention of it inside some help text.
    const std::string head = std::string("  --") + entry->name + " ";
    const std::string word = std::string(entry->operand) + " ";
    // Only blanks are overwritten, and by as many characters: "[PATH] " takes the place of seven
    // blanks, so the help column does not move and one blank stays before it. With less room the
    // usage is left unchanged.
    if (const std::size_t at = usage.find(head);
        at != std::string::npos &&
        usage.compare(at + head.size(), word.size(), std::string(word.size(), ' ')) == 0)
      usage.replace(at + head.size(), word.size(), word);
  }

  ParsedCommandLine result;
  // Returns a copy of `result` with `run` still false, so options that earlier readers have
  // already filled in must not be used. The text is the program's name and the reason, a blank
  // line, then the whole usage.
  auto fail = [&](const std::string& why) {
    result.exitCode = 2;
    result.text = std::string(name) + ": " + why + "\n\n" + usage;
    return result;
  };
  // parse() only reports failure, where process() would print and end the program itself; this way
  // the caller decides about output and exit status.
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
  // Comes after the two checks above, which need a successful parse: --help beside an unknown
  // option ends here, as a usage error.
  if (!parsed) return fail(ToStd(parser.errorText()));
  // An option not given reads as its default, when it has one.
  for (const auto& [entry, option] : table)
    if (const std::string error =
            entry->read(parser.isSet(option), parser.values(option), result.options);
        !error.empty())
      return fail(error);
  // The one word a command line may hold besides options: the file --generate-key writes.
  QStringList words = parser.positionalArguments();
  // Takes one word only, so "--generate-key a b" keeps a as the path and b is refused below.
  // Without --generate-key the first word is already refused.
  if (result.options.generateKey && !words.isEmpty()) {
    result.options.generateKeyPath = ToStd(words.takeFirst());
    // An empty path in Options means that the key is printed, so an empty argument is refused here
    // instead of being taken for that.
    if (result.options.generateKeyPath.empty()) return fail("--generate-key needs a file name");
  }
  if (!words.isEmpty()) return fail("unexpected argument \"" + ToStd(words.first()) + "\"");
  result.run = true;
  return result;
}

QStringList ArgumentList(int argc, char** argv) {
  QStringList list;
  // Keeps argv[0], because parse() treats the first entry as the program's name and skips it.
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

}  // namespace pulsefold
