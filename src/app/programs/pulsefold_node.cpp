// pulsefold-node: a ring node without a display, for servers. Reads Pulsefold.cfg from its
// working directory (or --config-dir); every System Log line and notice is one line on
// standard output, with its syslog priority when that is the journal; --verbose adds the
// changes of the status display. SIGTERM or SIGINT end it, once it has handed on the token it
// holds (a second signal ends it at once).
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "app/command_line/command_line.h"
#include "app/command_line/stop_signals.h"
#include "app/service/line_output.h"
#include "app/service/live_node_service.h"
#include "app/service/service_run.h"
#include "config/config.h"

int main(int argc, char** argv) {
  using namespace pulsefold;

  // Before anything else: --help and --version read no configuration and open no socket.
  ParsedCommandLine cli = ParseCommandLine(Program::Node, ArgumentList(argc, argv));
  if (!cli.run) {
    std::fputs(cli.text.c_str(), cli.exitCode == 0 ? stdout : stderr);
    return cli.exitCode;
  }
  Options& options = cli.options;
  if (options.generateKey) return GenerateKey(options);

  const int stopFd = BlockStopSignals(true);
  if (stopFd < 0) return 1;
  signal(SIGPIPE, SIG_IGN);  // a closed stdout must not end the node
  const LineOutput out = ServiceLineOutput(options);
  const ServiceFiles files = FindServiceFiles(options);

  QCoreApplication app(argc, argv);
  MakeOutputPathsAbsolute(options);
  LiveNodeService outputs(options, out);
  // The configuration, read once: start-up takes what was read here.
  const ConfigFile config = LoadConfigFile(files.configPath);
  if (const auto exit = CheckStartConfig(app, options, out, outputs, config, files)) {
    close(stopFd);
    return *exit;
  }
  ServiceKey key = ReadStartKey(files);
  if (const auto exit = RefuseStartKey(key, out, outputs)) {
    close(stopFd);
    return *exit;
  }

  const int status = ServiceRun(app, options, out, outputs, files, key).Run(config, stopFd);
  close(stopFd);
  return status;
}
