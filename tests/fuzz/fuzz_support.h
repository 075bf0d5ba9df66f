// What the fuzz targets share: reading the input, giving up on a broken invariant, and a ring
// configuration decoded from a few input bytes (written as the Pulsefold.cfg the start-up reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sim/virtual_lan.h"

namespace pulsefold::fuzz {

// Integers are little-endian; a field cut short by the end of the input reads as zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  std::size_t Left() const { return size_ - pos_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t lo = Byte();
    return static_cast<std::uint16_t>(lo | Byte() << 8);
  }
  std::string Bytes(std::size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] inline void Violated(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant violated: %s %s\n", what, detail.c_str());
  std::abort();
}

// A ring's configuration: the list, the own address line and the other values.
struct RingConfig {
  std::vector<std::string> members;  // distinct addresses, in list order
  std::string list;                  // as written: may hold an empty entry or a repeat
  std::string ownIp;                 // empty: "find it"
  sim::RingSettings settings;
  std::string Text() const { return sim::MakeConfigText(list, ownIp, settings); }
};

// Small values mostly, so that short inputs reach hand-overs, bypasses and the watchdog; now and
// then an edge: 0 (never fires), a period longer than any run, the 32-bit ends.
inline std::int32_t Timing(Input& in, int small) {
  static constexpr std::int32_t kEdges[] = {
      0, 1, 2, 1000, 429496729, 429496730, std::numeric_limits<std::int32_t>::max(), -1};
  const std::uint8_t b = in.Byte();
  if (b >= 248) return kEdges[b - 248];
  return b % small;
}

inline std::int32_t Retries(Input& in) {
  static constexpr std::int32_t kEdges[] = {std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min(), 100, 50};
  const std::uint8_t b = in.Byte();
  if (b >= 252) return kEdges[b - 252];
  return static_cast<std::int32_t>(b % 7) - 2;
}

// Decodes the values after the list: 3 bytes of timings and retries, a flags byte, then the
// aliases (count, then two bytes for each).
//   flags  bit 0: Show Message "N", bits 1-2: port (ring port, 0, 65535, ring port), bits 3-4:
//          Net Name
inline void DecodeSettings(Input& in, RingConfig& c, std::int32_t ringPort, int smallInterval,
                           int smallTimeout) {
  sim::RingSettings& s = c.settings;
  s.heartbeatInterval = Timing(in, smallInterval);
  s.receiveTimeout = Timing(in, smallTimeout);
  s.retryCount = Retries(in);
  const std::uint8_t flags = in.Byte();
  s.showMessage = (flags & 1) ? "N" : "Y";
  const int portChoice = (flags >> 1) & 3;
  s.port = portChoice == 1 ? 0 : portChoice == 2 ? 65535 : ringPort;
  static const char* const kNames[] = {"Ring", "", "Net\x01Name", "Office 2"};
  s.netName = kNames[(flags >> 3) & 3];
  s.messageTime = 3000;
  // Names equal but for case, an alias that is another member's address or an empty one, an
  // alias for an address outside the ring, a key that is also an alias.
  static const char* const kAliases[] = {"Server", "SERVER", "server", "", "Printer", "a=b"};
  const int count = in.Byte() % 6;
  s.aliases.clear();
  for (int i = 0; i < count; ++i) {
    const std::uint8_t k = in.Byte(), v = in.Byte();
    const std::size_t n = c.members.size();
    std::string key = k % 8 < 6 ? c.members[k % n] : k % 8 == 6 ? "192.168.77.5" : "Server";
    std::string value = v % 8 < 6 ? kAliases[v % 8] : c.members[v % n];
    s.aliases.emplace_back(std::move(key), std::move(value));
  }
}

// The written list from the members and a shape byte: bit 0 a trailing comma, bit 1 the first
// member once more at the end, bit 2 an empty entry after the first.
inline std::string ListOf(const std::vector<std::string>& members, std::uint8_t shape) {
  std::string list;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) list += ",";
    list += members[i];
    if (i == 0 && (shape & 4) && members.size() > 1) list += ",";
  }
  if (shape & 2) list += "," + members[0];
  if (shape & 1) list += ",";
  return list;
}

}  // namespace pulsefold::fuzz
