// The challenging side of the exchange: for each sender that must prove itself live before
// what it sent counts, one probe with a state of its own (as ngtcp2 keeps one path validation
// per path), the datagrams it keeps meanwhile, and its deadlines: a lost challenge is sent
// again every kRechallengeUs, and a probe that got no answer ends after kExchangeUs with what
// it kept. Each endpoint runs its own probes: an answer comes back to the socket that asked.
//
//   (none) --a datagram kept--> Asked --answer to one of its last two challenges--> (done:
//   what the answer vouches for is handed on)
//   Asked --kRechallengeUs without an answer--> Asked, a new challenge (HeldBack while the
//   rate limits refuse it) --kExchangeUs after the first--> (ended: what it kept is dropped)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/auth_counters.h"
#include "auth/exchange/exchange.h"
#include "auth/exchange/rate_limit.h"
#include "ring/ports.h"

namespace pulsefold::auth {

// Which endpoint a datagram reached: exchanges and what they keep are the endpoint's own.
enum class Side { Server, Client };

// Fills `n` bytes with random ones (for nonces).
using Random = std::function<void(unsigned char* bytes, std::size_t n)>;
// The system's random generator (libsodium's).
void SystemRandom(unsigned char* bytes, std::size_t n);

// A datagram kept for its sender's answer.
struct Held {
  std::string datagram;
  std::size_t payloadSize;
  Arrival from;
  std::uint64_t sequence;
  Tag tag;
};

// A challenge to send now to `to`, on endpoint `side`. On the server endpoint it goes to the
// sender's ring port (where its server answers, whatever port a replayer sends from) when
// `ringPort`, and to `sourcePort` when that is not 0 (the newest datagram kept came from
// there: a hand-over's socket, which waits there for its answer while its server is paused).
struct ChallengeDue {
  Side side;
  std::uint32_t to;
  Nonce nonce;
  bool ringPort;
  std::uint16_t sourcePort;
};

class Challenger {
 public:
  static constexpr std::int64_t kExchangeUs = 3'000'000;   // an unanswered one ends
  static constexpr std::int64_t kRechallengeUs = 250'000;  // a lost challenge is sent again
  static constexpr std::size_t kMaxExchanges = 64;
  static constexpr std::size_t kHeldPerExchange = 4;
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;
  // Ports besides the ring port one probe sends its challenge to, at most.
  static constexpr int kMaxSourcePorts = 4;

  Challenger(AuthCounters& counters, Random random);

  // Keeps `held`, from `sender`, for its answer, beginning a probe when none runs and the
  // limits allow one; a challenge due now is put in `due`. True when it was kept.
  bool Keep(Held held, std::uint32_t sender, Side side, std::int64_t nowUs,
            std::optional<ChallengeDue>& due);
  // The datagrams kept for `sender`, whose answer carries `nonce`: the probe is done. None
  // when no probe of `side` has sent that nonce as one of its last two challenges.
  std::optional<std::vector<Held>> Answered(std::uint32_t sender, Side side, const Nonce& nonce);
  // When Expire is due next; none while no probe runs.
  std::optional<std::int64_t> NextExpiry() const;
  // Ends the probes that ran out, and puts the challenges due again in `due`.
  void Expire(std::int64_t nowUs, std::vector<ChallengeDue>& due);
  // Ends the probes that ran out (cheap when none did).
  void EndExpired(std::int64_t nowUs);
  // The endpoint's socket is gone: answers to its challenges can no longer come.
  void End(Side side);

  std::size_t exchanges() const { return probes_.size(); }
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  enum class State { Asked, HeldBack };
  struct Probe {
    State state = State::Asked;
    Nonce nonces[2] = {};  // the latest challenge's first
    int challenges = 0;    // sent, to tell which nonces count
    std::int64_t beganUs = 0, resendUs = 0;
    std::vector<Held> held;
    std::uint64_t newestSequence = 0;
    std::uint16_t newestPort = 0;  // where the newest kept came from
    int sourcePorts = 0;           // ports other than the ring port challenged
  };
  static std::uint64_t KeyOf(std::uint32_t sender, Side side) {
    return std::uint64_t{sender} << 1 | (side == Side::Client ? 1u : 0u);
  }
  bool MayChallenge(std::uint32_t sender, std::int64_t nowUs);
  ChallengeDue Challenge(Probe& p, std::uint64_t key, std::int64_t nowUs);
  bool Hold(Probe& p, Held& held);
  void Drop(Probe& p);

  AuthCounters& counters_;
  Random random_;
  std::unordered_map<std::uint64_t, Probe> probes_;
  std::size_t heldBytes_ = 0;
  std::int64_t nextEnd_ = 0;
  RateTable perSender_{2, 4};
  RateLimit all_{64, 64};
};

}  // namespace pulsefold::auth
