// The configuration file "Pulsefold.cfg": values by position, "#" comment lines before each,
// then alias lines address=alias.
#pragma once

#include <array>
#include <cstddef>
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

// The nine values of the file, in the order in which they stand.
enum class ConfigValue {
  Serverlist,
  IP,
  Port,
  HeartbeatIntervall,
  ReceiveTimeout,
  ShowMessage,
  MessageTime,
  NetName,
  Retry,
};
inline constexpr std::size_t kConfigValueCount = 9;

// The value's name as the notice shows it ("Heartbeat Intervall").
const char* ConfigValueName(ConfigValue value);

// Takes `line` (a line as read: no line end) as the reader takes the line of `value`, into
// `state`. Returns why the reader stops at it instead; `state` then keeps what it held.
std::optional<std::string> TakeConfigLine(ConfigValue value, const std::string& line,
                                          NodeState& state);

// Why `text`, written as the line of `value`, would not be taken as it stands: a comment, a
// line end or a character the reader drops, or a line it stops at. Nothing when it would be.
std::optional<std::string> ConfigTextProblem(ConfigValue value, std::string_view text);

// Why `address`=`alias` cannot be written as a line of the alias section (`first`: its first
// line, which the reader looks at as it looks at a value's line). Nothing when it can.
std::optional<std::string> AliasTextProblem(std::string_view address, std::string_view alias,
                                            bool first);

// What the reader saw of a file, for a program that rewrites it: where each line it took
// stands (byte offsets of the line and of the line after it), and where and why it stopped.
struct ConfigTrace {
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  std::size_t valuesRead = 0;                          // values taken, in file order
  std::array<Span, kConfigValueCount> values{};        // the line of each value taken
  std::array<std::string, kConfigValueCount> lines{};  // each value's line as read
  Span aliases{};  // the alias lines; the rest of the file begins at aliases.end
  // When reading stopped: the line (1-based; one past the last line at the end of the file),
  // the byte offset where it begins, and why.
  int stopLine = 0;
  std::size_t stopOffset = 0;
  std::string why;
};
std::optional<std::string> ParseConfig(std::string_view bytes, bool readError, NodeState& state,
                                       ConfigTrace& trace);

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

// Where and why reading `file` stops, as the settings window tells it: the value's name ("" when
// the file cannot be opened), its line and the reader's reason; nothing when it reads completely.
struct ConfigStop {
  std::string value;
  int line = 0;
  std::string why;
};
std::optional<ConfigStop> ConfigStopOf(const ConfigFile& file);

// Why `file`, read from `path`, cannot be taken, in the words start-up and a reload use
// ("PATH, line 6: the value ... cannot be read: WHY"); nothing when it reads completely.
std::optional<std::string> ConfigProblemText(const ConfigFile& file, const std::string& path);

// The notice text for a failure at `name`.
std::string ConfigErrorText(const std::string& name);

}  // namespace pulsefold
