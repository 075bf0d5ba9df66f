// The receive check of a keyed node, through its endpoint wrappers: whatever arrives, the
// node's sinks see only datagrams that a holder of the key sealed, unchanged, from the address
// they were sealed for, each at most once; and a fresh one always gets through.
//
// Input: steps until it ends, each one op byte (op % 6), then its operands:
//   0 raw datagram       source, u8 length, bytes
//   1 seal and send      sender, u8 length, payload bytes: sealed and delivered at once (one
//                        from an honest sender with a number above all it issued must pass)
//   2 seal and keep      sender, u8 length, payload bytes: sealed, kept for later
//   3 deliver kept       index (bit 7: endpoint): a kept datagram, unchanged, from its sender
//   4 deliver changed    u8 index, mutation, u8 position, u8 value (see Mutate)
//   5 sender clock       sender, s8 step in milliseconds, flag bit 0: the sender restarts
// sender: % 4, where 3 is one with another key
// source: low 2 bits a sender, bit 2 set: a stranger's address;
// bit 7 set: the datagram reaches the client endpoint instead of the server endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "auth/auth_ports.h"
#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "fuzz_support.h"
#include "ring/ipv4.h"
#include "sim/recording_ports.h"

namespace {

using namespace pulsefold;
using namespace pulsefold::auth;
using fuzz::Input;

constexpr int kSenders = 3;
const char* const kSenderIps[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.9"};
const char* const kStranger = "192.168.77.5";

void Check(bool ok, const char* what) {
  if (!ok) fuzz::Violated(what);
}

// The keys hang on the whole input: a datagram sealed in one run and learnt by the fuzzer (it
// sees the bytes compared) is no longer authentic in any other run.
Key MakeKey(unsigned char seed, const std::uint8_t* data, std::size_t size) {
  unsigned char bytes[kKeyBytes];
  crypto_generichash_state st;
  crypto_generichash_init(&st, &seed, 1, sizeof bytes);
  crypto_generichash_update(&st, data, size);
  crypto_generichash_final(&st, bytes, sizeof bytes);
  return Key::FromBytes(bytes);
}

struct Sealed {
  int sender;
  std::string payload;
  std::string datagram;
  bool passed = false;
};

struct Sender {
  std::uint64_t clock = 1'000'000'000;
  std::unique_ptr<DatagramGuard> guard;
};

class Harness : ServerSink, ClientSink {
 public:
  Harness(const std::uint8_t* data, std::size_t size)
      : key_(MakeKey(1, data, size)),
        wrongKey_(MakeKey(2, data, size)),
        node_(key_, 0x0A000001),
        authServer_(server_, node_),
        authClient_(client_, node_) {
    authServer_.SetSink(this);
    authClient_.SetSink(this);
    authClient_.Open();
    authClient_.Listen(true);
    for (int i = 0; i <= kSenders; ++i) Restart(i);
  }

  void Step(Input& in) {
    const std::uint8_t op = in.Byte() % 6;
    switch (op) {
      case 0: {
        const std::uint8_t source = in.Byte();
        const std::string bytes = in.Bytes(in.Byte());
        Deliver(bytes, source, nullptr);
        break;
      }
      case 1:
      case 2: {
        const int s = in.Byte() % (kSenders + 1);
        Sealed item{s, in.Bytes(in.Byte()), {}};
        Sender& from = senders_[s];
        const std::uint64_t before = maxIssued_[s];
        Check(from.guard->Seal(item.payload, item.datagram), "a short payload is sealed");
        // Above everything this address has issued, so no window can hold it yet.
        const bool fresh = s < kSenders && lastSeq(item.datagram) > before;
        if (fresh) maxIssued_[s] = lastSeq(item.datagram);
        kept_.push_back(item);
        if (op == 1) {
          const int passedBefore = passes_;
          Deliver(kept_.back().datagram, static_cast<std::uint8_t>(s), &kept_.back());
          if (fresh) Check(passes_ == passedBefore + 1, "a fresh sealed datagram passes");
        }
        break;
      }
      case 3: {
        if (kept_.empty()) break;
        const std::uint8_t choice = in.Byte();
        Sealed& item = kept_[(choice & 0x7F) % kept_.size()];
        Deliver(item.datagram, static_cast<std::uint8_t>(item.sender | (choice & 0x80)), &item);
        break;
      }
      case 4: {
        if (kept_.empty()) {
          in.Bytes(4);
          break;
        }
        const Sealed& item = kept_[in.Byte() % kept_.size()];
        const std::uint8_t mutation = in.Byte();
        const std::uint8_t at = in.Byte();
        const std::uint8_t value = in.Byte();
        std::string d = item.datagram;
        std::uint8_t source = static_cast<std::uint8_t>(item.sender);
        switch (mutation % 5) {
          case 0:  // one bit flipped
            d[d.size() - 1 - at % d.size()] ^= static_cast<char>(1 << (value % 8));
            break;
          case 1:  // cut short
            d.resize(d.size() - 1 - at % d.size());
            break;
          case 2:  // bytes appended
            d.append(1 + value % 4, static_cast<char>(at));
            break;
          case 3:  // from another address
            source = static_cast<std::uint8_t>((item.sender + 1 + value % 3) % 4);
            break;
          case 4:  // the payload of another kept datagram with this one's trailer
            d = kept_[at % kept_.size()].payload + d.substr(item.payload.size());
            break;
        }
        Deliver(d, static_cast<std::uint8_t>(source | (mutation & 0x80)), nullptr);
        break;
      }
      case 5: {
        const int s = in.Byte() % (kSenders + 1);
        const auto step = static_cast<std::int8_t>(in.Byte());
        senders_[s].clock += static_cast<std::uint64_t>(static_cast<std::int64_t>(step) * 1000);
        if (in.Byte() & 1) Restart(s);
        break;
      }
    }
  }

 private:
  static std::uint64_t lastSeq(const std::string& d) {
    std::uint64_t v = 0;
    const std::size_t at = d.size() - kTrailerBytes + 4;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
  }

  void Restart(int s) {
    Sender& from = senders_[s];
    from.guard =
        std::make_unique<DatagramGuard>(s == kSenders ? wrongKey_ : key_, *ParseIPv4(kSenderIps[s]),
                                        SequenceSource([&from] { return from.clock; }));
  }

  // `expected`: the kept datagram being delivered unchanged from its own sender, if it is one.
  void Deliver(const std::string& d, std::uint8_t source, Sealed* expected) {
    const char* ip = source & 4 ? kStranger : kSenderIps[source & 3];
    // The sealed datagram this is, byte for byte and from its own address, if any.
    current_ = expected;
    if (!current_) {
      for (Sealed& k : kept_)
        if (k.datagram == d && kSenderIps[k.sender] == std::string(ip)) current_ = &k;
    }
    delivered_ = false;
    if (source & 0x80) {
      client_.Reply(d, ip);
    } else {
      server_.Deliver(d, ip);
    }
    current_ = nullptr;
  }

  void Passed(const std::string& payload) {
    Check(!delivered_, "one datagram reaches a sink at most once");
    delivered_ = true;
    Check(current_ != nullptr && current_->sender < kSenders,
          "only a datagram sealed with the key, unchanged, passes");
    Check(!current_->passed, "a sealed datagram passes at most once");
    Check(payload == current_->payload, "the sink gets the payload without its trailer");
    current_->passed = true;
    ++passes_;
  }

  void conServerUDPRead(const Payload& data, const Arrival&) override { Passed(*data); }
  void OnClientDatagram(const std::string& data, const std::string&) override { Passed(data); }
  void OnClientError(const std::string&) override {}

  Key key_, wrongKey_;
  DatagramGuard node_;
  sim::ScriptedServer server_;
  sim::ScriptedClient client_;
  AuthServerPort authServer_;
  AuthClientPort authClient_;
  Sender senders_[kSenders + 1];
  std::uint64_t maxIssued_[kSenders + 1] = {};
  std::vector<Sealed> kept_;
  Sealed* current_ = nullptr;
  bool delivered_ = false;
  int passes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Harness h(data, size);
  while (!in.AtEnd()) h.Step(in);
  return 0;
}
