#include "ui/offline_form.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "ui/bevel_panel.h"
#include "ui/icon_store.h"
#include "ui/ui_style.h"

namespace pulsefold {

namespace {

// Plain text is forced because QLabel otherwise guesses at rich text, and a net name or message
// containing tags must show literally.
QLabel* TitleLabel(QWidget* parent, const QRect& at, int pixels, const QString& text) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  l->setFont(SerifFont(pixels, true));
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, kNavy);
  l->setPalette(pal);
  l->setGeometry(at);
  l->setText(text);
  return l;
}

// Both pictures occupy the same spot and start hidden; FormShow shows at most one of them.
QLabel* Picture32(QWidget* parent, const QPixmap& pixmap) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setPixmap(pixmap);
  l->setGeometry(6, 3, 32, 32);
  l->hide();
  return l;
}

}  // namespace

TOfflineForm::TOfflineForm(TimerFactory& timers, std::function<QRect()> screen)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::X11BypassWindowManagerHint),
      screen_(std::move(screen)) {
  setWindowTitle(QStringLiteral("Pulsefold Message"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(kWidth, kHeight);
  setFont(SansFont(11));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ButtonFace());
  setPalette(pal);
  setAutoFillBackground(true);

  panInfo =
      new BevelPanel(this, BevelPanel::Bevel::Raised, BevelPanel::Bevel::Lowered, ButtonFace());
  panInfo->setGeometry(0, 2, 233, 65);
  lblNet = TitleLabel(panInfo, QRect(8, 8, 221, 17), 15, QStringLiteral("Pulsefold"));
  lblMessage = TitleLabel(panInfo, QRect(4, 42, 221, 15), 11, QString());
  imgOn = Picture32(panInfo, IconStore::Get().Of(Picture::On));
  imgOff = Picture32(panInfo, IconStore::Get().Of(Picture::Off));

  tmrShow_ = timers.CreateTimer([this] { tmrShowTimer(); });
  tmrShow_->SetInterval(2);
  tmrVisible_ = timers.CreateTimer([this] { tmrVisibleTimer(); });
  tmrVisible_->SetInterval(3000);
  tmrVisible_->SetEnabled(true);

  // Created just below the screen, so the first tick of tmrVisible ends its slide at once.
  const QRect s = Screen();
  move(s.x() + s.width() - kWidth, s.y() + s.height());
}

TOfflineForm::~TOfflineForm() = default;

QRect TOfflineForm::Screen() const {
  if (screen_) return screen_();
  if (const QScreen* s = QGuiApplication::primaryScreen()) return s->geometry();
  return QRect(0, 0, 640, 480);
}

bool TOfflineForm::Shows() const { return state_ && state_->ShowMessage == "Y"; }

void TOfflineForm::SetTexts(Color color, const std::string& text) {
  StateColor = color;
  tmrVisible_->SetInterval(state_ ? state_->MessageTime : 3000);
  lblMessage->setText(FromWire(text));
  lblNet->setText(QStringLiteral("Pulsefold [") + FromWire(state_ ? state_->NetName : "") +
                  QStringLiteral("]"));
}

void TOfflineForm::ShowNotice(Color color, const std::string& text) {
  if (Shows() && !isHidden()) {
    if (state_->MessageTime > 0) {
      waiting_.Add(color, text);
      return;
    }
    // MessageTime 0: this showing never ends, so the notice takes it over in place.
    SetTexts(color, text);
    panInfo->SetColor(QColorOf(StateColor));
    imgOn->setVisible(StateColor == Color::Lime);
    imgOff->setVisible(StateColor == Color::Red);
    raise();
    return;
  }
  SetTexts(color, text);
  if (!Shows()) return;
  FormShow();
  show();
  raise();
}

void TOfflineForm::FormShow() {
  const QRect s = Screen();
  move(s.x() + s.width() - width(), s.y() + s.height());
  SlidingIn = true;
  tmrShow_->SetEnabled(true);
  panInfo->SetColor(QColorOf(StateColor));
  imgOn->hide();
  imgOff->hide();
  if (StateColor == Color::Lime) imgOn->show();
  if (StateColor == Color::Red) imgOff->show();
}

void TOfflineForm::tmrShowTimer() {
  const QRect s = Screen();
  const int screenBottom = s.y() + s.height();
  if (SlidingIn) {
    if (screenBottom >= y() + height()) {
      tmrShow_->SetEnabled(false);
      tmrVisible_->SetEnabled(true);
      SlidingIn = false;
    } else {
      move(x(), y() - 1);
    }
  } else {
    if (y() >= screenBottom) {
      tmrShow_->SetEnabled(false);
      hide();
      if (std::optional<NoticeQueue::Showing> next = waiting_.Next()) {
        const QFontMetrics metrics(lblMessage->font());
        SetTexts(next->color, NoticeQueue::Text(next->texts, [&](const std::string& t) {
                   return metrics.horizontalAdvance(FromWire(t)) <= lblMessage->width();
                 }));
        FormShow();
        show();
        raise();
      }
    } else {
      move(x(), y() + 1);
    }
  }
}

void TOfflineForm::tmrVisibleTimer() {
  tmrVisible_->SetEnabled(false);
  tmrShow_->SetEnabled(true);
}

}  // namespace pulsefold
