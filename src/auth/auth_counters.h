// What a keyed node's checks passed and dropped, and the exchanges it ran.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pulsefold::auth {

struct AuthCounters {
  std::uint64_t authentic = 0;  // handed on, released ones included
  std::uint64_t droppedNoTrailer = 0;
  std::uint64_t droppedBadTag = 0;
  std::uint64_t droppedReplay = 0;  // kept ones their sender did not vouch for included
  std::uint64_t droppedMalformed = 0;
  std::uint64_t held = 0;             // kept for an answer
  std::uint64_t released = 0;         // handed on after their sender's answer
  std::uint64_t challenges = 0;       // sent
  std::uint64_t answers = 0;          // sent
  std::uint64_t droppedExchange = 0;  // challenges and answers not for this node, or too many
  std::uint64_t sealed = 0;           // datagrams given a trailer, the exchange's included
  std::uint64_t exchangeBytes = 0;    // payload bytes of the challenges and answers sealed

  // Sums, for the totals of several guards.
  AuthCounters& operator+=(const AuthCounters& c) {
    std::uint64_t* const mine[] = {&authentic,       &droppedNoTrailer, &droppedBadTag,
                                   &droppedReplay,   &droppedMalformed, &held,
                                   &released,        &challenges,       &answers,
                                   &droppedExchange, &sealed,           &exchangeBytes};
    const std::uint64_t theirs[] = {c.authentic,       c.droppedNoTrailer, c.droppedBadTag,
                                    c.droppedReplay,   c.droppedMalformed, c.held,
                                    c.released,        c.challenges,       c.answers,
                                    c.droppedExchange, c.sealed,           c.exchangeBytes};
    for (std::size_t i = 0; i < sizeof theirs / sizeof theirs[0]; ++i) *mine[i] += theirs[i];
    return *this;
  }
};

}  // namespace pulsefold::auth
