// The notices that wait while the pop-up shows another one. Each waits for a showing of its
// own colour; a burst (a partition takes many hosts at once) is gathered into one showing per
// run of the same colour, so it never queues for minutes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ring/ports.h"

namespace pulsefold {

// The host a ring notice is about: "Printer" of "Printer OFFLINE" or "Printer ONLINE"; none for
// the other notices.
std::optional<std::string> NoticeHost(const std::string& text);

class NoticeQueue {
 public:
  // Beyond this many waiting showings (only a host that flaps faster than a showing gets
  // here) the oldest waiting one gives way; the System Log keeps every line.
  static constexpr std::size_t kMaxWaiting = 4;

  struct Showing {
    Color color;
    std::vector<std::string> texts;  // distinct, in order of arrival
  };

  void Add(Color color, const std::string& text);
  std::optional<Showing> Next();
  bool Empty() const { return waiting_.empty(); }
  std::size_t Size() const { return waiting_.size(); }

  // One line for a gathered showing: "Printer, Backup OFFLINE" when it fits, else
  // "Printer and 2 others OFFLINE"; texts of other shapes are joined by "; ".
  static std::string Text(const std::vector<std::string>& texts,
                          const std::function<bool(const std::string&)>& fits);

 private:
  std::deque<Showing> waiting_;
};

}  // namespace pulsefold
