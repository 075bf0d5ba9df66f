/*
 * Turns the program's colours and font choices into Qt values. Palette colours are looked up at
 * each call, so they follow the application's current palette, and both font helpers share one
 * builder whose style hint guides the fallback when the named face is not installed.
 */
#include "ui/ui_style.h"

#include <QApplication>
#include <QPalette>

namespace pulsefold {

QColor ButtonFace() { return QApplication::palette().color(QPalette::Button); }
QColor InfoTip() { return QApplication::palette().color(QPalette::ToolTipBase); }

QColor QColorOf(Color c) {
  switch (c) {
    case Color::Lime:
      return kLime;
    case Color::Red:
      return kRed;
    case Color::Yellow:
      return kYellow;
    case Color::ButtonFace:
      break;
  }
  return ButtonFace();
}

namespace {
QFont Font(const char* family, QFont::StyleHint hint, int pixels, bool bold) {
  QFont f(QString::fromLatin1(family));
  f.setStyleHint(hint);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}
}  // namespace

QFont SansFont(int pixels, bool bold) {
  return Font("MS Sans Serif", QFont::SansSerif, pixels, bold);
}
QFont SerifFont(int pixels, bool bold) {
  return Font("Times New Roman", QFont::Serif, pixels, bold);
}

}  // namespace pulsefold
