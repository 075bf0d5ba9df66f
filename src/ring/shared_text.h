// Text that shares the bytes of the datagram it came from. Every node of a ring holds the
// list of the last beat, up to 8 KB: held this way, taking it copies nothing, and turning the
// ring list by one member moves an offset instead of the whole text.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ring/ring_list.h"

namespace pulsefold {

// The bytes of one received datagram, shared by whoever keeps them.
using Payload = std::shared_ptr<const std::string>;
Payload MakePayload(std::string_view data);

class SharedText {
 public:
  SharedText() = default;
  // Implicit: a plain value, like the string it stands for.
  SharedText(std::string text);
  SharedText(const char* text) : SharedText(std::string(text)) {}
  // `payload` from `from` on.
  SharedText(Payload payload, std::size_t from);

  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear() { *this = SharedText(); }
  std::string str() const;

  // Moves the first entry (the text before the first comma) to the end, after a comma; a
  // text without a comma gains one (RotateList).
  void Rotate();
  // Text before the first comma; empty when there is none (FirstEntry).
  std::string FirstEntry() const;
  // Whether the text equals RotateList(list).
  bool EqualsRotated(std::string_view list) const;
  // Calls `fn` with every entry, in order (ForEachEntry).
  template <class Fn>
  void ForEachEntry(Fn&& fn) const;

  friend bool operator==(const SharedText& a, std::string_view b);
  friend bool operator==(const SharedText& a, const SharedText& b);
  friend bool operator==(const SharedText& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const SharedText& a, const char* b) { return a == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  // The text is head() + "," + tail() once turned (turn_ > 0), else text_ as it stands.
  std::string_view head() const { return text_.substr(turn_); }
  std::string_view tail() const { return text_.substr(0, turn_ == 0 ? 0 : turn_ - 1); }

  Payload base_;
  std::string_view text_;  // within *base_
  std::size_t turn_ = 0;   // 0, or where the text starts in text_: just after a comma
};

template <class Fn>
void SharedText::ForEachEntry(Fn&& fn) const {
  // No entry spans the comma between head and tail.
  pulsefold::ForEachEntry(head(), fn);
  if (turn_ > 0) pulsefold::ForEachEntry(tail(), fn);
}

}  // namespace pulsefold
