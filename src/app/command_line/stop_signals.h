// SIGTERM and SIGINT end both programs the same way: read on the event loop from a signalfd.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace pulsefold {

// Blocks the two signals (and SIGHUP, the reload, with `reload`) and returns the signalfd that
// receives them; -1 after saying why on standard error. Call before any thread exists, so that
// no thread takes them instead.
int BlockStopSignals(bool reload = false);

// Runs `onStop` on the event loop when a stop signal has arrived, and `onReload` for SIGHUP, as
// long as the notifier lives.
std::unique_ptr<QSocketNotifier> OnStopSignal(int fd, std::function<void()> onStop,
                                              std::function<void()> onReload = {});

}  // namespace pulsefold
