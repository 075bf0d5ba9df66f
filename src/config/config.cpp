/*
 * Reads a configuration as a fixed series of values, one to a line, followed by a list of aliases.
 * LoadConfigFile fetches the bytes, LineReader cuts them into lines, and ParseConfig hands each
 * line to TakeConfigLine in the order of ConfigValue, stopping at the first that fails.
 * ConfigTextProblem sends its text through the same TakeConfigLine, so a value is judged alike
 * before it is written and when it is read. The functions that report on a loaded file parse it
 * into a scratch state.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ring/ring_list.h"

namespace pulsefold {

namespace {

// Cuts the bytes into lines and remembers where the last one stood. It holds only a view, so the
// bytes must outlive it.
class LineReader {
 public:
  LineReader(std::string_view bytes, bool readError) : bytes_(bytes), readError_(readError) {}

  // Past the end every read gives an empty line; `failed` is set when the data was cut short.
  std::string Next() {
    std::string line;
    // After a last line without a line end, pos_ is one beyond the size: for "ab" it is 3. Hence
    // the clamp, here and in end().
    begin_ = std::min(pos_, bytes_.size());
    // A line end at the very end opens no further line: "a\n" is one line.
    if (pos_ >= bytes_.size()) {
      if (readError_) failed_ = true;
      // lines_ is not raised, so repeated reads past the end report the same number.
      number_ = lines_ + 1;
      pastEnd_ = true;
      return line;
    }
    number_ = ++lines_;
    auto end = bytes_.find('\n', pos_);
    if (end == std::string_view::npos) {
      end = bytes_.size();
      // A read that failed may have cut this line short: it is not a value.
      if (readError_) failed_ = true;
    }
    // Up to the first carriage return or Ctrl-Z in one piece (a ring list runs to 8 KB).
    const std::string_view text = bytes_.substr(pos_, end - pos_);
    // With neither character present this is npos: the whole line is taken and the loop below does
    // not run.
    const std::size_t special = std::min(text.find('\r'), text.find('\x1A'));
    line.assign(text.substr(0, special));
    // Carriage returns are dropped wherever they stand: "ab\rc\x1Ad" gives "abc".
    for (std::size_t i = special; i < text.size(); ++i) {
      const char c = text[i];
      if (c == 26) break;  // Ctrl-Z ends the text of its line
      if (c != '\r') line.push_back(c);
    }
    // Goes past the line end even when Ctrl-Z cut the text, so the next read starts on the next
    // line.
    pos_ = end + 1;
    return line;
  }
  bool failed() const { return failed_; }
  // Of the line read last: its number, where it begins, where the line after it begins, and
  // whether it lay past the end.
  int number() const { return number_; }
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return std::min(pos_, bytes_.size()); }
  bool pastEnd() const { return pastEnd_; }

 private:
  std::string_view bytes_;
  bool readError_;
  std::size_t pos_ = 0;
  // Never cleared once set.
  bool failed_ = false;
  int lines_ = 0;
  int number_ = 0;
  std::size_t begin_ = 0;
  bool pastEnd_ = false;
};

// Only "#" in the first column counts; after a blank it belongs to the value.
bool IsComment(const std::string& line) { return !line.empty() && line[0] == '#'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ParseConfigNumber, saying in `why` what fails.
std::optional<std::int32_t> ReadNumber(std::string_view s, std::string& why) {
  constexpr const char* kForms =
      "a number is decimal digits, or hexadecimal ones after $, x or 0x, with only blanks and a "
      "sign before them";
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  // The sign stands before the hexadecimal mark: "-$10" is -16, while "$-10" fails at the minus.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) {
    why = std::string("it holds no digits: ") + kForms;
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) {
      why = s[i] == ' ' ? std::string("a blank follows the digits: nothing may follow them")
                        : std::string("\"") + s[i] + "\" is no digit: " + kForms +
                              ", and nothing after them";
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Tested after each digit, so the value never exceeds 32 bits before the next multiplication,
    // and 64 bits are ample.
    if (value > 0xFFFFFFFFull) {
      why = "the number does not fit in 32 bits";
      return std::nullopt;
    }
  }
  if (hex) {
    // A 32-bit pattern; the sign negates it with wrap-around.
    auto pattern = static_cast<std::uint32_t>(value);
    // So "$FFFFFFFF" is -1, "-$1" is also -1, and "-$FFFFFFFF" is 1.
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }
  // In 64 bits, because 2147483648 is valid with a minus and not without one.
  const std::int64_t signedValue =
      negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  if (signedValue < std::numeric_limits<std::int32_t>::min() ||
      signedValue > std::numeric_limits<std::int32_t>::max()) {
    why = "the number lies outside -2147483648 to 2147483647";
    return std::nullopt;
  }
  return static_cast<std::int32_t>(signedValue);
}

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The bounds are inclusive. `range` is just their wording for the message and must be changed
// along with them. `field` is written only after both checks, so a bad line leaves it as it was.
std::optional<std::string> TakeNumber(const std::string& line, std::int32_t lo, std::int32_t hi,
                                      const char* range, std::int32_t& field) {
  std::string why;
  const auto n = ReadNumber(line, why);
  if (!n) return why;
  if (*n < lo || *n > hi) return std::to_string(*n) + " lies outside " + range;
  field = *n;
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> ParseConfigNumber(std::string_view s) {
  std::string why;
  return ReadNumber(s, why);
}

const char* ConfigValueName(ConfigValue value) {
  // Indexed by the enumerator, so the names must stand in the order of ConfigValue. ParseConfig
  // returns them to say which value failed.
  static constexpr const char* kNames[kConfigValueCount] = {
      "Serverlist",   "IP",       "Port", "Heartbeat Intervall", "Receive Timeout", "Show Message",
      "Message Time", "Net Name", "Retry"};
  return kNames[static_cast<std::size_t>(value)];
}

std::optional<std::string> TakeConfigLine(ConfigValue value, const std::string& line,
                                          NodeState& state) {
  // Holds for the text values as well, so none of them can be given as an empty line.
  if (line.empty()) return std::string("the line is empty: an empty line stops the reading");
  switch (value) {
    case ConfigValue::Serverlist:
      state.ServerList = line;
      return std::nullopt;
    case ConfigValue::IP:
      // The other texts are stored as they stand, leading blanks included.
      state.OwnIP = std::string(TrimLeftControl(line));
      return std::nullopt;
    case ConfigValue::Port:
      return TakeNumber(line, 0, 65535, "0 to 65535", state.Port);
    case ConfigValue::HeartbeatIntervall:
      return TakeNumber(line, 0, kMax, "0 to 2147483647", state.HeartbeatInterval);
    // 2147483647 / 5 is 429496729, and five times that is 2147483645.
    case ConfigValue::ReceiveTimeout:
      // The watchdog runs for five receive timeouts; that period must fit as well.
      return TakeNumber(line, 0, kMax / 5, "0 to 429496729 (five times it must fit in 32 bits)",
                        state.ReceiveTimeout);
    case ConfigValue::ShowMessage:
      state.ShowMessage = line;
      return std::nullopt;
    case ConfigValue::MessageTime:
      return TakeNumber(line, 0, kMax, "0 to 2147483647", state.MessageTime);
    case ConfigValue::NetName:
      state.NetName = line;
      return std::nullopt;
    case ConfigValue::Retry:
      return TakeNumber(line, kMin, kMax, "the 32-bit range", state.RetryCount);
  }
  return std::string("no such value");
}

namespace {

// What keeps `text` from standing as one line that the reader reads back unchanged.
std::optional<std::string> LineTextProblem(std::string_view text) {
  if (text.find('\n') != std::string_view::npos)
    return std::string("it holds a line break: every value takes one line");
  if (text.find('\r') != std::string_view::npos)
    return std::string("it holds a carriage return, which the reader drops");
  if (text.find('\x1A') != std::string_view::npos)
    return std::string("it holds Ctrl-Z, which ends the line for the reader");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ConfigTextProblem(ConfigValue value, std::string_view text) {
  if (auto why = LineTextProblem(text)) return why;
  if (IsComment(std::string(text)))
    return std::string("it begins with \"#\": the reader passes such a line over as a comment");
  // Only the verdict is wanted; the value goes into a state that is dropped.
  NodeState scratch;
  return TakeConfigLine(value, std::string(text), scratch);
}

// `first` matters because ParseConfig passes over comments only before the first alias line; a
// later line that begins with "#" is read as an alias.
std::optional<std::string> AliasTextProblem(std::string_view address, std::string_view alias,
                                            bool first) {
  if (auto why = LineTextProblem(address)) return "the address: " + *why;
  if (auto why = LineTextProblem(alias)) return "the alias: " + *why;
  // The alias itself may hold one: "a=b=c" is read as "a" and "b=c".
  if (address.find('=') != std::string_view::npos)
    return std::string("the address holds \"=\": the reader splits the line at the first one");
  if (first && !address.empty() && address[0] == '#')
    return std::string(
        "the first alias line begins with \"#\": the reader passes it over as a comment");
  return std::nullopt;
}

std::optional<std::string> ParseConfig(std::string_view bytes, bool readError, NodeState& state) {
  ConfigTrace trace;
  return ParseConfig(bytes, readError, state, trace);
}

// Returns the name of the first value that failed, or nothing when all were read. The state is
// filled along the way, so values before the failing one stay set. Aliases are appended, so a
// state that is used again must have its list cleared first.
std::optional<std::string> ParseConfig(std::string_view bytes, bool readError, NodeState& state,
                                       ConfigTrace& trace) {
  trace = ConfigTrace{};
  LineReader reader(bytes, readError);
  // The next line that is no comment. Past the end the reader gives an empty line, which is no
  // comment either, so the loop ends.
  auto valueLine = [&] {
    std::string line;
    do {
      line = reader.Next();
    } while (IsComment(line));
    return line;
  };

  for (std::size_t i = 0; i < kConfigValueCount; ++i) {
    const auto value = static_cast<ConfigValue>(i);
    // Three values are set to their values before reading once more, just before their lines.
    if (value == ConfigValue::ShowMessage) state.ShowMessage = kDefaultShowMessage;
    // If the line then fails, the state holds the default and not what the caller had in it.
    if (value == ConfigValue::MessageTime) state.MessageTime = kDefaultMessageTime;
    if (value == ConfigValue::NetName) state.NetName.clear();
    const std::string line = valueLine();
    // Recorded before the checks, so the trace shows the failing line too.
    trace.lines[i] = line;
    std::optional<std::string> why;
    // Asked first, since after a read error neither a short line nor a missing one says anything
    // about the file itself.
    if (reader.failed())
      why = "the file could not be read to its end";
    else if (reader.pastEnd())
      why = "the file ends where this value is due";
    else
      why = TakeConfigLine(value, line, state);
    if (why) {
      trace.stopLine = reader.number();
      trace.stopOffset = reader.begin();
      trace.why = *why;
      return std::string(ConfigValueName(value));
    }
    // From the start of the value's line to the start of the next, line end included; comment
    // lines before it lie outside.
    trace.values[i] = {reader.begin(), reader.end()};
    trace.valuesRead = i + 1;
  }

  // The alias section: whatever fails here ends it quietly.
  std::string line = valueLine();
  // An empty range where the first alias would stand; it grows with each alias taken.
  trace.aliases = {reader.begin(), reader.begin()};
  // A last line cut short by a read error is therefore not taken as an alias.
  while (!reader.failed()) {
    const auto eq = line.find('=');
    // An empty line ends the list here, and so does the end of the file, which reads as one.
    if (eq == std::string::npos) break;
    state.AliasList.push_back(line.substr(0, eq));
    state.AliasList.push_back(line.substr(eq + 1));
    trace.aliases.end = reader.end();
    // Read directly and not through valueLine: from the second alias on, "#" has no special
    // meaning.
    line = reader.Next();
  }
  return std::nullopt;
}

// Either `opened` is false and `error` holds the reason, or the bytes are there. A read that fails
// midway keeps what it got and sets readError, which ParseConfig takes into account.
ConfigFile LoadConfigFile(const std::string& path) {
  ConfigFile file;
  // fopen accepts a directory here; it is no file that can be opened for reading.
  std::error_code ec;
  // With `ec` this does not throw: if the path cannot be examined it gives false, and fopen then
  // finds the reason.
  if (std::filesystem::is_directory(path, ec)) {
    file.error = EISDIR;
    return file;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    file.error = errno;
    return file;
  }
  file.opened = true;
  char buf[65536];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    file.bytes.append(buf, n);
    // fread falls short only at the end or on an error, and ferror tells which. A file of exactly
    // 65536 bytes takes a second read that gives 0.
    if (n < sizeof buf) {
      file.readError = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  return file;
}

// Sets only what has a default: server list, own address, port, heartbeat interval and receive
// timeout keep their values.
void SetConfigDefaults(NodeState& state) {
  state.AliasList.clear();
  state.ShowMessage = kDefaultShowMessage;
  state.MessageTime = kDefaultMessageTime;
  state.NetName.clear();
  state.RetryCount = kDefaultRetryCount;
}

// Three outcomes: an empty string when the file was not opened, the name of the value that failed,
// or nothing when it reads well.
std::optional<std::string> ConfigFailure(const ConfigFile& file) {
  if (!file.opened) return std::string();
  NodeState scratch;
  SetConfigDefaults(scratch);
  return ParseConfig(file.bytes, file.readError, scratch);
}

// As ConfigFailure, with line and reason added; a file that was not opened gives a stop with its
// fields at their defaults.
std::optional<ConfigStop> ConfigStopOf(const ConfigFile& file) {
  if (!file.opened) return ConfigStop{};
  NodeState scratch;
  SetConfigDefaults(scratch);
  ConfigTrace trace;
  const auto failed = ParseConfig(file.bytes, file.readError, scratch, trace);
  if (!failed) return std::nullopt;
  return ConfigStop{*failed, trace.stopLine, trace.why};
}

std::optional<std::string> ConfigProblemText(const ConfigFile& file, const std::string& path) {
  // Handled before ConfigStopOf, whose stop for an unopened file carries no reason to print.
  if (!file.opened) return "cannot read " + path + ": " + std::strerror(file.error);
  if (const auto stop = ConfigStopOf(file))
    return path + ", line " + std::to_string(stop->line) + ": the value \"" + stop->value +
           "\" cannot be read: " + stop->why;
  return std::nullopt;
}

std::string ConfigErrorText(const std::string& name) { return "Config Error [" + name + "] !"; }

}  // namespace pulsefold
