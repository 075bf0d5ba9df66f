/*
 * Sorts payloads by their first byte and builds beat and bypass texts. KindOf looks at that byte
 * alone, so its answer says nothing about the rest; IsRingPayload checks the rest by kind and
 * changes no state. ClassifyDatagram adds the caller's repeat filter, which it overwrites with
 * each new payload.
 */
#include "ring/datagram.h"

#include "ring/ring_list.h"

namespace pulsefold {

DatagramKind KindOf(std::string_view payload) {
  if (payload.empty()) return DatagramKind::Empty;
  switch (payload.front()) {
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

DatagramKind ClassifyDatagram(const Payload& payload, SharedText& lastDatagram) {
  if (!payload || payload->empty()) return DatagramKind::Empty;
  // Only the payload accepted last counts: T1, T2, T1 gives no Repeat, but T1, empty, T1 does, as
  // an empty one returns before touching the filter.
  if (lastDatagram == *payload) return DatagramKind::Repeat;
  lastDatagram = SharedText(payload, 0);
  return KindOf(*payload);
}

bool IsRingPayload(std::string_view payload) {
  switch (KindOf(payload)) {
    case DatagramKind::Beat: {
      const std::string_view list = payload.substr(1);
      return (!list.empty() && list.front() == 'Z') || IsRingList(list);
    }
    case DatagramKind::Bypass:
      return payload.size() > 5 && IsBypassAddress(BypassAddress(payload));
    case DatagramKind::Retry:
    case DatagramKind::Reset:
      return payload.size() == 1;
    case DatagramKind::TokenStop:
      return true;
    case DatagramKind::Token:
      return IsRingList(payload);
    case DatagramKind::Empty:
    case DatagramKind::Repeat:
      break;
  }
  return false;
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
  // The result points into the payload's bytes and must not outlive them.
  return payload.size() < 6 ? std::string_view{} : payload.substr(5);
}
}  // namespace pulsefold
