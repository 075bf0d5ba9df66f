#include "startup/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ring/ring_list.h"

namespace pulsefold {

std::optional<std::string> ReadConfig(const ConfigFile& file, NodeState& into) {
  const std::optional<std::string> failed =
      file.opened ? ParseConfig(file.bytes, file.readError, into) : std::string();
  if (!failed) return std::nullopt;
  return ConfigErrorText(*failed);
}

NodeConfig ConfigOf(const NodeState& read) {
  NodeConfig c;
  c.ServerList = read.ServerList.str();
  c.OwnIP = read.OwnIP;
  c.Port = read.Port;
  c.HeartbeatInterval = read.HeartbeatInterval;
  c.ReceiveTimeout = read.ReceiveTimeout;
  c.MessageTime = read.MessageTime;
  c.RetryCount = read.RetryCount;
  c.ShowMessage = read.ShowMessage;
  c.NetName = read.NetName;
  c.AliasList = read.AliasList;
  return c;
}

std::string NotAMemberProblem(const NodeState& state, bool found) {
  bool member = false;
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
  // Read apart from the node (as a reload reads), then taken whole.
  NodeState read;
  SetConfigDefaults(read);
  const auto notice = ReadConfig(env.loadConfig ? env.loadConfig() : ConfigFile{}, read);
  if (read.OwnIP.empty() && env.getLocalIP) read.OwnIP = env.getLocalIP(read);
  node.Configure(ConfigOf(read), nowUs);
  // Once the node has the values read: whether the notice shows follows ShowMessage.
  if (notice) node.ReportConfigError(*notice);
  try {
    node.OpenEndpoints();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  node.StartWatchdog(nowUs);
  if (env.afterOpening) env.afterOpening();
  return std::nullopt;
}

}  // namespace pulsefold
