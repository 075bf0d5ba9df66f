/*
 * Sorts received payloads by their first byte, behind a filter for immediate repeats, and builds
 * and reads the beat and bypass texts.
 */
#include "ring/datagram.h"

namespace pulsefold {

DatagramKind ClassifyDatagram(const Payload& payload, SharedText& lastDatagram) {
  if (!payload || payload->empty()) return DatagramKind::Empty;
  // Only the directly preceding payload counts: "A", "A" gives Retry, Repeat, but "A", "R", "A"
  // gives Retry, Reset, Retry.
  if (lastDatagram == *payload) return DatagramKind::Repeat;
  lastDatagram = SharedText(payload, 0);
  switch (payload->front()) {
    case 'B':
      return DatagramKind::Beat;
    case 'X':
      return DatagramKind::Bypass;
    case 'R':
      return DatagramKind::Reset;
    case 'A':
      return DatagramKind::Retry;
    case 'Z':
      return DatagramKind::TokenStop;
    default:
      return DatagramKind::Token;
  }
}

std::string MakeBeat(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 1);
  out.push_back('B');
  out.append(token);
  return out;
}

std::string MakeBypass(std::string_view address) {
  std::string out(kBypassPrefix);
  out.append(address);
  return out;
}

std::string_view BypassAddress(std::string_view payload) {
  // The size check keeps substr from throwing on payloads under five bytes.
  return payload.size() < 6 ? std::string_view{} : payload.substr(5);
}
}  // namespace pulsefold
