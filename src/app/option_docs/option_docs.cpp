/*
 * Builds the option sections of the manual pages and the README from the tables the programs
 * themselves use. Each program's options are first brought into one common Entry form, from which
 * ScdocOptions and MarkdownTable write their text. ExpandScdoc and UpdateReadme find marker lines
 * in a document and put that text in place. Both report an unknown program through `error` and
 * return an empty string, so callers must look at `error` before they use the result.
 */
#include "app/option_docs/option_docs.h"

#include <cctype>
#include <functional>
#include <sstream>

#include "app/command_line/command_line.h"
#include "sim/sim_script.h"

namespace pulsefold::docs {

namespace {

// The cast matters: isalnum is undefined for negative values, which a byte above 127 can have in a
// signed char.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A sentence from a line of --help: "print this" -> "Print this."
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

std::vector<Entry> FromCommandLine(Program program) {
  std::vector<Entry> entries;
  // `help` is the short text for the README table; the manual text is the full help line, with the
  // extra manual wording after it if there is any. The group stays empty, as these programs have
  // no headings.
  for (const OptionDoc& o : OptionDocs(program))
    entries.push_back({o.names, o.valueName, o.operand, o.defaultValue, o.help,
                       o.manual.empty() ? o.helpText : o.helpText + " " + o.manual, ""});
  return entries;
}

std::vector<Entry> FromSim() {
  std::vector<Entry> entries;
  for (const sim::SimOption& o : sim::SimOptionTable()) {
    Entry e;
    e.names = {std::string("--") + o.name};
    // A zero letter means that the option has no short form, and a null valueName that it takes no
    // value.
    if (o.letter) e.names.push_back(std::string("-") + o.letter);
    e.value = o.valueName ? o.valueName : "";
    e.help = e.manual = Sentence(o.help);
    e.group = o.group;
    entries.push_back(std::move(e));
  }
  return entries;
}

struct ProgramTable {
  const char* name;
  std::function<std::vector<Entry>()> entries;
  std::function<std::vector<sim::SimGroup>()> groups;  // none: no headings
};

const std::vector<ProgramTable>& Table() {
  // Built once and kept for the whole run, so the pointers that Find returns stay valid.
  static const std::vector<ProgramTable> programs = {
      {"pulsefold", [] { return FromCommandLine(Program::Desktop); }, nullptr},
      {"pulsefold-node", [] { return FromCommandLine(Program::Node); }, nullptr},
      {"pulsefold-sim", FromSim, sim::SimGroups},
      {"pulsefold-settings", [] { return FromCommandLine(Program::Settings); }, nullptr},
  };
  return programs;
}

const ProgramTable* Find(const std::string& program) {
  for (const ProgramTable& p : Table())
    if (program == p.name) return &p;
  return nullptr;
}

// The runs of capitals in a value's name: "K@T" -> K, T.
std::vector<std::string> ValueWords(const std::string& value) {
  std::vector<std::string> words;
  std::string run;
  // The added space closes a run that reaches the end: in "K@T " the "@" ends K and the space ends
  // T.
  for (const char c : value + " ") {
    if (IsUpper(c)) {
      run += c;
    } else if (!run.empty()) {
      words.push_back(run);
      run.clear();
    }
  }
  return words;
}

// Backslash, asterisk and underscore are markup in scdoc, so they need a backslash to appear as
// themselves.
std::string ScdocEscaped(char c) {
  if (c == '\\' || c == '*' || c == '_') return std::string("\\") + c;
  return std::string(1, c);
}

// The value in a heading: its words underlined, "@" bold, the rest as it is: _K_*@*_T_.
std::string ScdocValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (IsUpper(value[i])) {
      std::size_t j = i;
      while (j < value.size() && IsUpper(value[j])) ++j;
      out += "_" + value.substr(i, j - i) + "_";
      i = j;
    } else {
      out += value[i] == '@' ? std::string("*@*") : ScdocEscaped(value[i]);
      ++i;
    }
  }
  return out;
}

// The lengths of the names found at `i`: "--option" and "ENV_NAME" or "_NAME" (0: none).
std::size_t OptionNameAt(const std::string& t, std::size_t i) {
  // A name starts with two hyphens and a lower-case letter or digit, and not in the middle of a
  // word or a longer run of hyphens. Hyphens at its end are left out: "--kill-" gives 6. The
  // character after the two hyphens is no hyphen, so that trimming stops there at the latest.
  if (t.compare(i, 2, "--") != 0 || i + 2 >= t.size() || !IsLowerOrDigit(t[i + 2])) return 0;
  if (i > 0 && (IsWordChar(t[i - 1]) || t[i - 1] == '-')) return 0;
  std::size_t j = i + 2;
  while (j < t.size() && (IsLowerOrDigit(t[j]) || t[j] == '-')) ++j;
  while (t[j - 1] == '-') --j;
  return j - i;
}

std::size_t EnvNameAt(const std::string& t, std::size_t i) {
  if (i > 0 && IsWordChar(t[i - 1])) return 0;
  std::size_t j = i;
  while (j < t.size() && (IsUpper(t[j]) || t[j] == '_' || (j > i && std::isdigit(t[j])))) ++j;
  const std::string name = t.substr(i, j - i);
  // The first test also catches an empty name, so back() has a character to read. "ENV_NAME" gives
  // 8, while "README" has no underscore and "FOO_bar" stops at "FOO_"; both give 0.
  if (name.find('_') == std::string::npos || name.back() == '_' ||
      name.find_first_not_of('_') == std::string::npos)
    return 0;
  if (j < t.size() && IsWordChar(t[j])) return 0;
  return j - i;
}

