/*
 * Paints a filled rectangle framed by up to two one-pixel bevels in the palette's light and dark
 * colours; changing the fill schedules a repaint.
 */
#include "ui/bevel_panel.h"

#include <QPainter>
#include <QPalette>

namespace pulsefold {

BevelPanel::BevelPanel(QWidget* parent, Bevel outer, Bevel inner, const QColor& fill)
    : QWidget(parent), outer_(outer), inner_(inner), fill_(fill) {}

void BevelPanel::SetColor(const QColor& c) {
  if (c == fill_) return;
  fill_ = c;
  update();
}

void BevelPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), fill_);
  const QColor light = palette().color(QPalette::Light);
  const QColor dark = palette().color(QPalette::Dark);
  auto bevel = [&](QRect r, Bevel b) {
    if (b == Bevel::None) return;
    const QColor& topLeft = b == Bevel::Raised ? light : dark;
    const QColor& bottomRight = b == Bevel::Raised ? dark : light;
    p.setPen(topLeft);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(bottomRight);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
  };
  QRect r = rect();
  bevel(r, outer_);
  // The inner bevel moves in by one pixel only when an outer one was drawn: a 101 by 29 panel
  // leaves it 99 by 27.
  if (outer_ != Bevel::None) r.adjust(1, 1, -1, -1);
  bevel(r, inner_);
}

}  // namespace pulsefold
