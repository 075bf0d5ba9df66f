#include "app/node/node_reload.h"

#include <cstring>
#include <memory>
#include <utility>

#include "app/node/host_node.h"

namespace pulsefold {

std::optional<ConfigProblem> CheckConfig(const ConfigFile& file, const std::string& path) {
  if (!file.opened)
    return ConfigProblem{"", "cannot read " + path + ": " + std::strerror(file.error)};
  if (const auto stop = ConfigStopOf(file))
    return ConfigProblem{stop->value, path + ", line " + std::to_string(stop->line) +
                                          ": the value \"" + stop->value +
                                          "\" cannot be read: " + stop->why};
  return std::nullopt;
}

std::optional<std::string> ReloadKey(HostNode& node, bool keyed, const auth::KeyLoad& key) {
  if (key.status == auth::KeyLoad::Status::Error) return key.message;
  if (key.key.has_value() != keyed)
    return keyed ? "the key file is gone; a ring key is dropped only by a restart"
                 : "a key file has appeared; a ring key is taken only at a start";
  // The replay windows and the exchanges stay: a rotation's steps change only the keys.
  if (keyed) node.ReplaceKeys(*key.key, key.alsoOpens ? &*key.alsoOpens : nullptr);
  return std::nullopt;
}

void ReloadFiles(HostNode& node, const std::string& configPath, bool keyed, auth::KeyLoad key,
                 std::function<void(const ReloadOutcome&)> done) {
  ConfigFile file = LoadConfigFile(configPath);
  if (const auto problem = CheckConfig(file, configPath)) {
    done(ReloadOutcome{problem->message, {}});
    return;
  }
  if (key.status == auth::KeyLoad::Status::Error) {
    done(ReloadOutcome{key.message, {}});
    return;
  }
  node.Reload(std::move(file), [&node, keyed, configPath, done = std::move(done),
                                key = std::make_shared<auth::KeyLoad>(std::move(key))](
                                   std::optional<std::string> why) {
    if (why) {
      done(ReloadOutcome{configPath + ": " + *why, {}});
      return;
    }
    done(ReloadOutcome{{}, ReloadKey(node, keyed, *key)});
  });
}

}  // namespace pulsefold
