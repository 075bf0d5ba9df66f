/*
 * Supplies the names, offline lookup and log lines behind the display. AppendLogLine keeps the log
 * bounded and sorted by a time key separate from the text shown.
 */
#include "ring/status_display.h"

#include <algorithm>
#include <cstdio>

#include "ring/ring_list.h"

namespace pulsefold {

const char* ColorName(Color c) {
  switch (c) {
    case Color::ButtonFace:
      return "buttonface";
    case Color::Lime:
      return "lime";
    case Color::Red:
      return "red";
    case Color::Yellow:
      return "yellow";
  }
  return "?";
}

const char* TrayImageName(TrayImage image) {
  switch (image) {
    case TrayImage::Normal:
      return "imgNormal";
    case TrayImage::Nothing:
      return "imgNothing";
    case TrayImage::Error:
      return "imgError";
    case TrayImage::OK1:
      return "imgOK1";
    case TrayImage::Ok2:
      return "imgOk2";
    case TrayImage::OK3:
      return "imgOK3";
    case TrayImage::OK4:
      return "imgOK4";
    case TrayImage::OK5:
      return "imgOK5";
  }
  return "?";
}

// Gives the first match, ignoring case, or -1; callers use the index to erase the entry.
int FindOffline(const StatusDisplay& d, const std::string& name) {
  for (std::size_t i = 0; i < d.lstOffline.size(); ++i) {
    if (EqualsIgnoreCase(d.lstOffline[i], name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {
int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); }
}  // namespace

// Clamping keeps each field at two digits, so the stamp fits buf. The year is reduced to 0 to 99
// even when negative: -1 gives 99.
std::string FormatLogStamp(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d", Clamp(t.day, 0, 99),
                Clamp(t.month, 0, 99), ((t.year % 100) + 100) % 100, Clamp(t.hour, 0, 99),
                Clamp(t.minute, 0, 99), Clamp(t.second, 0, 99));
  return buf;
}

std::string AppendLogLine(std::vector<LogLine>& log, const LocalTime& t, const std::string& text) {
  // Makes room before inserting, by dropping the line with the lowest key.
  if (log.size() > kMaxLogLines - 1) log.erase(log.begin());
  char key[40];
  // Year first and zero-padded, so comparing text compares time; lines of the same second sort by
  // their text.
  std::snprintf(key, sizeof key, "%06d%02d%02d%02d%02d%02d ", Clamp(t.year, 0, 999999),
                Clamp(t.month, 0, 99), Clamp(t.day, 0, 99), Clamp(t.hour, 0, 99),
                Clamp(t.minute, 0, 99), Clamp(t.second, 0, 99));
  LogLine line{FormatLogStamp(t) + " - " + text, key + text};
  // Equal keys go after those present, which keeps repeated messages in order of arrival.
  auto at = std::upper_bound(log.begin(), log.end(), line.sortKey,
                             [](const std::string& k, const LogLine& l) { return k < l.sortKey; });
  // Copied before the line is moved into the log.
  const std::string shown = line.text;
  log.insert(at, std::move(line));
  return shown;
}

}  // namespace pulsefold
