#include "ring/ring_list.h"

#include <algorithm>
#include <functional>

namespace pulsefold {

std::string RotateList(std::string_view list) {
  std::string out;
  RotateListInto(list, out);
  return out;
}

void RotateListInto(std::string_view list, std::string& out) {
  const auto p = list.find(',');
  const std::less<const char*> before;
  const bool overlaps = !list.empty() && !before(list.data(), out.data()) &&
                        before(list.data(), out.data() + out.size());
  if (overlaps) {
    if (list.data() != out.data() || list.size() != out.size()) {
      const std::string copy(list);
      RotateListInto(copy, out);
      return;
    }
    // In place: "a,b,c" + "," turned left past "a," is "b,c,a,".
    out.push_back(',');
    if (p != std::string_view::npos) {
      std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p) + 1, out.end());
      out.pop_back();
    }
    return;
  }
  out.clear();
  out.reserve(list.size() + 1);
  if (p == std::string_view::npos) {
    out.append(list);
    out.push_back(',');
    return;
  }
  out.append(list.substr(p + 1));
  out.push_back(',');
  out.append(list.substr(0, p));
}

std::string FirstEntry(std::string_view list) {
  const auto p = list.find(',');
  if (p == std::string_view::npos) return {};
  return std::string(list.substr(0, p));
}

std::size_t EntryCount(std::string_view list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

namespace {
unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  // Latin-1 capitals, except the multiplication sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

long FindIgnoreCase(const AliasTable& table, std::string_view text) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (EqualsIgnoreCase(table[i], text)) return static_cast<long>(i);
  }
  return -1;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string AliasOf(const AliasTable& table, std::string_view text) {
  const long i = FindIgnoreCase(table, text);
  if (i < 0 || static_cast<std::size_t>(i) + 1 >= table.size()) return std::string(text);
  return table[static_cast<std::size_t>(i) + 1];
}

std::string AddressOf(const AliasTable& table, std::string_view text) {
  const long i = FindIgnoreCase(table, text);
  if (i < 1) return std::string(text);
  return table[static_cast<std::size_t>(i) - 1];
}

std::string_view TrimLeftControl(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= 32) ++b;
  return text.substr(b);
}

std::string_view TrimControl(std::string_view text) {
  text = TrimLeftControl(text);
  std::size_t e = text.size();
  while (e > 0 && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return text.substr(0, e);
}

}  // namespace pulsefold
