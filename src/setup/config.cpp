/*
 * Turns the bytes of the configuration into a NodeState, value after value by position, and names
 * the value at which it had to stop. LoadConfigFile gathers the bytes and keeps a failed open
 * apart from a failed read; ParseConfig draws lines from them and stores each value as soon as it
 * is accepted. A failure therefore leaves the earlier values in the state and those not reached as
 * the caller had them, so the defaults have to be set first. ConfigFailure runs the same parse on
 * a scratch state.
 */
#include "setup/config.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "ring/ring_list.h"

namespace pulsefold {

namespace {

// Splits the bytes at line feeds without owning them, so they must outlive the reader. "a\r\nb"
// gives "a", then "b", then empty lines.
class LineReader {
 public:
  LineReader(std::string_view bytes, bool readError) : bytes_(bytes), readError_(readError) {}

  // Past the end every read gives an empty line; `failed` is set when the data was cut short.
  std::string Next() {
    std::string line;
    if (pos_ >= bytes_.size()) {
      if (readError_) failed_ = true;
      return line;
    }
    auto end = bytes_.find('\n', pos_);
    if (end == std::string_view::npos) {
      end = bytes_.size();
      // A read that failed may have cut this line short: it is not a value.
      if (readError_) failed_ = true;
    }
    bool cut = false;
    for (std::size_t i = pos_; i < end; ++i) {
      const char c = bytes_[i];
      if (c == 26) cut = true;  // Ctrl-Z ends the text of its line
      if (cut || c == '\r') continue;
      line.push_back(c);
    }
    // For a last line without a newline this goes one beyond the size ("abc": end 3, pos_ 4),
    // which is why the end test uses >=.
    pos_ = end + 1;
    return line;
  }
  bool failed() const { return failed_; }

 private:
  std::string_view bytes_;
  bool readError_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

bool IsComment(const std::string& line) { return !line.empty() && line[0] == '#'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The sign comes before the prefix: "-$10" is -16, while "$-10" fails because "-" is no hex digit.
// "$FFFFFFFF" is -1.
std::optional<std::int32_t> ParseConfigNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so the value is below 2^32 before each step and the 64-bit
    // product cannot wrap, however long the text.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (hex) {
    // A 32-bit pattern; the sign negates it with wrap-around.
    auto pattern = static_cast<std::uint32_t>(value);
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }
  // Values up to 4294967295 get this far, so the range is tested in 64 bits with the sign applied:
  // "-2147483648" passes, "2147483648" does not.
  const std::int64_t signedValue =
      negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  if (signedValue < std::numeric_limits<std::int32_t>::min() ||
      signedValue > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(signedValue);
}

// `name` is set before each read, so that an early return reports the value being read. Aliases
// are appended to whatever AliasList holds; the caller clears it.
std::optional<std::string> ParseConfig(std::string_view bytes, bool readError, NodeState& state) {
  LineReader reader(bytes, readError);
  std::string name;

  // The first line that is not a comment; nothing when it is empty or the read failed.
  auto value = [&]() -> std::optional<std::string> {
    std::string line;
    do {
      line = reader.Next();
    } while (IsComment(line));
    // A blank line is not skipped: where a value is due it ends the reading.
    if (line.empty() || reader.failed()) return std::nullopt;
    return line;
  };
  auto number = [&](std::int32_t lo, std::int32_t hi) -> std::optional<std::int32_t> {
    auto line = value();
    if (!line) return std::nullopt;
    auto n = ParseConfigNumber(*line);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

  name = "Serverlist";
  auto list = value();
  if (!list) return name;
  state.ServerList = *list;

  name = "IP";
  auto ip = value();
  if (!ip) return name;
  state.OwnIP = std::string(TrimLeftControl(*ip));

  name = "Port";
  auto port = number(0, 65535);
  if (!port) return name;
  state.Port = *port;

  name = "Heartbeat Intervall";
  auto interval = number(0, kMax);
  if (!interval) return name;
  state.HeartbeatInterval = *interval;

  // The watchdog runs for five receive timeouts; that period must fit as well.
  name = "Receive Timeout";
  // 429496729 is the largest accepted: five times it is 2147483645, while one more would pass the
  // 32-bit maximum.
  auto timeout = number(0, kMax / 5);
  if (!timeout) return name;
  state.ReceiveTimeout = *timeout;

  name = "Show Message";
  state.ShowMessage = kDefaultShowMessage;
  auto show = value();
  if (!show) return name;
  state.ShowMessage = *show;

  name = "Message Time";
  state.MessageTime = kDefaultMessageTime;
  auto messageTime = number(0, kMax);
  if (!messageTime) return name;
  state.MessageTime = *messageTime;

  name = "Net Name";
  state.NetName.clear();
  auto netName = value();
  if (!netName) return name;
  state.NetName = *netName;

  name = "Retry";
  auto retry = number(kMin, kMax);
  if (!retry) return name;
  state.RetryCount = *retry;

  name = "Alias";
  std::string line;
  do {
    line = reader.Next();
  } while (IsComment(line));
  while (!reader.failed()) {
    // Address and alias go in as neighbours, split at the first "=": "x=a=b" gives "x" and "a=b".
    // A line without one, such as the empty line past the end, closes the list.
    const auto eq = line.find('=');
    if (eq == std::string::npos) break;
    state.AliasList.push_back(line.substr(0, eq));
    state.AliasList.push_back(line.substr(eq + 1));
    line = reader.Next();
  }
  return std::nullopt;
}

ConfigFile LoadConfigFile(const std::string& path) {
  ConfigFile file;
  // fopen accepts a directory here; it is no file that can be opened for reading.
  std::error_code ec;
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
    // A short count means end of file or an error, and only ferror tells which. Bytes read before
    // an error are kept.
    if (n < sizeof buf) {
      file.readError = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  return file;
}

void SetConfigDefaults(NodeState& state) {
  state.AliasList.clear();
  state.ShowMessage = kDefaultShowMessage;
  state.MessageTime = kDefaultMessageTime;
  state.NetName.clear();
  state.RetryCount = kDefaultRetryCount;
}

std::optional<std::string> ConfigFailure(const ConfigFile& file) {
  if (!file.opened) return std::string();
  NodeState scratch;
  SetConfigDefaults(scratch);
  return ParseConfig(file.bytes, file.readError, scratch);
}

std::string ConfigErrorText(const std::string& name) { return "Config Error [" + name + "] !"; }

}  // namespace pulsefold
