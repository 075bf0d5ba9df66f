#include "ui/first_run_window.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/icon_store.h"

namespace pulsefold {

FirstRunWindow::FirstRunWindow(const QStringList& lookedIn, const QString& place,
                               std::function<QString()> open)
    : QWidget(nullptr, Qt::Dialog), open_(std::move(open)) {
  setWindowTitle(QStringLiteral("Pulsefold: first start"));
  setWindowIcon(QIcon(IconStore::Get().Tray(TrayImage::OK3)));
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("No configuration yet"), this);
  QFont big = heading->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.3);
  heading->setFont(big);
  layout->addWidget(heading);

  QString body = QStringLiteral(
      "Pulsefold found no Pulsefold.cfg, so this host takes part in no ring (hence the notice "
      "\"Config Error [] !\"). It looked in:\n");
  for (const QString& folder : lookedIn) body += QStringLiteral("    ") + folder + u'\n';
  body += QStringLiteral("\nThe settings window writes the file as\n    ") + place +
          QStringLiteral("\nWhen you save there, Pulsefold takes it at once and joins the ring.");
  text = new QLabel(body, this);
  text->setTextFormat(Qt::PlainText);  // folder names are not markup
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);
  status = new QLabel(this);
  status->setTextFormat(Qt::PlainText);
  status->setWordWrap(true);
  status->hide();
  layout->addWidget(status);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  openSettings = new QPushButton(QStringLiteral("Open &Settings"), this);
  openSettings->setDefault(true);
  closeButton = new QPushButton(QStringLiteral("&Close"), this);
  buttons->addWidget(openSettings);
  buttons->addWidget(closeButton);
  layout->addLayout(buttons);
  setMinimumWidth(460);

  connect(openSettings, &QPushButton::clicked, this, [this] {
    const QString why = open_ ? open_() : QStringLiteral("no settings program");
    status->setText(why.isEmpty() ? QStringLiteral("The settings window is open.")
                                  : QStringLiteral("The settings window cannot be opened: ") + why);
    status->show();
  });
  connect(closeButton, &QPushButton::clicked, this, [this] { hide(); });
}

void FirstRunWindow::showEvent(QShowEvent* event) {
  if (!placed_) {
    placed_ = true;
    adjustSize();
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect g = s->availableGeometry();
      move(g.x() + (g.width() - width()) / 2, g.y() + (g.height() - height()) / 3);
    }
  }
  openSettings->setFocus();
  QWidget::showEvent(event);
}

}  // namespace pulsefold
