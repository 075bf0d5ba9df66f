// The one-shot start-up of a node, shared by the desktop program, the headless node and the
// virtual LAN.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ring/ring_node.h"

namespace pulsefold {

struct StartupEnv {
  std::function<ConfigFile()> loadConfig = [] { return LoadConfigFile(); };
  std::function<std::string(const NodeState&)> getLocalIP;
  // The program's last steps (the desktop's tray icon, hiding the window); not run when
  // opening fails.
  std::function<void()> afterOpening;
};

// Defaults, configuration, own address, status panel 1, timer periods, endpoints, watchdog.
// Returns the network layer's message when the endpoints cannot be opened; the steps after
// that are then skipped. The node's timers start at `nowUs`; its driver sets the alarm after.
std::optional<std::string> RunStartup(RingNode& node, const StartupEnv& env, std::int64_t nowUs);

// Reads the configuration into `into`: the text of the yellow notice for a file that cannot
// be opened or that reading stops in, or nothing.
std::optional<std::string> ReadConfig(const ConfigFile& file, NodeState& into);

// The values the reader left in `read`, for RingNode::Configure.
NodeConfig ConfigOf(const NodeState& read);

// The operator's lines for what start-up found wrong (without the program's name): what is
// wrong, in the configuration's terms, and what the node then does.
//
// The own address (configured, or `found` by the lookup) is no entry of the ring list: the
// node never takes the token and only watches the ring. "" when it is a member.
std::string NotAMemberProblem(const NodeState& state, bool found);
// The endpoints could not be opened: `binding` 0 is the own address's, 1 the ring port's;
// `error` the system's error number, or 0 when the network layer's `message` says it all.
std::string OpenProblem(const NodeState& state, int binding, int error, const std::string& message);

}  // namespace pulsefold
