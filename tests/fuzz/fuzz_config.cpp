// Feeds arbitrary bytes to the configuration reader, as a complete file and as one whose read
// failed, and checks that what it stores is usable and follows the reading order; then to the
// writer as the file it replaces, whose result must read back as written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_writer.h"
#include "ring/node_state.h"

namespace {

using namespace pulsefold;

[[noreturn]] void Violated(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant violated: %s %s\n", what, detail.c_str());
  std::abort();
}

// Values that no valid file produces by accident, so that a field the reader should not
// have reached shows it.
NodeState Before() {
  NodeState s;
  s.ServerList = "old list";
  s.OwnIP = "old ip";
  s.Port = 7;
  s.HeartbeatInterval = 8;
  s.ReceiveTimeout = 9;
  s.ShowMessage = "old show";
  s.MessageTime = 77;
  s.NetName = "old name";
  s.RetryCount = 5;
  s.AliasList = {"old address", "old alias"};
  return s;
}

constexpr std::array<std::string_view, 9> kNames = {
    "Serverlist",   "IP",       "Port", "Heartbeat Intervall", "Receive Timeout", "Show Message",
    "Message Time", "Net Name", "Retry"};

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\x1a", 3)) != std::string_view::npos;
}

void CheckSane(const NodeState& s, const std::optional<std::string>& failed) {
  if (s.Port < 0 || s.Port > 65535) Violated("Port", std::to_string(s.Port));
  if (s.HeartbeatInterval < 0 || s.ReceiveTimeout < 0 || s.MessageTime < 0)
    Violated("negative timing");
  if (std::int64_t{s.ReceiveTimeout} * 5 > std::numeric_limits<std::int32_t>::max())
    Violated("watchdog period overflows", std::to_string(s.ReceiveTimeout));
  if (s.AliasList.size() % 2 != 0) Violated("alias list of odd size");
  if (!s.OwnIP.empty() && static_cast<unsigned char>(s.OwnIP[0]) <= 32)
    Violated("OwnIP keeps a leading blank");
  const std::string list = s.ServerList.str();
  for (std::string_view text : {std::string_view(list), std::string_view(s.OwnIP),
                                std::string_view(s.ShowMessage), std::string_view(s.NetName)})
    if (HasLineBreak(text)) Violated("line break kept in a value");
  for (const auto& entry : s.AliasList)
    if (HasLineBreak(entry)) Violated("line break kept in an alias entry");

  // Reading stops at the failing value: it and every later value keep their values before
  // reading, of which three are set just before their own line is read.
  std::size_t stop = kNames.size();
  if (failed) {
    stop = 0;
    while (stop < kNames.size() && kNames[stop] != *failed) ++stop;
    if (stop == kNames.size()) Violated("unknown failure name", *failed);
  }
  const NodeState b = Before();
  auto kept = [&](std::size_t index, bool same) {
    if (index >= stop && !same) Violated("value changed after the failure at", *failed);
  };
  kept(0, s.ServerList == b.ServerList);
  kept(1, s.OwnIP == b.OwnIP);
  kept(2, s.Port == b.Port);
  kept(3, s.HeartbeatInterval == b.HeartbeatInterval);
  kept(4, s.ReceiveTimeout == b.ReceiveTimeout);
  kept(5, s.ShowMessage == (stop == 5 ? "Y" : b.ShowMessage));
  kept(6, s.MessageTime == (stop == 6 ? 3000 : b.MessageTime));
  kept(7, s.NetName == (stop == 7 ? "" : b.NetName));
  kept(8, s.RetryCount == b.RetryCount);
  if (failed && s.AliasList != b.AliasList) Violated("aliases added after a failure");
  if (s.AliasList.size() < 2 || s.AliasList[0] != b.AliasList[0] ||
      s.AliasList[1] != b.AliasList[1])
    Violated("aliases read before lost");
}

bool SameState(const NodeState& a, const NodeState& b) {
  return a.ServerList == b.ServerList && a.OwnIP == b.OwnIP && a.Port == b.Port &&
         a.HeartbeatInterval == b.HeartbeatInterval && a.ReceiveTimeout == b.ReceiveTimeout &&
         a.ShowMessage == b.ShowMessage && a.MessageTime == b.MessageTime &&
         a.NetName == b.NetName && a.RetryCount == b.RetryCount && a.AliasList == b.AliasList;
}

// What a settings window writes over the file: every kind of line.
ConfigDraft Draft() {
  ConfigDraft d;
  d.lines = {"10.0.0.1,10.0.0.2", " ", "5000", "$3E8", "500", "N", "0", " Net #1 ", "-1"};
  d.aliases = {{"10.0.0.1", "Server = main"}, {"#x", ""}, {"", "y"}};
  return d;
}

void CheckWriter(std::string_view existing) {
  NodeState expected;
  TakeDraft(Draft(), expected);
  auto readsBack = [&](std::string_view base, const char* what) {
    const ComposedConfig c = ComposeConfig(Draft(), base);
    if (!c.ok()) Violated(what, c.problems.front());
    NodeState read;
    if (ParseConfig(c.text, false, read)) Violated("the written file does not read through");
    if (!SameState(read, expected)) Violated("the written file reads otherwise", what);
  };
  readsBack(existing, "the writer refused to write over a file");
  if (const auto mended = MendAtStop(existing)) {
    NodeState read;
    if (ParseConfig(*mended, false, read)) Violated("a mended file does not read through");
    readsBack(*mended, "the writer refused to write over a mended file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The same file with CR LF line ends must read the same.
  std::string crlf;
  crlf.reserve(size + size / 8);
  for (char c : bytes) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  for (bool readError : {false, true}) {
    NodeState s = Before();
    const auto failed = ParseConfig(bytes, readError, s);
    CheckSane(s, failed);
    NodeState t = Before();
    const auto failedCrlf = ParseConfig(crlf, readError, t);
    if (failed != failedCrlf || !SameState(s, t)) Violated("CR LF line ends read differently");
  }
  CheckWriter(bytes);
  return 0;
}
