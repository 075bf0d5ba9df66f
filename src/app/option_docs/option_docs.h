// The documents made from the programs' option tables, so that they cannot drift from what the
// programs take: the OPTIONS part of each manual page (scdoc) and the README's option tables
// (Markdown). The tool pulsefold-option-docs (option_docs_main.cpp) writes them at build time.
//
// A program's options go where its marker stands:
//   docs/man/*.scd   a line "; options of PROGRAM"
//   README.md        "<!-- options of PROGRAM ... -->", the table, "<!-- end of the options -->"
// One more program: one row in Programs() (option_docs.cpp).
#pragma once

#include <string>
#include <vector>

namespace pulsefold::docs {

// One option as the documents show it.
struct Entry {
  std::vector<std::string> names;  // "--quiet", "-q"
  std::string value;               // "PATH", "K@T"; "" for a switch
  std::string operand;             // a word it takes besides options ("[PATH]"), or ""
  std::string defaultValue;        // for the README's column; "" for none
  std::string help;                // the README's text: a sentence, without the default
  std::string manual;              // the manual page's text: sentences, with the default
  std::string group;               // the heading it stands under in the manual, or ""
};

// The names of the programs that have an option table.
std::vector<std::string> Programs();
// The options of `program` in the order of its --help; empty for a program without a table.
std::vector<Entry> EntriesOf(const std::string& program);

// scdoc: the options as a definition list (under "##" headings where they have groups).
std::string ScdocOptions(const std::string& program);
// Markdown: one table, option | default | what it does.
std::string MarkdownTable(const std::string& program);

// `scd` with each "; options of PROGRAM" line replaced by ScdocOptions(PROGRAM).
// Sets `error` for a marker that names no program.
std::string ExpandScdoc(const std::string& scd, std::string& error);
// `readme` with each marked table made anew. Sets `error` for a marker without its end or
// program.
std::string UpdateReadme(const std::string& readme, std::string& error);

// Text as scdoc shows it: option names and environment names bold, the words of `values`
// underlined, the rest escaped.
std::string ScdocText(const std::string& text, const std::vector<std::string>& values);
// Text for a Markdown table cell: option and environment names as code, '|' escaped.
std::string MarkdownText(const std::string& text);

}  // namespace pulsefold::docs
