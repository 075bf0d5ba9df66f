#include "config/config_writer.h"

namespace pulsefold {

namespace {

// The comment lines a value gets in a new file.
constexpr const char* kComments[kConfigValueCount] = {
    "#Serverlist: the members in ring order, the same list on every host",
    "#IP: this host's address; a line with one blank: find it",
    "#Port: the ring's UDP port",
    "#Heartbeat Intervall: ms the master keeps the token",
    "#Receive Timeout: ms to wait for \"OK\" per attempt; 5 x this of silence restarts the ring",
    "#Show Message: Y shows the pop-up notices",
    "#Message Time: ms a notice stays up",
    "#Net Name: the ring's name in the pop-up and the tray tip",
    "#Retry: attempts per hand-over before the member is bypassed",
};
constexpr const char* kAliasComment = "#Aliases: address=name, one a line";

// Every line of `bytes` as a comment line, each ending in a line end.
std::string AsComments(std::string_view bytes, const std::string& eol) {
  std::string out;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] != '#') out += '#';
    out.append(line);
    out += eol;
  }
  return out;
}

// Lines of the old file, ended by a line end even where the file's last line had none, so
// that what is written after them starts a line of its own.
void AppendLines(std::string& out, std::string_view lines, const std::string& eol) {
  out.append(lines);
  if (!lines.empty() && lines.back() != '\n') out += eol;
}

bool ReadsBack(const std::string& text, const NodeState& expected) {
  NodeState read;
  return !ParseConfig(text, false, read) && SameConfigValues(read, expected);
}

}  // namespace

std::optional<std::string> MendAtStop(std::string_view bytes) {
  NodeState read;
  ConfigTrace trace;
  if (!ParseConfig(bytes, false, read, trace)) return std::nullopt;
  const std::size_t stop = trace.valuesRead;
  if (trace.lines[stop].empty()) return std::nullopt;  // a missing line, not a wrong one
  // "0" is a line every value takes.
  std::size_t end = bytes.find('\n', trace.stopOffset);
  end = end == std::string_view::npos ? bytes.size() : end;
  std::string mended(bytes.substr(0, trace.stopOffset));
  mended += '0';
  if (end > trace.stopOffset && bytes[end - 1] == '\r') mended += '\r';
  mended.append(bytes.substr(end));
  NodeState again;
  if (ParseConfig(mended, false, again)) return std::nullopt;
  return mended;
}

void TakeDraft(const ConfigDraft& draft, NodeState& state) {
  for (std::size_t i = 0; i < kConfigValueCount; ++i)
    TakeConfigLine(static_cast<ConfigValue>(i), draft.lines[i], state);
  state.AliasList.clear();
  for (const auto& [address, alias] : draft.aliases) {
    state.AliasList.push_back(address);
    state.AliasList.push_back(alias);
  }
}

bool SameConfigValues(const NodeState& a, const NodeState& b) {
  return a.ServerList == b.ServerList && a.OwnIP == b.OwnIP && a.Port == b.Port &&
         a.HeartbeatInterval == b.HeartbeatInterval && a.ReceiveTimeout == b.ReceiveTimeout &&
         a.ShowMessage == b.ShowMessage && a.MessageTime == b.MessageTime &&
         a.NetName == b.NetName && a.RetryCount == b.RetryCount && a.AliasList == b.AliasList;
}

ComposedConfig ComposeConfig(const ConfigDraft& draft, std::string_view existing) {
  ComposedConfig result;
  for (std::size_t i = 0; i < kConfigValueCount; ++i) {
    const auto value = static_cast<ConfigValue>(i);
    if (auto why = ConfigTextProblem(value, draft.lines[i]))
      result.problems.push_back(std::string(ConfigValueName(value)) + ": " + *why);
  }
  for (std::size_t i = 0; i < draft.aliases.size(); ++i) {
    const auto& [address, alias] = draft.aliases[i];
    if (auto why = AliasTextProblem(address, alias, i == 0))
      result.problems.push_back("Alias " + address + ": " + *why);
  }
  if (!result.ok()) return result;

  NodeState before;
  ConfigTrace trace;
  const bool stopped = existing.empty() || ParseConfig(existing, false, before, trace).has_value();
  const std::size_t first = existing.find('\n');
  const std::string eol =
      first != std::string_view::npos && first > 0 && existing[first - 1] == '\r' ? "\r\n" : "\n";

  std::string head;
  std::size_t from = 0;  // where the part of `existing` not yet placed begins
  for (std::size_t i = 0; i < kConfigValueCount; ++i) {
    if (i < trace.valuesRead) {
      // The comment lines that stood before this value, as they were.
      AppendLines(head, existing.substr(from, trace.values[i].begin - from), eol);
      from = trace.values[i].end;
    } else {
      if (i == trace.valuesRead && !existing.empty()) {
        AppendLines(head, existing.substr(from, trace.stopOffset - from), eol);
        if (trace.stopOffset < existing.size()) {
          head += "#Kept as comments: the reading stopped at line " +
                  std::to_string(trace.stopLine) + " (" +
                  ConfigValueName(static_cast<ConfigValue>(i)) + ": " + trace.why + ")" + eol;
          head += AsComments(existing.substr(trace.stopOffset), eol);
        }
        from = existing.size();
      }
      if (i == 0 && existing.empty())
        head +=
            "#Pulsefold.cfg: the values go by their order; lines beginning with # are "
            "comments" +
            eol;
      head += kComments[i] + eol;
    }
    head += draft.lines[i] + eol;
  }

  std::string aliases, rest;
  if (!stopped) {
    AppendLines(head, existing.substr(from, trace.aliases.begin - from), eol);
    rest = std::string(existing.substr(trace.aliases.end));
  } else {
    head += kAliasComment + eol;
  }
  for (const auto& [address, alias] : draft.aliases) aliases += address + "=" + alias + eol;

  NodeState expected;
  TakeDraft(draft, expected);
  // What followed the aliases is read as aliases itself where no alias line ends the section
  // before it: an empty line between them ends it, and failing that the rest goes.
  const std::string tries[] = {head + aliases + rest, head + aliases + eol + rest, head + aliases};
  for (const std::string& text : tries) {
    if (ReadsBack(text, expected)) {
      result.text = text;
      return result;
    }
  }
  result.problems.push_back("the file would not read back as written");
  return result;
}

}  // namespace pulsefold
