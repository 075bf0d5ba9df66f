// The status display as data: what the windows show and the ring logic writes (and reads back).
#pragma once

#include <string>
#include <vector>

#include "ring/ports.h"

namespace pulsefold {

inline constexpr std::size_t kMaxLogLines = 27;

struct LogLine {
  std::string text;     // "dd.mm.yy hh:nn:ss - message", as shown
  std::string sortKey;  // full date and time, then the message
};

// What the heartbeat flash and every beat change comes first.
struct StatusDisplay {
  Color panHeartBeat = Color::ButtonFace;
  TrayImage trayIcon = TrayImage::Normal;
  bool lblRetry = false;
  bool lblBypass = false;  // lblBypass and lblByPassIP are shown and hidden together
  std::string lblActivMaster = "????";
  std::string lblNextMaster = "????";
  std::vector<std::string> lstOffline;
  std::string lblByPassIP;
  std::string staStatus[2];
  std::vector<LogLine> lstMessage;  // ascending by sortKey
};

// Names for printing and tests: "lime", "imgOK1", ...
const char* ColorName(Color c);
const char* TrayImageName(TrayImage image);

// Index of the first line equal to `name` without regard to case, or -1.
int FindOffline(const StatusDisplay& d, const std::string& name);

// Adds one time-stamped line, evicting the first line in order when the log is full.
// Returns the line as shown.
std::string AppendLogLine(std::vector<LogLine>& log, const LocalTime& t, const std::string& text);

std::string FormatLogStamp(const LocalTime& t);

}  // namespace pulsefold
