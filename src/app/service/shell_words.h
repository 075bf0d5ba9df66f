// The words of an event command, for running it without a shell: the option reader checks
// them, the event commands run them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pulsefold {

// A command line split into words as a POSIX shell quotes them ('...', "...", \x), with no
// expansion of any kind; nothing when a quote is left open.
std::optional<std::vector<std::string>> SplitCommand(std::string_view command);

}  // namespace pulsefold
