// pulsefold-node's steps, in the order its main takes them: a key made on request, the files
// it reads, the configuration and the key checked once, and the node assembled and run.
#pragma once

#include <optional>
#include <string>

#include "app/command_line/command_line.h"
#include "app/service/line_output.h"
#include "auth/key.h"
#include "config/config.h"

class QCoreApplication;

namespace pulsefold {

class HostNode;
class LiveNodeService;
struct ReloadOutcome;

// --generate-key: a new key line on standard output or in the file named; the exit status.
int GenerateKey(const Options& options);

// Every line on standard output and standard error, with its priority where that is the journal.
LineOutput ServiceLineOutput(const Options& options);

// The files the node reads, absolute: Pulsefold.cfg and the key (given, or beside it).
struct ServiceFiles {
  std::string configPath;
  bool keyGiven = false;
  std::string keyPath;
};
ServiceFiles FindServiceFiles(const Options& options);

// Paths given on the command line are meant from where the node was started.
void MakeOutputPathsAbsolute(Options& options);

// The configuration as read once, checked, and its folder entered: the exit status when the
// node must not run, once the service has said why and its event commands have ended.
std::optional<int> CheckStartConfig(QCoreApplication& app, const Options& options,
                                    const LineOutput& out, LiveNodeService& outputs,
                                    const ConfigFile& config, const ServiceFiles& files);

// The key as start-up reads it, and the key file's stamp then (a reload's check of the
// service's credential).
struct ServiceKey {
  std::string stamp;
  auth::KeyLoad load;
};
ServiceKey ReadStartKey(const ServiceFiles& files);
// A key that cannot be used stops the node, which never runs without the key it was given:
// the exit status, once it has said why.
std::optional<int> RefuseStartKey(ServiceKey& key, const LineOutput& out, LiveNodeService& outputs);

// The node assembled over the service's outputs and run until a stop signal.
class ServiceRun {
 public:
  ServiceRun(QCoreApplication& app, const Options& options, const LineOutput& out,
             LiveNodeService& outputs, const ServiceFiles& files, const ServiceKey& key)
      : app_(app), options_(options), out_(out), outputs_(outputs), files_(files), key_(key) {}
  // Returns the exit status.
  int Run(const ConfigFile& config, int stopFd);

 private:
  void Stop(HostNode& node);
  void Reload(HostNode& node);
  void Reloaded(const ReloadOutcome& outcome);
  void Refuse(const std::string& why);
  void Connect(HostNode& node, const ConfigFile& config);

  QCoreApplication& app_;
  const Options& options_;
  const LineOutput& out_;
  LiveNodeService& outputs_;
  const ServiceFiles& files_;
  const ServiceKey& key_;
  bool stopping_ = false;
};

}  // namespace pulsefold
