// pulsefold-node's service unit over its real outputs: lines on standard output, sd_notify,
// event commands and file writes on threads of their own, and the timer of the writes on the
// Qt event loop. Needs a QCoreApplication.
#pragma once

#include <QTimer>
#include <memory>

#include "app/command_line/command_line.h"
#include "app/service/event_commands.h"
#include "app/service/file_writer.h"
#include "app/service/line_output.h"
#include "app/service/node_service.h"
#include "app/service/service_notify.h"

namespace pulsefold {

class LiveNodeService {
 public:
  // Paths in `options` are taken as given (absolute, or from the working directory).
  LiveNodeService(const Options& options, const LineOutput& out);

  NodeService& service() { return *service_; }
  ServiceNotifier& notifier() { return notifier_; }
  EventCommandsThread* commands() { return commands_.get(); }

 private:
  ServiceNotifier notifier_;
  std::unique_ptr<EventCommandsThread> commands_;
  std::unique_ptr<FileWriterThread> files_;  // flushes what waits when it goes
  QTimer fileTimer_;
  std::unique_ptr<NodeService> service_;  // first to go
};

}  // namespace pulsefold
