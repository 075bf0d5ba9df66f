#include "app/service/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/service/line_output.h"
#include "net/monotonic_clock.h"
#include "net/wire_text.h"

namespace pulsefold {

ServiceNotifier::ServiceNotifier() : enabled_(std::getenv("NOTIFY_SOCKET") != nullptr) {}

void ServiceNotifier::Send(const std::string& message) {
  if (enabled_) sd_notify(0, message.c_str());
}

void ServiceNotifier::Ready() { Send("READY=1"); }

void ServiceNotifier::Status(const std::string& text) {
  const std::string line = Latin1ToUtf8(Escaped(text));
  if (line == status_) return;
  status_ = line;
  Send("STATUS=" + line);
}

void ServiceNotifier::Stopping() {
  watchdog_.reset();
  // An empty status: systemd keeps the last one after the unit has stopped, where the ring it
  // names is no longer watched. The barrier lets systemd take it before the process is gone.
  status_.clear();
  Send("STOPPING=1\nSTATUS=");
  if (enabled_) sd_notify_barrier(0, 2'000'000);
}

void ServiceNotifier::Reloading() {
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicNowUs()));
}

void ServiceNotifier::StartWatchdog() {
  std::uint64_t usec = 0;
  if (!enabled_ || watchdog_ || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  watchdog_ = std::make_unique<QTimer>();
  watchdog_->setInterval(static_cast<int>(std::clamp<std::uint64_t>(usec / 2000, 1, INT32_MAX)));
  QObject::connect(watchdog_.get(), &QTimer::timeout, [this] { Send("WATCHDOG=1"); });
  watchdog_->start();
  Send("WATCHDOG=1");
}

}  // namespace pulsefold
