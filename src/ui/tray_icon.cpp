#include "ui/tray_icon.h"

#include <QSystemTrayIcon>
#include <QTextDocument>

#include "ui/icon_store.h"
#include "ui/ui_style.h"

namespace pulsefold {

QString TrayTipText(const std::string& netName) {
  std::string tip =
      netName.empty() ? std::string("Pulsefold Heartbeat") : "HeartBeat [" + netName + "]";
  tip = tip.substr(0, tip.find('\0'));
  if (tip.size() > kMaxTipLength) tip.resize(kMaxTipLength);
  return FromWire(tip);
}

TrayIcon::TrayIcon(QMenu* menu, QObject* parent)
    : QObject(parent), icon_(new QSystemTrayIcon(this)) {
  icon_->setContextMenu(menu);  // opens when the right button goes down
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) emit doubleClicked();
  });
}

void TrayIcon::Add(const std::string& netName) {
  image_ = TrayImage::Normal;
  tip_ = TrayTipText(netName);
  icon_->setIcon(IconStore::Get().TrayIcon(image_));
  // Tool tips guess at rich text; the net name comes from the configuration. Pre keeps its
  // runs of blanks, as the shell's tip field shows them.
  icon_->setToolTip(Qt::convertFromPlainText(tip_, Qt::WhiteSpacePre));
  icon_->show();
  added_ = true;
}

void TrayIcon::Retip(const std::string& netName) {
  if (!added_) return;
  tip_ = TrayTipText(netName);
  icon_->setToolTip(Qt::convertFromPlainText(tip_, Qt::WhiteSpacePre));
}

void TrayIcon::Remove() {
  if (!added_) return;
  icon_->hide();
  added_ = false;
}

bool TrayIcon::Shown() const { return added_ && QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::Set(TrayImage image) {
  if (!added_) return;
  image_ = image;
  icon_->setIcon(IconStore::Get().TrayIcon(image));
}

}  // namespace pulsefold
