// Colours and fonts shared by the windows.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string>

#include "net/wire_text.h"
#include "ring/ports.h"

namespace pulsefold {

inline const QColor kLime(0, 255, 0);
inline const QColor kRed(255, 0, 0);
inline const QColor kYellow(255, 255, 0);
inline const QColor kNavy(0, 0, 128);
inline const QColor kBlue(0, 0, 255);
inline const QColor kMaroon(128, 0, 0);

QColor ButtonFace();
QColor InfoTip();
QColor QColorOf(Color c);

// The designed faces are Windows fonts; sizes are asked for in pixels so that a fallback face
// keeps the layout.
QFont SansFont(int pixels, bool bold = false);
QFont SerifFont(int pixels, bool bold = false);

}  // namespace pulsefold
