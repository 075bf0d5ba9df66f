#include "ui/form_timer.h"

namespace pulsefold {

FormTimer::FormTimer(std::function<void()> onFire) : onFire_(std::move(onFire)) {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onFire_) onFire_();
  });
}

void FormTimer::SetEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  Apply();
}

void FormTimer::SetInterval(std::int32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  if (enabled_) Apply();
}

void FormTimer::Apply() {
  // A period of 0 never fires (QTimer would fire at every pass of the event loop).
  if (enabled_ && interval_ > 0)
    timer_.start(interval_);
  else
    timer_.stop();
}

}  // namespace pulsefold
