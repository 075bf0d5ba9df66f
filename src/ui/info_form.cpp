/*
 * Builds a frameless about window of fixed size, with every child at absolute coordinates. The
 * first show centres it, and close requests are ignored, so the button's click, which hides it, is
 * the way out. The object outlives being hidden and can be shown again.
 */
#include "ui/info_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "ui/icon_store.h"
#include "ui/ui_style.h"

namespace pulsefold {

namespace {

QLabel* Line(QWidget* parent, const QRect& at, const char* text) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  l->setGeometry(at);
  l->setText(QString::fromUtf8(text));
  return l;
}

}  // namespace

TfrmInfo::TfrmInfo() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("Info"));
  setFixedSize(422, 372);
  setFont(SansFont(11));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, InfoTip());
  // Set on the form's own palette, so the child labels inherit it; Label5 below overrides it for
  // itself.
  pal.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::ToolTipText));
  setPalette(pal);
  setAutoFillBackground(true);

  const IconStore& icons = IconStore::Get();
  Image1 = new QLabel(this);
  Image1->setTextFormat(Qt::PlainText);
  Image1->setPixmap(icons.Tray(TrayImage::OK3));
  Image1->setGeometry(118, 12, 32, 32);

  Label5 = new QLabel(this);
  Label5->setTextFormat(Qt::PlainText);
  Label5->setFont(SansFont(32, true));
  QPalette blue = Label5->palette();
  blue.setColor(QPalette::WindowText, kBlue);
  Label5->setPalette(blue);
  Label5->setText(QStringLiteral("Pulsefold"));
  Label5->move(160, 12);
  Label5->adjustSize();

  Image2 = new QLabel(this);
  Image2->setTextFormat(Qt::PlainText);
  Image2->setPixmap(icons.Of(Picture::Logo));
  Image2->setGeometry(10, 61, 399, 176);

  Label2 = Line(this, QRect(0, 244, 421, 13), "Pulsefold: a heartbeat monitor for a ring of hosts");
  Label1 = Line(this, QRect(4, 264, 425, 13), "One copy runs on every host of the ring");
  Label3 = Line(this, QRect(0, 284, 421, 13), "A token travels from host to host over UDP");
  Label4 = Line(this, QRect(1, 304, 421, 13), "Hosts that miss their turn are reported offline");

  cmdOK = new QPushButton(QStringLiteral("OK"), this);
  cmdOK->setGeometry(172, 336, 75, 25);
  cmdOK->setDefault(true);
  connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOKClick(); });
}

// Centres the window on the primary screen the first time only; later shows leave it where it is.
// On a 1920 by 1080 screen at the origin it lands at (749, 354).
void TfrmInfo::showEvent(QShowEvent* event) {
  if (!placed_) {
    placed_ = true;
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect g = s->geometry();
      move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 2);
    }
  }
  // Hiding does not reset the focus, so each show hands it to the button and the keyboard can
  // dismiss the window at once.
  cmdOK->setFocus();
  QWidget::showEvent(event);
}

void TfrmInfo::closeEvent(QCloseEvent* event) {
  // Only "OK" closes it.
  event->ignore();
}

}  // namespace pulsefold
