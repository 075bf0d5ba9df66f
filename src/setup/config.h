// The configuration file "Pulsefold.cfg": values by position, "#" comment lines before each,
// then alias lines address=alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ring/node_state.h"

namespace pulsefold {

inline constexpr const char* kConfigFileName = "Pulsefold.cfg";

// The values a node has before the file is read; ParseConfig sets the first two (and an empty
// NetName) again right before reading them.
inline constexpr const char* kDefaultShowMessage = "Y";
inline constexpr std::int32_t kDefaultMessageTime = 3000;
inline constexpr std::int32_t kDefaultRetryCount = 1;
// Start-up's defaults: no aliases, these values, no Net Name.
void SetConfigDefaults(NodeState& state);

// A number as the file writes it: blanks, a sign, decimal in the 32-bit range or hexadecimal
// ("$", "x", "X", "0x", "0X") as a 32-bit pattern. Nothing may follow the digits.
std::optional<std::int32_t> ParseConfigNumber(std::string_view text);

// Reads `bytes` into `state`. `readError` marks data cut short by a failed read. Returns the
// name of the value at which reading stopped, or nothing when the file was read completely.
std::optional<std::string> ParseConfig(std::string_view bytes, bool readError, NodeState& state);

// The file's bytes from the working directory; nothing when it cannot be opened.
struct ConfigFile {
  bool opened = false;
  bool readError = false;
  std::string bytes;
  int error = 0;  // why it could not be opened (errno)
};
ConfigFile LoadConfigFile(const std::string& path = kConfigFileName);

// The name of the value at which reading `file` stops, as start-up reports it ("" when it
// cannot be opened); nothing when it reads completely.
std::optional<std::string> ConfigFailure(const ConfigFile& file);

// The notice text for a failure at `name`.
std::string ConfigErrorText(const std::string& name);

}  // namespace pulsefold
