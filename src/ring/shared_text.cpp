/*
 * Keeps a comma-separated list as a view into shared bytes plus the offset where reading starts
 * and wraps round. Turning moves the offset, and comparisons walk the pieces where they lie, so
 * the full text is seldom rebuilt.
 */
#include "ring/shared_text.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace pulsefold {

namespace {
// Whether two texts, each given in pieces, are equal.
bool EqualPieces(std::initializer_list<std::string_view> a,
                 std::initializer_list<std::string_view> b) {
  auto ia = a.begin(), ib = b.begin();
  std::string_view x, y;
  while (true) {
    while (x.empty() && ia != a.end()) x = *ia++;
    while (y.empty() && ib != b.end()) y = *ib++;
    // Equal only if both sides run out together; a side with bytes left is longer.
    if (x.empty() || y.empty()) return x.empty() && y.empty();
    const std::size_t n = std::min(x.size(), y.size());
    if (std::memcmp(x.data(), y.data(), n) != 0) return false;
    x.remove_prefix(n);
    y.remove_prefix(n);
  }
}
}  // namespace

Payload MakePayload(std::string_view data) { return std::make_shared<const std::string>(data); }

SharedText::SharedText(std::string text)
    : base_(std::make_shared<const std::string>(std::move(text))), text_(*base_) {}

SharedText::SharedText(Payload payload, std::size_t from) : base_(std::move(payload)) {
  // The cap matters because substr throws for a start beyond the end; here that gives an empty
  // text, as a null payload does.
  if (base_) text_ = std::string_view(*base_).substr(std::min(from, base_->size()));
}

std::string SharedText::str() const {
  if (turn_ == 0) return std::string(text_);
  std::string out;
  out.reserve(text_.size());
  out.append(head()).push_back(',');
  out.append(tail());
  return out;
}

// "a,b,c" reads as "b,c,a" at offset 2 and "c,a,b" at 4; the next turn finds no comma in "c" and
// returns to 0.
void SharedText::Rotate() {
  const auto comma = head().find(',');
  if (comma != std::string_view::npos) {
    turn_ += comma + 1;
  } else if (turn_ > 0) {
    turn_ = 0;  // the first comma is the one before the tail: the text as it stands
  } else {
    *this = SharedText(std::string(text_) + ',');
  }
}

std::string SharedText::FirstEntry() const {
  const std::string_view h = head();
  const auto comma = h.find(',');
  if (comma != std::string_view::npos) return std::string(h.substr(0, comma));
  return turn_ > 0 ? std::string(h) : std::string();
}

// Compares with the turned list without building it. A list "a" without a comma counts as "a,".
bool SharedText::EqualsRotated(std::string_view list) const {
  const auto p = list.find(',');
  const std::string_view rest = p == std::string_view::npos ? list : list.substr(p + 1);
  const std::string_view first =
      p == std::string_view::npos ? std::string_view() : list.substr(0, p);
  if (turn_ == 0) return EqualPieces({text_}, {rest, ",", first});
  return EqualPieces({head(), ",", tail()}, {rest, ",", first});
}

bool operator==(const SharedText& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.turn_ == 0) return a.text_ == b;
  return EqualPieces({a.head(), ",", a.tail()}, {b});
}

// Only when both sides are turned is one of them copied out.
bool operator==(const SharedText& a, const SharedText& b) {
  if (b.turn_ == 0) return a == b.text_;
  if (a.turn_ == 0) return b == a.text_;
  return a == b.str();
}

}  // namespace pulsefold
