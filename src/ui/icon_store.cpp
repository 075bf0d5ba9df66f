/*
 * Renders the SVG resources into pixmaps in the constructor of a function-local static, so the
 * first Get pays for the drawing and later calls return the same pictures, looked up by enum
 * value.
 */
#include "ui/icon_store.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

// The resources live in a static library: register them before the first use.
static void InitIconResources() { Q_INIT_RESOURCE(pulsefold_icons); }

namespace pulsefold {

namespace {

QPixmap Render(const QString& name) {
  QSvgRenderer svg(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
  QSize size = svg.defaultSize();
  // An unreadable or sizeless picture still gets a 32 by 32 pixmap, not a null one.
  if (!svg.isValid() || size.isEmpty()) size = QSize(32, 32);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  svg.render(&p);
  p.end();
  return QPixmap::fromImage(image);
}

}  // namespace

const IconStore& IconStore::Get() {
  static const IconStore store;
  return store;
}

IconStore::IconStore() {
  InitIconResources();
  // The order must match TrayImage, whose value is the index into tray_.
  static const char* const kTrayNames[] = {"imgNormal", "imgNothing", "imgError", "imgOK1",
                                           "imgOk2",    "imgOK3",     "imgOK4",   "imgOK5"};
  for (std::size_t i = 0; i < tray_.size(); ++i) {
    tray_[i] = Render(QString::fromLatin1(kTrayNames[i]));
    trayIcons_[i] = QIcon(tray_[i]);
  }
  // Same rule for Picture: Logo has value 5, so "logo" stands sixth.
  static const char* const kPictureNames[] = {
      "computerCableRight", "computerCableLeft", "cable", "imgOn", "imgOff", "logo"};
  for (std::size_t i = 0; i < pictures_.size(); ++i)
    pictures_[i] = Render(QString::fromLatin1(kPictureNames[i]));
}

}  // namespace pulsefold
