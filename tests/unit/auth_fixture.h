// Keys and addresses shared by the tests of the ring key.
#pragma once

#include <array>
#include <cstdint>

#include "auth/key.h"

namespace pulsefold::auth::testing {

inline Key MakeKey(unsigned char seed) {
  std::array<unsigned char, kKeyBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  return Key::FromBytes(bytes.data());
}

inline constexpr std::uint32_t kNodeA = 0x0A000001;  // 10.0.0.1
inline constexpr std::uint32_t kNodeB = 0x0A000002;  // 10.0.0.2

}  // namespace pulsefold::auth::testing
