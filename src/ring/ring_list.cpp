#include "ring/ring_list.h"

#include <algorithm>

#include "ring/ipv4.h"

namespace pulsefold {

std::string RotateList(std::string_view list) {
  const auto p = list.find(',');
  std::string out;
  // "a,b,c" becomes "b,c,a", while "a" becomes "a,", which gives FirstEntry the comma it needs to
  // find "a".
  if (p == std::string_view::npos) {
    out.reserve(list.size() + 1);
    out.append(list);
    out.push_back(',');
    return out;
  }
  out.reserve(list.size());
  out.append(list.substr(p + 1));
  out.push_back(',');
  out.append(list.substr(0, p));
  return out;
}

std::string FirstEntry(std::string_view list) {
  const auto p = list.find(',');
  if (p == std::string_view::npos) return {};
  return std::string(list.substr(0, p));
}

std::vector<std::uint32_t> MembersOf(std::string_view list) {
  std::vector<std::uint32_t> members;
  MembersInto(list, members);
  return members;
}

void MembersInto(std::string_view list, std::vector<std::uint32_t>& members) {
  members.clear();
  ForEachEntry(list, [&](std::string_view entry) {
    if (const auto ip = ParseIPv4(entry)) members.push_back(*ip);
  });
  // unique drops only adjacent equals, so the sort must come first.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
}

std::size_t EntryCount(std::string_view list) {
  // An empty list counts as 1, matching the single empty entry ForEachEntry reports.
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

namespace {
// Adding 32 to the multiplication sign 0xD7 would give 0xF7, the division sign, and make the two
// compare equal.
unsigned char Fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  // Latin-1 capitals, except the multiplication sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

long FindIgnoreCase(const AliasTable& table, std::string_view text) {
  // Addresses and aliases are both searched, and the first match wins.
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
  // Unknown text, or a match in the last slot, comes back unchanged.
  if (i < 0 || static_cast<std::size_t>(i) + 1 >= table.size()) return std::string(text);
  return table[static_cast<std::size_t>(i) + 1];
}

std::string AddressOf(const AliasTable& table, std::string_view text) {
  const long i = FindIgnoreCase(table, text);
  // Covers no match (-1) and a match at index 0, which has no slot before it.
  if (i < 1) return std::string(text);
  return table[static_cast<std::size_t>(i) - 1];
}

std::string_view TrimLeftControl(std::string_view text) {
  // The unsigned cast keeps bytes above 127 from counting as negative, and so as blanks, where
  // char is signed. The result is a view into the caller's text.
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

bool IsRingList(std::string_view list) {
  if (list.empty() || list.size() > kMaxRingList) return false;
  for (;;) {
    const auto comma = list.find(',');
    if (!ParseIPv4(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool IsBypassAddress(std::string_view address) { return ParseIPv4(address).has_value(); }

}  // namespace pulsefold
