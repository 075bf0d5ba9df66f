// Ring list and alias table helpers. All text is 8-bit: one byte is one character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pulsefold {

// First entry moved to the end; a list without a comma gains one.
std::string RotateList(std::string_view list);
// Text before the first comma; empty when the list has no comma.
std::string FirstEntry(std::string_view list);

// Calls `fn` with every entry of the list, in order (one empty entry for an empty list).
template <class Fn>
void ForEachEntry(std::string_view list, Fn&& fn) {
  while (true) {
    const auto comma = list.find(',');
    fn(list.substr(0, comma));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The entries that are dotted IPv4 addresses, as numbers, sorted and without repeats.
std::vector<std::uint32_t> MembersOf(std::string_view list);
// The same into `out`, which keeps its capacity.
void MembersInto(std::string_view list, std::vector<std::uint32_t>& out);

// Number of entries the rotation cycles through (commas + 1).
std::size_t EntryCount(std::string_view list);

// Case-insensitive equality for 8-bit text, folding ASCII and Latin-1 letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Alias table: address at even positions, its alias right after it.
using AliasTable = std::vector<std::string>;
std::string AliasOf(const AliasTable& table, std::string_view text);
std::string AddressOf(const AliasTable& table, std::string_view text);

// A ring list as the configuration and the peers write it: one or more dotted IPv4 addresses
// (ParseIPv4) separated by single commas, nothing else, at most kMaxRingList bytes.
inline constexpr std::size_t kMaxRingList = 8192;
bool IsRingList(std::string_view list);
// The address a bypass notice names (BypassAddress): one dotted IPv4 address.
bool IsBypassAddress(std::string_view address);

// Characters of code 32 and below removed from both ends.
std::string_view TrimControl(std::string_view text);
std::string_view TrimLeftControl(std::string_view text);

}  // namespace pulsefold
