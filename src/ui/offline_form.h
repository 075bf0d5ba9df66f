// TOfflineForm: the status pop-up that slides up at the bottom right of the primary screen,
// stays MessageTime and slides out again. It takes no input and never takes the focus.
// A notice that comes during a showing waits for a showing of its own, in its own colour and
// icon and for its own time (NoticeQueue gathers a burst).
#pragma once

#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ring/node_state.h"
#include "ring/ports.h"
#include "ui/form_timer.h"
#include "ui/notice_queue.h"

class QLabel;

namespace pulsefold {

class BevelPanel;

class TOfflineForm : public QWidget {
 public:
  static constexpr int kWidth = 234;
  static constexpr int kHeight = 68;

  // `screen` gives the primary screen's full geometry, read afresh at every use.
  explicit TOfflineForm(TimerFactory& timers, std::function<QRect()> screen = {});
  ~TOfflineForm() override;

  // The node state read at each notice: NetName, MessageTime, ShowMessage.
  void Attach(const NodeState* state) { state_ = state; }

  void ShowNotice(Color color, const std::string& text);

  // Handlers.
  void FormShow();
  void tmrShowTimer();
  void tmrVisibleTimer();

  TimerPort& tmrShow() { return *tmrShow_; }
  TimerPort& tmrVisible() { return *tmrVisible_; }
  // The showings that wait for this one to end.
  std::size_t Waiting() const { return waiting_.Size(); }

  Color StateColor = Color::Lime;
  bool SlidingIn = false;

  BevelPanel* panInfo;
  QLabel* lblNet;
  QLabel* lblMessage;
  QLabel* imgOn;
  QLabel* imgOff;

 private:
  QRect Screen() const;
  void SetTexts(Color color, const std::string& text);
  bool Shows() const;

  const NodeState* state_ = nullptr;
  std::function<QRect()> screen_;
  std::unique_ptr<TimerPort> tmrShow_, tmrVisible_;
  NoticeQueue waiting_;
};

}  // namespace pulsefold
