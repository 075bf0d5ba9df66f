/*
 * Brings a node from its defaults through the configuration to open endpoints and a running
 * watchdog, and words the problems met on the way. A configuration that fails is reported to the
 * node and start-up goes on with what was read; endpoints that fail to open end it, with the
 * reason returned. The order matters: the own address is looked up only after the file had its
 * chance to give one, and the panel is written after that.
 */
#include "setup/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ring/ring_list.h"

namespace pulsefold {

void ReadConfig(RingNode& node, const ConfigFile& file) {
  std::optional<std::string> failed;
  if (!file.opened) {
    failed = std::string();
  } else {
    failed = ParseConfig(file.bytes, file.readError, node.state());
  }
  if (failed) node.ReportConfigError(ConfigErrorText(*failed));
}

std::string OwnAddressPanel(const NodeState& state) {
  const std::string alias = AliasOf(state.AliasList, state.OwnIP);
  if (alias != state.OwnIP) return alias + "  [" + state.OwnIP + "]";
  return state.OwnIP;
}

std::string NotAMemberProblem(const NodeState& state, bool found) {
  bool member = false;
  // Entries are compared with the own address as text; an empty result means it is a member.
  ForEachEntry(state.ServerList.str(),
               [&](std::string_view entry) { member = member || entry == state.OwnIP; });
  if (member) return {};
  const std::string as = state.OwnIP.empty() ? "with no address of its own"
                                             : "as " + state.OwnIP + ", which is not a member";
  if (found)
    return "no address of this host is in the ring list (Serverlist), so a blank IP finds "
           "none; this node only watches the ring, " +
           as + ", and never takes the token";
  return "the own address " + state.OwnIP +
         " (IP) is not in the ring list (Serverlist); this node only watches the ring and "
         "never takes the token";
}

std::string OpenProblem(const NodeState& state, int binding, int error,
                        const std::string& message) {
  if (error == 0) {
    std::string text = message;
    // Each line break becomes ": ", which holds no line break itself, so the loop ends. "Error
    // 5\r\nDenied" reads "Error 5: Denied".
    for (std::size_t crlf; (crlf = text.find("\r\n")) != std::string::npos;)
      text.replace(crlf, 2, ": ");
    return "cannot open the ring's UDP endpoints: " + text;
  }
  const std::string why = std::strerror(error);
  if (binding == 0) {
    if (error == EADDRNOTAVAIL)
      return "cannot bind the own address " + state.OwnIP +
             " (IP): no interface of this host has it (" + why + ")";
    return "cannot bind the own address " + state.OwnIP + " (IP): " + why;
  }
  const std::string port = "cannot bind UDP port " + std::to_string(state.Port) + ": " + why;
  if (error == EADDRINUSE) return port + " (another Pulsefold node or program on this host has it)";
  if (error == EACCES) return port + " (ports below 1024 need privileges a service lacks)";
  return port;
}

std::optional<std::string> RunStartup(RingNode& node, const StartupEnv& env, std::int64_t nowUs) {
  NodeState& s = node.state();
  SetConfigDefaults(s);
  // Without a loader the empty ConfigFile counts as one that could not be opened, and the node
  // gets "Config Error [] !".
  ReadConfig(node, env.loadConfig ? env.loadConfig() : ConfigFile{});
  node.SetConfiguredMembers(s.ServerList.str());
  if (s.OwnIP.empty() && env.getLocalIP) s.OwnIP = env.getLocalIP(s);
  node.SetStatusPanel(1, OwnAddressPanel(s));
  // Widened before the multiplication, as ReceiveTimeout is checked against overflow only where
  // ParseConfig got as far as reading it.
  const std::int64_t period = static_cast<std::int64_t>(s.ReceiveTimeout) * 5;
  node.watchdog_.SetInterval(
      static_cast<std::int32_t>(std::clamp<std::int64_t>(period, INT32_MIN, INT32_MAX)), nowUs);
  try {
    node.OpenEndpoints();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Only the period is set; of the two timers, this function enables just the watchdog, and only
  // once the endpoints are open.
  node.autoSend_.SetInterval(s.HeartbeatInterval, nowUs);
  node.watchdog_.Enable(nowUs);
  if (env.desktopSteps) env.desktopSteps();
  return std::nullopt;
}

}  // namespace pulsefold
