// The documents made from the option tables: the markup of the manual pages and the README's
// tables, the markers that say where they go, and that they list what --help lists.
#include "app/option_docs/option_docs.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/command_line/command_line.h"

namespace pulsefold::docs {
namespace {

// The scdoc markup has three rules. A listed value becomes underlined with _ when it stands as a
// whole word, so DIR before a slash is marked but DIRT and ADIR are not. Options and upper-case
// names with an underscore become bold with *. Markup characters in other text get a backslash, so
// 2*3 becomes 2\*3.
TEST(OptionDocs, ScdocMarksNamesAndValuesAndEscapesTheRest) {
  const struct {
    const char* text;
    std::vector<std::string> values;
    const char* scdoc;
  } cases[] = {
      {"Read DIR/Pulsefold.cfg, as if started in DIR.",
       {"DIR"},
       "Read _DIR_/Pulsefold.cfg, as if started in _DIR_."},
      {"with PULSEFOLD_EVENT, _HOST and node_exporter's",
       {},
       "with *PULSEFOLD\\_EVENT*, *\\_HOST* and node\\_exporter's"},
      {"exit: --generate-key [PATH]; not -h, a--b or --",
       {"PATH"},
       "exit: *--generate-key* [_PATH_]; not -h, a--b or --"},
      {"DIRT, ADIR and PATH2 are no values", {"DIR", "PATH"}, "DIRT, ADIR and PATH2 are no values"},
      {"host K at T, 2*3, \\x", {"K", "T"}, "host _K_ at _T_, 2\\*3, \\\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScdocText(c.text, c.values), c.scdoc) << c.text;
  // A bare | would end the table cell, so it is escaped. Names go into code spans, where the
  // underscore of PULSEFOLD_NET needs no backslash.
  EXPECT_EQ(MarkdownText("a | b with --unicast, PULSEFOLD_NET and 5 x this"),
            "a \\| b with `--unicast`, `PULSEFOLD_NET` and 5 x this");
}

TEST(OptionDocs, MarkersAreReplacedAndAWrongOneIsAnError) {
  std::string error;
  const std::string page =
      ExpandScdoc("# OPTIONS\n\n; options of pulsefold-sim\n\n; a comment\n", error);
  EXPECT_EQ(error, "");
  EXPECT_NE(page.find("## Script\n\nEvents at the same time"), std::string::npos) << page;
  // The @ between the two values is part of what the user types, so it is bold while K and T are
  // underlined.
  EXPECT_NE(page.find("\n*--kill* _K_*@*_T_\n\tKill the program on host _K_ at _T_.\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("*--quiet*, *-q*\n"), std::string::npos);
  // A line that starts with ; but names no options is an ordinary scdoc comment and must come
  // through unchanged, after exactly one blank line.
  EXPECT_TRUE(page.ends_with(".\n\n; a comment\n")) << page;
  ExpandScdoc("; options of pulsefold-gone\n", error);
  EXPECT_NE(error.find("pulsefold-gone"), std::string::npos);

  const std::string readme =
      "intro\n<!-- options of pulsefold: made from the table -->\n| old |\n"
      "<!-- end of the options -->\nrest\n";
  // The failed expansion above left its message in the string, so it is emptied before the next
  // check for success.
  error.clear();
  const std::string updated = UpdateReadme(readme, error);
  EXPECT_EQ(error, "");
  // Both marker lines stay in place, so that a later run finds them again; what stood between them
  // is replaced.
  EXPECT_EQ(updated, "intro\n<!-- options of pulsefold: made from the table -->\n" +
                         MarkdownTable("pulsefold") + "<!-- end of the options -->\nrest\n");
  EXPECT_NE(updated.find("| `--key-file PATH` |  | The ring key"), std::string::npos);
  // Updating a README that is up to date must change nothing.
  EXPECT_EQ(UpdateReadme(updated, error), updated);
  // The first text lacks the end marker, the second names an unknown program.
  for (const char* broken : {"<!-- options of pulsefold -->\n| old |\n",
                             "<!-- options of nothing -->\n<!-- end of the options -->\n"}) {
    error.clear();
    UpdateReadme(broken, error);
    EXPECT_NE(error, "") << broken;
  }
}

// The entries the documents show are the options --help shows, -h and --version included.
TEST(OptionDocs, EachProgramsEntriesAreTheOptionsItsHelpLists) {
  const struct {
    Program program;
    const char* name;
  } programs[] = {{Program::Desktop, "pulsefold"}, {Program::Node, "pulsefold-node"}};
  // An option has to follow a space, a comma or the start, so the dash inside a hyphenated word
  // does not match. Group 1 leaves that leading character out: "--version, -v" gives --version and
  // -v.
  const std::regex option(R"((?:^|[ ,])(--?[a-z][a-z-]*))");
  for (const auto& p : programs) {
    const std::string help = ParseCommandLine(p.program, {p.name, "--help"}).text;
    std::set<std::string> listed;
    for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m)
      listed.insert((*m)[1]);
    std::set<std::string> documented;
    for (const Entry& e : EntriesOf(p.name)) {
      documented.insert(e.names.begin(), e.names.end());
      // Comparing 40 characters keeps the check independent of where the help text breaks its
      // lines further on.
      EXPECT_NE(help.find(e.help.substr(0, 40)), std::string::npos) << e.names.back();
    }
    // Equal sets catch a gap on either side; an option that the help mentions twice counts once.
    EXPECT_EQ(documented, listed) << p.name;
  }
  EXPECT_TRUE(EntriesOf("pulsefold-gone").empty());
}

}  // namespace
}  // namespace pulsefold::docs
