// Dotted-quad IPv4 parsing, used to compare sender addresses with ring entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pulsefold {

// Exactly four decimal parts 0..255, no blanks; the value in host byte order.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(std::uint32_t ip);
inline bool IsLoopback(std::uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace pulsefold
