// The datagram kinds on the ring port, byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ring/shared_text.h"

namespace pulsefold {

inline constexpr std::size_t kMaxDatagram = 8192;  // receive buffer of both endpoints

inline constexpr std::string_view kReply = "OK";
inline constexpr std::string_view kRetryNotice = "A";
inline constexpr std::string_view kBypassPrefix = "XX - ";

enum class DatagramKind {
  Empty,      // no payload: not handled at all
  Repeat,     // equal to the previous accepted payload
  Token,      // any first character but B, X, R, A
  TokenStop,  // "Z...": a token first, then a stop
  Beat,       // "B" + token
  Bypass,     // "XX - " + address
  Reset,      // "R"
  Retry,      // "A"
};

// The kind a payload's first character gives (never Repeat: that is the filter's).
DatagramKind KindOf(std::string_view payload);
// Kind of a received payload; updates the repeat filter `lastDatagram`.
DatagramKind ClassifyDatagram(const Payload& payload, SharedText& lastDatagram);
// Whether a payload has a shape that peers send, by its kind, so that it can be checked before
// the repeat filter sees it:
//   Beat: "B" + a ring list, or "B" + "Z..." (the beat of a stop);
//   Bypass: "X" + any four characters + a dotted IPv4 address (the four are not read);
//   Retry and Reset: "A" and "R" alone;
//   TokenStop: "Z..." whatever follows (a token that is not read as a list);
//   Token: a ring list.
// An empty payload is none of these (the core ignores it before any check).
bool IsRingPayload(std::string_view payload);

std::string MakeBeat(std::string_view token);
std::string MakeBypass(std::string_view address);
// Address named by a bypass notice: from the sixth character on.
std::string_view BypassAddress(std::string_view payload);

}  // namespace pulsefold
