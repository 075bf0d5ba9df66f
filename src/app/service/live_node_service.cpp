/*
 * Builds a NodeService and connects it to the process's real outputs. The constructor creates the
 * command and file threads only when the options ask for them, passes them on as plain pointers,
 * and ties the service's timer requests to a single-shot QTimer whose timeout calls OnTimer. The
 * callbacks hold `out` by reference, so it must outlive this object.
 */
#include "app/service/live_node_service.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>

namespace pulsefold {

namespace {

std::string IsoNow() {
  const QDateTime now = QDateTime::currentDateTime();
  // With a fixed UTC offset Qt::ISODate appends it, such as +02:00; a plain local time would carry
  // none.
  return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}

}  // namespace

LiveNodeService::LiveNodeService(const Options& options, const LineOutput& out) {
  if (!options.onEvent.empty())
    commands_ = std::make_unique<EventCommandsThread>(
        options.onEvent,
        std::chrono::milliseconds(static_cast<std::int64_t>(options.eventTimeoutSeconds * 1000)),
        [&out](Priority p, const std::string& line) { out.Out(p, line); });
  if (!options.metricsFile.empty() || !options.statusJson.empty())
    files_ = std::make_unique<FileWriterThread>(
        [&out](const std::string& error) { out.Out(Priority::Err, "cannot write " + error); });
  fileTimer_.setSingleShot(true);

  NodeService::Sinks o;
  o.lines = &out;
  o.notifier = &notifier_;
  o.commands = commands_.get();
  o.files = files_.get();
  o.metricsFile = options.metricsFile;
  o.statusJson = options.statusJson;
  o.isoNow = IsoNow;
  o.armTimer = [this](std::optional<NodeService::Clock::time_point> at) {
    if (!at) return fileTimer_.stop();
    // Rounded up so as not to ask for a time before the write is due: 0.4 ms becomes 1 ms. A time
    // already past gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - NodeService::Clock::now());
    fileTimer_.start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
  };
  service_ = std::make_unique<NodeService>(std::move(o));
  QObject::connect(&fileTimer_, &QTimer::timeout, [this] { service_->OnTimer(); });
}

}  // namespace pulsefold
