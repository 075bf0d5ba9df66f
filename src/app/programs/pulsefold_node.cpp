// pulsefold-node: a ring node without a display, for servers. Reads Pulsefold.cfg from its
// working directory (or --config-dir); every System Log line and notice is one line on
// standard output, with its syslog priority when that is the journal; --verbose adds the
// changes of the status display. SIGTERM or SIGINT end it, once it has handed on the token it
// holds (a second signal ends it at once).
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/command_line/command_line.h"
#include "app/command_line/stop_signals.h"
#include "app/node/host_node.h"
#include "app/node/node_reload.h"
#include "app/service/line_output.h"
#include "app/service/live_node_service.h"
#include "app/service/node_key.h"
#include "auth/key.h"
#include "auth/key_writer.h"
#include "config/config.h"

namespace {

using namespace pulsefold;

constexpr int kExitConfig = 78;  // EX_CONFIG

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).string();
}

// The key as start-up reads it: the file given, or the one beside Pulsefold.cfg (or the
// service's credential).
auth::KeyLoad ReadKey(bool keyGiven, const std::string& keyPath) {
  auth::KeyLoad key;
  try {
    key = keyGiven ? auth::LoadKeyFile(keyPath, true)
                   : LoadNodeKey(keyPath, std::getenv("CREDENTIALS_DIRECTORY"));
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

int main(int argc, char** argv) {
  // Before anything else: --help and --version read no configuration and open no socket.
  ParsedCommandLine cli = ParseCommandLine(Program::Node, ArgumentList(argc, argv));
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  Options& options = cli.options;
  if (options.generateKey) {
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

  const int stopFd = BlockStopSignals(true);
  if (stopFd < 0) return 1;
  signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the node

  const char* journal = std::getenv("JOURNAL_STREAM");
  const LineOutput out(stdout, IsJournalStream(STDOUT_FILENO, journal), stderr,
                       IsJournalStream(STDERR_FILENO, journal), options.verbose);

  const std::string configPath =
      Absolute(options.configDir.empty() ? std::string(kConfigFileName)
                                         : options.configDir + "/" + kConfigFileName);
  const bool keyGiven = !options.keyFile.empty();
  const std::string keyPath =
      keyGiven ? Absolute(options.keyFile) : auth::KeyFileBeside(configPath);

  // The outputs; paths given on the command line are meant from where the node was started.
  QCoreApplication app(argc, argv);
  options.metricsFile = Absolute(options.metricsFile);
  options.statusJson = Absolute(options.statusJson);
  LiveNodeService outputs(options, out);
  NodeService& service = outputs.service();
  ServiceNotifier& notifier = outputs.notifier();

  // The configuration, read once: start-up takes what was read here.
  const ConfigFile config = LoadConfigFile(configPath);
  std::optional<ConfigProblem> problem = CheckConfig(config, configPath);
  const bool dirMissing = !options.configDir.empty() && chdir(options.configDir.c_str()) != 0;
  if (dirMissing)
    problem = ConfigProblem{
        "", "cannot use --config-dir " + options.configDir + ": " + std::strerror(errno)};
  if (problem) {
    if (!options.keepGoing || dirMissing) {
      service.ConfigProblem(ConfigErrorText(problem->value), problem->message);
      out.Err(Priority::Err, "pulsefold-node: " + problem->message + "; exiting with status " +
                                 std::to_string(kExitConfig) +
                                 (dirMissing ? "" : " (--keep-going runs with the defaults)"));
      WaitForCommands(app, outputs.commands());
      close(stopFd);
      return kExitConfig;
    }
    out.Err(Priority::Warning,
            "pulsefold-node: " + problem->message + "; running with the defaults (--keep-going)");
  }

  // A key file there (or the one given) makes a keyed ring; one that cannot be used stops the
  // node, which never runs without the key it was given.
  const std::string keyStamp = keyGiven ? "" : KeyFileStamp(keyPath);
  auth::KeyLoad key = ReadKey(keyGiven, keyPath);
  if (key.status == auth::KeyLoad::Status::Error) {
    if (key.message.ends_with('.')) key.message.pop_back();  // a sentence; "; exiting" follows
    out.Err(Priority::Err, "pulsefold-node: " + key.message + "; exiting with status " +
                               std::to_string(kExitConfig));
    notifier.Status("key error: " + key.message);
    close(stopFd);
    return kExitConfig;
  }

  // Assemble and run.
  int status = 0;
  {
    HostNode node(
        service, &service, key.key ? &*key.key : nullptr,
        [&](const std::string& line) { out.Out(Priority::Warning, line); },
        key.alsoOpens ? &*key.alsoOpens : nullptr);
    bool stopping = false;
    const auto stop = [&] {
      if (std::exchange(stopping, true)) {
        app.quit();
        return;
      }
      node.Stop([&app] { app.quit(); });
    };
    // SIGHUP: Pulsefold.cfg and the key again, taken in place; one that cannot be taken
    // changes nothing.
    const auto refuse = [&](const std::string& why) {
      out.Err(Priority::Err,
              "pulsefold-node: reload refused: " + why + "; the node goes on with what it had");
      service.Reconfigured("reload refused: " + why);
    };
    const bool keyed = key.key.has_value();
    const auto reload = [&] {
      notifier.Reloading();
      // The service's key is a credential, which systemd hands over at a start only: its
      // reload hands the key file over in the runtime folder.
      bool handed = false;
      auth::KeyLoad newKey;
      try {
        newKey = keyGiven ? auth::LoadKeyFile(keyPath, true)
                          : LoadNodeKeyAtReload(keyPath, std::getenv("CREDENTIALS_DIRECTORY"),
                                                std::getenv("RUNTIME_DIRECTORY"), handed);
      } catch (const std::exception& e) {
        newKey.status = auth::KeyLoad::Status::Error;
        newKey.message = e.what();
      }
      const bool staleCredential =
          !keyGiven && !handed &&
          KeyFromCredential(keyPath, std::getenv("CREDENTIALS_DIRECTORY")) &&
          KeyFileStamp(keyPath) != keyStamp;
      ReloadFiles(node, configPath, keyed, std::move(newKey),
                  staleCredential ? keyPath : std::string(), [&](const ReloadOutcome& outcome) {
                    if (outcome.refused) {
                      refuse(*outcome.refused);
                    } else {
                      service.Reconfigured({});
                      out.Out(Priority::Notice, "pulsefold-node: reloaded " + configPath);
                      // The file was taken; the key was not: said as a refusal is.
                      if (outcome.keyNote) {
                        out.Err(Priority::Err, "pulsefold-node: " + *outcome.keyNote);
                        service.Reconfigured("key not taken: " + *outcome.keyNote);
                      }
                    }
                    notifier.Ready();
                  });
    };
    const auto onSignal = OnStopSignal(stopFd, stop, reload);
    node.SetUnicast(options.unicast);
    node.SetConfigPath(configPath);
    // No window shows the flash; --verbose prints the display model with all its changes.
    node.node().SetFlashTicks(options.verbose);
    node.UseConfig(config);
    service.Attach([&node] { return SnapshotOf(node.node(), node.guard()); });
    node.AfterEachInput([&service] { service.AfterInput(); });
    node.ReportProblems([&out](HostNode::Problem problem, const std::string& line) {
      if (problem == HostNode::Problem::OpenFailed)
        out.Err(Priority::Err, "pulsefold-node: " + line + "; exiting with status 1");
      else
        out.Err(problem == HostNode::Problem::NotAMember ? Priority::Err : Priority::Warning,
                "pulsefold-node: " + line);
    });
    notifier.Status("starting");
    node.Start(
        [&] {
          service.Ready();
          notifier.StartWatchdog();
        },
        [&](const std::string&) {
          status = 1;
          app.exit(1);
        },
        0);  // a restart too short to be seen: listening at once
    const int loop = app.exec();
    if (status == 0) status = loop;
    service.Stopping();
    service.Attach(nullptr);
  }
  close(stopFd);
  return status;
}
