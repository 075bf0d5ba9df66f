#include "ring/ipv4.h"

namespace pulsefold {

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned part = 0;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after each digit, so the part cannot overflow: "256" and "0001" fail, while "010"
      // reads as decimal 10.
      if (++digits > 3 || part > 255) return std::nullopt;
      ++i;
    }
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Rejects leftovers such as a fifth part or a trailing blank.
  if (i != text.size()) return std::nullopt;
  return value;
}

std::string FormatIPv4(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

}  // namespace pulsefold
