// Ring text is 8-bit: every byte is one character (Latin-1). The one conversion of it for Qt
// (windows, process environments) and for UTF-8 readers (systemd, Prometheus, JSON).
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace pulsefold {

inline QString FromWire(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string Latin1ToUtf8(std::string_view text) { return FromWire(text).toStdString(); }

}  // namespace pulsefold
