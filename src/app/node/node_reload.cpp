/*
 * Checks a configuration file and a key, then gives both to a running node. ReloadFiles refuses a
 * bad file or key before the node is touched; the node then takes the configuration, and its
 * callback passes the key to ReloadKey. A key refused at that point leaves the new configuration
 * in force.
 */
#include "app/node/node_reload.h"

#include <memory>
#include <utility>

#include "app/node/host_node.h"

namespace pulsefold {

std::optional<ConfigProblem> CheckConfig(const ConfigFile& file, const std::string& path) {
  const auto message = ConfigProblemText(file, path);
  if (!message) return std::nullopt;
  const auto stop = ConfigStopOf(file);
  return ConfigProblem{stop ? stop->value : "", *message};
}

std::optional<std::string> ReloadKey(HostNode& node, bool keyed, const auth::KeyLoad& key,
                                     const std::string& staleCredential) {
  // The order decides which message the user gets: an unusable key first, then a stale credential,
  // then a key that appeared or vanished. Past these tests `keyed` means key.key holds a value, so
  // it can be dereferenced.
  if (key.status == auth::KeyLoad::Status::Error) return key.message;
  if (!staleCredential.empty())
    return "the key file " + staleCredential +
           " has changed since the start, but systemd hands it to the service as its "
           "credential only at a start: the node goes on with the keys it has; a restart "
           "takes the new file";
  if (key.key.has_value() != keyed)
    return keyed ? "the key file is gone; a ring key is dropped only by a restart"
                 : "a key file has appeared; a ring key is taken only at a start";
  // The replay windows and the exchanges stay: a rotation's steps change only the keys.
  if (keyed) node.ReplaceKeys(*key.key, key.alsoOpens ? &*key.alsoOpens : nullptr);
  return std::nullopt;
}

void ReloadFiles(HostNode& node, const std::string& configPath, bool keyed, auth::KeyLoad key,
                 const std::string& staleCredential,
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
  // std::function copies its callable, so the shared pointer lets all copies use one KeyLoad.
  // `node` is held by reference and must live until the callback has run.
  node.Reload(std::move(file), [&node, keyed, staleCredential, done = std::move(done),
                                key = std::make_shared<auth::KeyLoad>(std::move(key))](
                                   std::optional<std::string> why) {
    if (why) {
      done(ReloadOutcome{*why, {}});
      return;
    }
    done(ReloadOutcome{{}, ReloadKey(node, keyed, *key, staleCredential)});
  });
}

}  // namespace pulsefold
