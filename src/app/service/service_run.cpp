#include "app/service/service_run.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/command_line/stop_signals.h"
#include "app/node/host_node.h"
#include "app/node/node_reload.h"
#include "app/service/live_node_service.h"
#include "app/service/node_key.h"
#include "auth/key_writer.h"

namespace pulsefold {

namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).string();
}

// A key file that cannot be read is a key that cannot be used, for the reason given.
template <class Load>
auth::KeyLoad KeyOrError(Load load) {
  auth::KeyLoad key;
  try {
    key = load();
  } catch (const std::exception& e) {
    key.status = auth::KeyLoad::Status::Error;
    key.message = e.what();
  }
  return key;
}

// Runs the loop until the event commands have ended (each is bounded by its time-out).
void WaitForCommands(QCoreApplication& app, EventCommandsThread* commands) {
  if (!commands) return;
  commands->WhenIdle([&app] {
    QMetaObject::invokeMethod(
        &app, [&app] { app.quit(); }, Qt::QueuedConnection);
  });
  app.exec();
}

}  // namespace

int GenerateKey(const Options& options) {
  try {
    const auth::KeyText line(auth::GenerateKeyLine());
    if (options.generateKeyPath.empty()) {
      std::fputs(line.text().c_str(), stdout);
      std::fputc('\n', stdout);
    } else if (const auto error =
                   auth::WriteKeyFile(options.generateKeyPath, line.text(), /*replace=*/false)) {
      std::fprintf(stderr, "pulsefold-node: %s\n", error->c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pulsefold-node: cannot make a key: %s\n", e.what());
    return 1;
  }
  return 0;
}

LineOutput ServiceLineOutput(const Options& options) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  return LineOutput(stdout, IsJournalStream(STDOUT_FILENO, journal), stderr,
                    IsJournalStream(STDERR_FILENO, journal), options.verbose);
}

ServiceFiles FindServiceFiles(const Options& options) {
  ServiceFiles files;
  files.configPath =
      Absolute(options.configDir.empty() ? std::string(kConfigFileName)
                                         : options.configDir + "/" + kConfigFileName);
  files.keyGiven = !options.keyFile.empty();
  files.keyPath =
      files.keyGiven ? Absolute(options.keyFile) : auth::KeyFileBeside(files.configPath);
  return files;
}

void MakeOutputPathsAbsolute(Options& options) {
  options.metricsFile = Absolute(options.metricsFile);
  options.statusJson = Absolute(options.statusJson);
}

std::optional<int> CheckStartConfig(QCoreApplication& app, const Options& options,
                                    const LineOutput& out, LiveNodeService& outputs,
                                    const ConfigFile& config, const ServiceFiles& files) {
  std::optional<ConfigProblem> problem = CheckConfig(config, files.configPath);
  const bool dirMissing = !options.configDir.empty() && chdir(options.configDir.c_str()) != 0;
  if (dirMissing)
    problem = ConfigProblem{
        "", "cannot use --config-dir " + options.configDir + ": " + std::strerror(errno)};
  if (!problem) return std::nullopt;
  if (!options.keepGoing || dirMissing) {
    outputs.service().ConfigProblem(ConfigErrorText(problem->value), problem->message);
    out.Err(Priority::Err, "pulsefold-node: " + problem->message + "; exiting with status " +
                               std::to_string(kExitConfig) +
                               (dirMissing ? "" : " (--keep-going runs with the defaults)"));
    WaitForCommands(app, outputs.commands());
    return kExitConfig;
  }
  out.Err(Priority::Warning,
          "pulsefold-node: " + problem->message + "; running with the defaults (--keep-going)");
  return std::nullopt;
}

ServiceKey ReadStartKey(const ServiceFiles& files) {
  ServiceKey key;
  key.stamp = files.keyGiven ? "" : KeyFileStamp(files.keyPath);
  // The file given, or the one beside Pulsefold.cfg (or the service's credential).
  key.load = KeyOrError([&] {
    return files.keyGiven ? auth::LoadKeyFile(files.keyPath, true)
                          : LoadNodeKey(files.keyPath, std::getenv("CREDENTIALS_DIRECTORY"));
  });
  return key;
}

std::optional<int> RefuseStartKey(ServiceKey& key, const LineOutput& out,
                                  LiveNodeService& outputs) {
  auth::KeyLoad& load = key.load;
  if (load.status != auth::KeyLoad::Status::Error) return std::nullopt;
  if (load.message.ends_with('.')) load.message.pop_back();  // a sentence; "; exiting" follows
  out.Err(Priority::Err, "pulsefold-node: " + load.message + "; exiting with status " +
                             std::to_string(kExitConfig));
  outputs.notifier().Status("key error: " + load.message);
  return kExitConfig;
}

int ServiceRun::Run(const ConfigFile& config, int stopFd) {
  NodeService& service = outputs_.service();
  const auth::KeyLoad& key = key_.load;
  int status = 0;
  HostNode node(
      service, &service, key.key ? &*key.key : nullptr,
      [this](const std::string& line) { out_.Out(Priority::Warning, line); },
      key.alsoOpens ? &*key.alsoOpens : nullptr);
  const auto onSignal = OnStopSignal(
      stopFd, [&] { Stop(node); }, [&] { Reload(node); });
  Connect(node, config);
  outputs_.notifier().Status("starting");
  node.Start(
      [&] {
        service.Ready();
        outputs_.notifier().StartWatchdog();
      },
      [&](const std::string&) {
        status = 1;
        app_.exit(1);
      },
      0);  // a restart too short to be seen: listening at once
  const int loop = app_.exec();
  if (status == 0) status = loop;
  service.Stopping();
  service.Attach(nullptr);
  return status;
}

// A second signal ends the node at once.
void ServiceRun::Stop(HostNode& node) {
  if (std::exchange(stopping_, true)) {
    app_.quit();
    return;
  }
  node.Stop([this] { app_.quit(); });
}

// SIGHUP: Pulsefold.cfg and the key again, taken in place; one that cannot be taken changes
// nothing.
void ServiceRun::Reload(HostNode& node) {
  outputs_.notifier().Reloading();
  // The service's key is a credential, which systemd hands over at a start only: its reload
  // hands the key file over in the runtime folder.
  bool handed = false;
  auth::KeyLoad newKey = KeyOrError([&] {
    return files_.keyGiven
               ? auth::LoadKeyFile(files_.keyPath, true)
               : LoadNodeKeyAtReload(files_.keyPath, std::getenv("CREDENTIALS_DIRECTORY"),
                                     std::getenv("RUNTIME_DIRECTORY"), handed);
  });
  const bool staleCredential =
      !files_.keyGiven && !handed &&
      KeyFromCredential(files_.keyPath, std::getenv("CREDENTIALS_DIRECTORY")) &&
      KeyFileStamp(files_.keyPath) != key_.stamp;
  ReloadFiles(node, files_.configPath, key_.load.key.has_value(), std::move(newKey),
              staleCredential ? files_.keyPath : std::string(),
              [this](const ReloadOutcome& outcome) { Reloaded(outcome); });
}

void ServiceRun::Reloaded(const ReloadOutcome& outcome) {
  if (outcome.refused) {
    Refuse(*outcome.refused);
  } else {
    outputs_.service().Reconfigured({});
    out_.Out(Priority::Notice, "pulsefold-node: reloaded " + files_.configPath);
    // The file was taken; the key was not: said as a refusal is.
    if (outcome.keyNote) {
      out_.Err(Priority::Err, "pulsefold-node: " + *outcome.keyNote);
      outputs_.service().Reconfigured("key not taken: " + *outcome.keyNote);
    }
  }
  outputs_.notifier().Ready();
}

void ServiceRun::Refuse(const std::string& why) {
  out_.Err(Priority::Err,
           "pulsefold-node: reload refused: " + why + "; the node goes on with what it had");
  outputs_.service().Reconfigured("reload refused: " + why);
}

// The node over the service: its options, the configuration read at the start, the snapshots
// and the lines of what start-up finds wrong.
void ServiceRun::Connect(HostNode& node, const ConfigFile& config) {
  NodeService& service = outputs_.service();
  node.SetUnicast(options_.unicast);
  node.SetConfigPath(files_.configPath);
  // No window shows the flash; --verbose prints the display model with all its changes.
  node.node().SetFlashTicks(options_.verbose);
  node.UseConfig(config);
  service.Attach([&node] { return SnapshotOf(node.node(), node.guard()); });
  node.AfterEachInput([&service] { service.AfterInput(); });
  node.ReportProblems([this](HostNode::Problem problem, const std::string& line) {
    if (problem == HostNode::Problem::OpenFailed)
      out_.Err(Priority::Err, "pulsefold-node: " + line + "; exiting with status 1");
    else
      out_.Err(problem == HostNode::Problem::NotAMember ? Priority::Err : Priority::Warning,
               "pulsefold-node: " + line);
  });
}

}  // namespace pulsefold