// Matches whole words: the value K is found in "after K ms" but not in "Kill".
std::size_t ValueAt(const std::string& t, std::size_t i, const std::vector<std::string>& values) {
  if (i > 0 && IsWordChar(t[i - 1])) return 0;
  for (const std::string& v : values)
    if (t.compare(i, v.size(), v) == 0 &&
        (i + v.size() == t.size() || !IsWordChar(t[i + v.size()])))
      return v.size();
  return 0;
}

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> Programs() {
  std::vector<std::string> names;
  for (const ProgramTable& p : Table()) names.push_back(p.name);
  return names;
}

std::vector<Entry> EntriesOf(const std::string& program) {
  const ProgramTable* p = Find(program);
  return p ? p->entries() : std::vector<Entry>();
}

std::string ScdocText(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Option and environment names are tried before values, and a single character is the
    // fallback, so each turn moves on by at least one. With the value K, "--kill K" becomes
    // "*--kill* _K_".
    if (const std::size_t n = OptionNameAt(text, i) ? OptionNameAt(text, i) : EnvNameAt(text, i)) {
      out += "*";
      for (std::size_t k = i; k < i + n; ++k) out += ScdocEscaped(text[k]);
      out += "*";
      i += n;
    } else if (const std::size_t v = ValueAt(text, i, values)) {
      out += "_" + text.substr(i, v) + "_";
      i += v;
    } else {
      out += ScdocEscaped(text[i]);
      ++i;
    }
  }
  return out;
}

std::string MarkdownText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = OptionNameAt(text, i) ? OptionNameAt(text, i) : EnvNameAt(text, i)) {
      out += "`" + text.substr(i, n) + "`";
      i += n;
    } else {
      // A bare "|" would end the table cell, so it is escaped.
      out += text[i] == '|' ? std::string("\\|") : std::string(1, text[i]);
      ++i;
    }
  }
  return out;
}

std::string ScdocOptions(const std::string& program) {
  const ProgramTable* p = Find(program);
  if (!p) return {};
  const std::vector<Entry> entries = p->entries();
  auto entry = [](const Entry& e) {
    std::string heading;
    for (const std::string& name : e.names) {
      if (!heading.empty()) heading += ", ";
      heading += "*";
      for (const char c : name) heading += ScdocEscaped(c);
      heading += "*";
      // The value after the first name: "*--kill* _K_*@*_T_, ..."
      if (&name == &e.names.front() && !e.value.empty()) heading += " " + ScdocValue(e.value);
      if (&name == &e.names.front() && !e.operand.empty()) heading += " " + ScdocValue(e.operand);
    }
    // The words of the value and the operand are underlined in the description too, matching the
    // heading.
    std::vector<std::string> values = ValueWords(e.value);
    for (const std::string& w : ValueWords(e.operand)) values.push_back(w);
    return heading + "\n\t" + ScdocText(e.manual, values) + "\n\n";
  };
  std::string out;
  if (!p->groups) {
    for (const Entry& e : entries) out += entry(e);
  } else {
    // Groups set the order of the headings, and entries keep their table order within each. An
    // entry is printed under the group whose name equals its own.
    for (const sim::SimGroup& g : p->groups()) {
      out += std::string("## ") + g.name + "\n\n";
      if (g.note) out += ScdocText(g.note, {}) + "\n\n";
      for (const Entry& e : entries)
        if (e.group == g.name) out += entry(e);
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string MarkdownTable(const std::string& program) {
  std::string out = "| option | default | what it does |\n|---|---|---|\n";
  for (const Entry& e : EntriesOf(program)) {
    std::string names;
    for (const std::string& name : e.names) {
      if (!names.empty()) names += ", ";
      std::string word = name;
      if (&name == &e.names.front() && !e.value.empty()) word += " " + e.value;
      if (&name == &e.names.front() && !e.operand.empty()) word += " " + e.operand;
      names += "`" + word + "`";
    }
    out += "| " + names + " | " + e.defaultValue + " | " + MarkdownText(e.help) + " |\n";
  }
  return out;
}

std::string ExpandScdoc(const std::string& scd, std::string& error) {
  static const std::string kMarker = "; options of ";
  std::string out;
  for (const std::string& line : Lines(scd)) {
    // The marker must begin the line, and everything after it is the program's name, so a trailing
    // space would make the name unknown.
    if (line.rfind(kMarker, 0) == 0) {
      const std::string program = line.substr(kMarker.size());
      if (!Find(program)) {
        error = "\"" + line + "\": no program " + program + " has an option table";
        return {};
      }
      out += ScdocOptions(program) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

std::string UpdateReadme(const std::string& readme, std::string& error) {
  static const std::string kStart = "<!-- options of ", kEnd = "<!-- end of the options -->";
  const std::vector<std::string> lines = Lines(readme);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
    if (lines[i].rfind(kStart, 0) != 0) continue;
    const std::string rest = lines[i].substr(kStart.size());
    // The name ends at the first colon or space: "pulsefold-node: text" gives "pulsefold-node".
    const std::string program = rest.substr(0, rest.find_first_of(": "));
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end] != kEnd) ++end;
    if (!Find(program) || end == lines.size()) {
      error = "README line " + std::to_string(i + 1) + ": " +
              (Find(program) ? "no \"" + kEnd + "\" after it" : "no program " + program);
      return {};
    }
    out += MarkdownTable(program) + kEnd + "\n";
    // The start line was already copied and the end marker is written anew, so jumping to `end`
    // drops just the old table. Running it again on its own result changes nothing.
    i = end;
  }
  return out;
}

}  // namespace pulsefold::docs
