// Writing Pulsefold.cfg for a settings program: the nine values as lines in their order, the
// aliases after them, and an existing file's comment lines kept where they stand. What is
// written is read back by the reader before it is handed out, so it never holds a file that
// the reader would stop in or read differently.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "ring/node_state.h"

namespace pulsefold {

struct ConfigDraft {
  // Each value's line as it is to stand in the file (the IP line " " means: find it).
  std::array<std::string, kConfigValueCount> lines;
  std::vector<std::pair<std::string, std::string>> aliases;  // address, alias
};

struct ComposedConfig {
  std::string text;                   // the file's bytes; empty when there are problems
  std::vector<std::string> problems;  // "Port: why", one for each line that cannot stand
  bool ok() const { return problems.empty(); }
};

// The file holding `draft`. `existing` is the file it replaces (empty for a new one): its
// comment lines stay before the values they stood before, and so do its line ends (CR LF or
// LF) and whatever follows its alias section. The lines at and after the one where the reader
// stopped in it are kept as comment lines; the values from there on get comment lines of
// their own, as a new file does.
ComposedConfig ComposeConfig(const ConfigDraft& draft, std::string_view existing = {});

// `bytes` with the line the reader stops at replaced by a line it takes, when that line is
// there (not empty, not the end of the file) and the rest then reads through: a file to
// compose on in which every later line stands where it stood. Nothing otherwise.
std::optional<std::string> MendAtStop(std::string_view bytes);

// The values the reader takes from a complete file with `draft`, into `state`.
void TakeDraft(const ConfigDraft& draft, NodeState& state);

// Whether two states hold the same values of the file.
bool SameConfigValues(const NodeState& a, const NodeState& b);

}  // namespace pulsefold
