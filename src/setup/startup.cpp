#include "setup/startup.h"

#include <algorithm>
#include <cstdint>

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

std::optional<std::string> RunStartup(RingNode& node, const StartupEnv& env, std::int64_t nowUs) {
  NodeState& s = node.state();
  SetConfigDefaults(s);
  ReadConfig(node, env.loadConfig ? env.loadConfig() : ConfigFile{});
  node.SetConfiguredMembers(s.ServerList.str());
  if (s.OwnIP.empty() && env.getLocalIP) s.OwnIP = env.getLocalIP(s);
  node.SetStatusPanel(1, OwnAddressPanel(s));
  const std::int64_t period = static_cast<std::int64_t>(s.ReceiveTimeout) * 5;
  node.tmrWatchdog().SetInterval(
      static_cast<std::int32_t>(std::clamp<std::int64_t>(period, INT32_MIN, INT32_MAX)), nowUs);
  try {
    node.OpenEndpoints();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  node.tmrAutoSend().SetInterval(s.HeartbeatInterval, nowUs);
  node.tmrWatchdog().Enable(nowUs);
  if (env.desktopSteps) env.desktopSteps();
  return std::nullopt;
}

}  // namespace pulsefold
