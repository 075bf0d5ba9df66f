/*
 * Default fan-out built on the virtual SendTo, one call per address in list order.
 */
#include "ring/ports.h"

#include "ring/ipv4.h"

namespace pulsefold {

std::size_t ServerPort::SendToEach(const std::vector<std::uint32_t>& to, std::uint16_t port,
                                   const std::string& data) {
  std::size_t failed = 0;
  for (const std::uint32_t address : to) {
    try {
      SendTo(FormatIPv4(address), port, data);
    } catch (const std::exception&) {
      // An address listed twice can count twice here.
      ++failed;
    }
  }
  return failed;
}

}  // namespace pulsefold
