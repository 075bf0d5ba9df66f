// Readiness, status and liveness for systemd (sd_notify); without NOTIFY_SOCKET nothing is
// sent.
#pragma once

#include <QTimer>
#include <memory>
#include <string>

namespace pulsefold {

// What the service tells the service manager; tests record it.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  virtual void Ready() = 0;
  virtual void Status(const std::string& text) = 0;  // sent only when it changed
  virtual void Stopping() = 0;
};

class ServiceNotifier : public StatusNotifier {
 public:
  ServiceNotifier();
  void Ready() override;
  // One line for `systemctl status`; sent only when it changed.
  void Status(const std::string& text) override;
  // STOPPING=1 and an empty status line.
  void Stopping() override;
  // A reload begins (RELOADING=1 with the monotonic time, as systemd wants it); Ready ends it.
  void Reloading();
  // WATCHDOG=1 at half the period systemd asked for, from the Qt event loop itself, so that a
  // stuck loop stops the keep-alives. Nothing when the watchdog is off.
  void StartWatchdog();

 private:
  void Send(const std::string& message);
  bool enabled_;
  std::string status_;
  std::unique_ptr<QTimer> watchdog_;
};

}  // namespace pulsefold
