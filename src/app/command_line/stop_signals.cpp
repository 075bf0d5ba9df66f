/*
 * Turns stop and reload signals into calls on the Qt event loop. BlockStopSignals holds the
 * signals back and opens a descriptor that reports them; OnStopSignal watches that descriptor,
 * which it neither owns nor closes.
 */
#include "app/command_line/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

namespace pulsefold {

int BlockStopSignals(bool reload) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (reload) sigaddset(&stop, SIGHUP);
  // Blocking is what keeps the default action away: a signal that is in the signalfd's set but not
  // blocked would still end the process.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) std::perror("signalfd");
  return fd;
}

std::unique_ptr<QSocketNotifier> OnStopSignal(int fd, std::function<void()> onStop,
                                              std::function<void()> onReload) {
  auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated,
                   [fd, onStop = std::move(onStop), onReload = std::move(onReload)] {
                     bool stop = false, reload = false;
                     signalfd_siginfo info;
                     // Reads until the non-blocking descriptor is empty, so signals that arrived
                     // together are handled in one call, the reload before the stop.
                     while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                       (info.ssi_signo == SIGHUP ? reload : stop) = true;
                     // Several reloads at once are one.
                     if (reload && onReload) onReload();
                     if (stop) onStop();
                   });
  return notifier;
}

}  // namespace pulsefold
