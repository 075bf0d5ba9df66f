// A reload in place as both programs do it (pulsefold-node on SIGHUP, pulsefold when its
// settings are saved): Pulsefold.cfg and the key read again and handed to the running node.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/key.h"
#include "config/config.h"

namespace pulsefold {

class HostNode;

// What is wrong with a configuration file before a node takes it: the value at which reading
// stopped ("" for a file that cannot be read) and the message for the user.
struct ConfigProblem {
  std::string value;
  std::string message;
};
std::optional<ConfigProblem> CheckConfig(const ConfigFile& file, const std::string& path);

// A reload's key handed to the running node (`keyed`: it runs with a key): why it cannot be
// taken (the node keeps the key it has), or nothing. `staleCredential`: the key file that
// changed since the start while the node has its key as the service's credential.
std::optional<std::string> ReloadKey(HostNode& node, bool keyed, const auth::KeyLoad& key,
                                     const std::string& staleCredential = {});

struct ReloadOutcome {
  std::optional<std::string> refused;  // nothing changed, and why
  std::optional<std::string> keyNote;  // the configuration was taken, the key not: why
};
// Reads `configPath` and hands it with `key` (read by the caller) to the running node: a file
// the reader stops in, a key that cannot be used or a binding that cannot be made changes
// nothing. `done` runs once it is taken or refused (after a hand-over that runs).
void ReloadFiles(HostNode& node, const std::string& configPath, bool keyed, auth::KeyLoad key,
                 const std::string& staleCredential,
                 std::function<void(const ReloadOutcome&)> done);

}  // namespace pulsefold
