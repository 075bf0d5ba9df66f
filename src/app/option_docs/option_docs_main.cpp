// pulsefold-option-docs: the documents made from the option tables (option_docs.h), at build
// time; not installed.
//   pulsefold-option-docs scdoc IN OUT       IN with its "; options of PROGRAM" lines expanded
//   pulsefold-option-docs readme README      checks the README's option tables (status 1: not
//                                            as the tables give them, with the right text)
//   pulsefold-option-docs readme --write README   puts them in
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/option_docs/option_docs.h"

namespace {

bool Read(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return static_cast<bool>(in);
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int Usage() {
  std::cerr << "usage: pulsefold-option-docs scdoc IN OUT | readme [--write] README\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pulsefold::docs;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string text, error;
  if (mode == "scdoc" && argc == 4) {
    if (!Read(argv[2], text)) return std::perror(argv[2]), 1;
    const std::string out = ExpandScdoc(text, error);
    if (!error.empty()) return std::cerr << argv[2] << ": " << error << "\n", 1;
    if (!Write(argv[3], out)) return std::perror(argv[3]), 1;
    return 0;
  }
  const bool write = argc == 4 && std::string(argv[2]) == "--write";
  if (mode != "readme" || (argc != 3 && !write)) return Usage();
  const std::string path = argv[argc - 1];
  if (!Read(path, text)) return std::perror(path.c_str()), 1;
  const std::string wanted = UpdateReadme(text, error);
  if (!error.empty()) return std::cerr << path << ": " << error << "\n", 1;
  if (wanted == text) return 0;
  if (write) return Write(path, wanted) ? 0 : (std::perror(path.c_str()), 1);
  std::cerr << path << ": the option tables are not what the programs' option tables give.\n"
            << "They should read (pulsefold-option-docs readme --write " << path
            << " puts them in):\n\n";
  for (const std::string& program : Programs())
    if (text.find("<!-- options of " + program + ":") != std::string::npos ||
        text.find("<!-- options of " + program + " ") != std::string::npos)
      std::cerr << "options of " << program << ":\n" << MarkdownTable(program) << "\n";
  return 1;
}
