/*
 * Splits a command into words in one pass by the shell's rules for blanks, quotes and backslashes,
 * but expands nothing: $ and * stay as they are. An open quote or a lone backslash at the end
 * gives nullopt; a blank command gives an empty list.
 */
#include "app/service/shell_words.h"

#include <utility>

namespace pulsefold {

std::optional<std::vector<std::string>> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word, '', which counts, from no word at all.
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      // Quoted text joins what stands beside it: a'b c'd is the one word "ab cd".
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return std::nullopt;
        if (command[i] == '"') break;
        // Inside double quotes a backslash escapes only these, as in the shell.
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos)
          ++i;
        word += command[i];
      }
    } else if (c == '\\') {
      if (++i >= command.size()) return std::nullopt;
      word += command[i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace pulsefold
