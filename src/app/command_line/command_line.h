// The command lines of pulsefold and pulsefold-node, read with QCommandLineParser before any
// configuration is read or any socket is opened. Every option is one entry of OptionTable
// (command_line.cpp) and one field of Options: its name, value, default, help, programs,
// manual text and reader are there and nowhere else, for --help and for the documents made
// from the table (the manual pages' OPTIONS and the README's table: option_docs.h).
#pragma once

#include <QStringList>
#include <functional>
#include <string>
#include <vector>

namespace pulsefold {

enum class Program { Desktop, Node, Settings };

struct Options {
  std::string configDir;  // empty: the working directory (the desktop then looks further)
  std::string keyFile;    // empty: Pulsefold.key beside Pulsefold.cfg, when there is one
  bool unicast = false;   // beats and notices to each member instead of a broadcast
  // pulsefold only.
  bool desktopNotices = false;  // notices to the desktop's notification service
  bool settingsMenu = false;    // "Settings" in the tray menu
  // pulsefold-node only.
  bool verbose = false;
  bool keepGoing = false;
  std::vector<std::string> onEvent;
  double eventTimeoutSeconds = 0;  // the table's default unless given
  std::string metricsFile;
  std::string statusJson;
  bool generateKey = false;
  std::string generateKeyPath;  // empty: print the key
};

struct OptionEntry {
  // Takes the option into its field: whether it was given, and its values (the default when
  // it was not given); returns what is wrong with them, or "".
  using Reader = std::function<std::string(bool given, const QStringList& values, Options& out)>;
  const char* name;          // without the leading "--"
  const char* valueName;     // the value's name in --help ("PATH"); null for a switch
  const char* defaultValue;  // null: none
  const char* help;          // one or more sentences
  unsigned programs;         // the programs that offer it: bits of OfferedBy
  Reader read;
  const char* manual = nullptr;   // what the manual page says beyond the help; null: nothing
  const char* operand = nullptr;  // a word it takes besides options, for the documents: "[PATH]"
  // The help with its default: "... (default 30)."
  std::string HelpText() const;
  bool OfferedBy(Program program) const;
};

// Every option of the programs, in the order --help lists them.
const std::vector<OptionEntry>& OptionTable();

// One option of a program as --help shows it, with what the documents add.
struct OptionDoc {
  std::vector<std::string> names;  // "-h", "--help"
  std::string valueName;           // "" for a switch
  std::string operand;             // "[PATH]", or ""
  std::string defaultValue;        // "" for none
  std::string help;                // without the default
  std::string helpText;            // as --help shows it, with the default
  std::string manual;              // what the manual page adds, or ""
};
// The options `program` takes, -h/--help and --version first, in the order of its --help.
std::vector<OptionDoc> OptionDocs(Program program);

struct ParsedCommandLine {
  bool run = false;  // false: print `text` and exit with `exitCode`
  int exitCode = 0;  // 0 for --help and --version (text to stdout), 2 for a usage error
  std::string text;  // (text to stderr)
  Options options;
};

// `args` includes the program name first, as QCoreApplication::arguments() does.
ParsedCommandLine ParseCommandLine(Program program, const QStringList& args);

// The arguments of main() as QStrings, without a QCoreApplication.
QStringList ArgumentList(int argc, char** argv);

}  // namespace pulsefold
