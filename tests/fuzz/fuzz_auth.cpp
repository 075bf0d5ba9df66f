// The receive check of a keyed node, through its endpoint wrappers, with the exchange that
// proves a sender live: whatever arrives (forgeries, replays, mutations, challenges and
// answers replayed or out of turn), the node's sinks see only datagrams that a holder of the
// key sealed, unchanged, from the address they were sealed for, each at most once; and a
// fresh one always gets through, at once or once its sender has answered.
//
// Input: steps until it ends, each one op byte (op % 8), then its operands:
//   0 raw datagram       source, u8 length, bytes
//   1 seal and send      sender, u8 length, payload bytes: sealed, delivered, and the exchange
//                        it starts run to its end (a fresh one from an honest sender passes)
//   2 seal and keep      sender, u8 length, payload bytes: sealed, kept for later
//   3 deliver kept       index (bit 7: endpoint): a kept datagram, unchanged, from its sender
//   4 deliver changed    u8 index, mutation, u8 position, u8 value (see Mutate)
//   5 sender clock       sender, s8 step in milliseconds, flag bit 0: the sender restarts,
//                        bit 1: the monotonic clock moves on by |step| ms
//   6 run the exchanges  what the node sent its senders reaches them, and their answers the node
//   7 replay exchange    u8 index, u8 target: one of the challenges and answers seen on the wire
//                        (bit 7 of target: the client endpoint), from its sealer's address
// sender: % 4, where 3 is one with another key
// source: low 2 bits a sender, bit 2 set: a stranger's address;
// bit 7 set: the datagram reaches the client endpoint instead of the server endpoint.
// Every payload sealed here ends in a number of its own, so that each names one datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "auth/auth_ports.h"
#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "fuzz_support.h"
#include "ring/ipv4.h"
#include "sim/keyed_wire.h"
#include "sim/recording_ports.h"

namespace {

using namespace pulsefold;
using namespace pulsefold::auth;
using fuzz::Input;

constexpr int kSenders = 3;
const char* const kSenderIps[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.9"};
const char* const kStranger = "192.168.77.5";
const char* const kNodeIp = "10.0.0.1";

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
  bool delivered = false;  // reached the node unchanged from its own address
  bool passed = false;
};

struct WireDatagram {
  std::string from;
  std::string data;
};

class Harness : ServerSink, ClientSink {
 public:
  Harness(const std::uint8_t* data, std::size_t size)
      : key_(MakeKey(1, data, size)),
        wrongKey_(MakeKey(2, data, size)),
        node_(key_, *ParseIPv4(kNodeIp), SequenceSource()),
        keyed_(server_, client_, node_, [this] { return monotonic_; }),
        senders_(Key::FromBytes(key_.data())),
        wrongSender_(Key::FromBytes(wrongKey_.data())) {
    keyed_.server().SetSink(this);
    keyed_.client().SetSink(this);
    keyed_.client().Open();
    keyed_.client().Listen(true);
    for (int i = 0; i <= kSenders; ++i) WireOf(i).Add(kSenderIps[i], 1'000'000'000);
  }

  void Step(Input& in) {
    const std::uint8_t op = in.Byte() % 8;
    switch (op) {
      case 0: {
        const std::uint8_t source = in.Byte();
        const std::string bytes = in.Bytes(in.Byte());
        Deliver(bytes, source);
        break;
      }
      case 1:
      case 2: {
        const int s = in.Byte() % (kSenders + 1);
        Sealed item{s, in.Bytes(in.Byte()) + "#" + std::to_string(kept_.size()), {}};
        sim::KeyedWire::Node& from = SenderOf(s);
        const std::uint64_t before = maxIssued_[s];
        Check(from.guard->Seal(item.payload, item.datagram, kToAll, monotonic_),
              "a short payload is sealed");
        // Above everything this address has issued, so no window can hold it yet.
        const bool fresh = s < kSenders && LastSeq(item.datagram) > before;
        if (fresh) maxIssued_[s] = LastSeq(item.datagram);
        kept_.push_back(item);
        if (op == 2) break;
        const std::size_t at = kept_.size() - 1;
        const AuthCounters c = node_.counters();
        const std::uint64_t answers = from.guard->counters().answers;
        Deliver(kept_[at].datagram, static_cast<std::uint8_t>(s));
        RunExchanges();
        // Passed at once by the window, or kept, the sender challenged and its answer taken;
        // short of that, the node let it go for want of room or was asked too often.
        const AuthCounters& now = node_.counters();
        const bool kept = now.held > c.held;
        const bool byWindow = !kept && now.droppedReplay == c.droppedReplay;
        const bool proven =
            kept && now.challenges > c.challenges && from.guard->counters().answers > answers;
        if (fresh && (byWindow || proven))
          Check(kept_[at].passed, "a fresh sealed datagram passes");
        break;
      }
      case 3: {
        if (kept_.empty()) break;
        const std::uint8_t choice = in.Byte();
        const Sealed& item = kept_[(choice & 0x7F) % kept_.size()];
        Deliver(item.datagram, static_cast<std::uint8_t>(item.sender | (choice & 0x80)));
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
        Deliver(d, static_cast<std::uint8_t>(source | (mutation & 0x80)));
        break;
      }
      case 5: {
        const int s = in.Byte() % (kSenders + 1);
        const auto step = static_cast<std::int8_t>(in.Byte());
        const std::uint8_t flags = in.Byte();
        SenderOf(s).wall += static_cast<std::uint64_t>(static_cast<std::int64_t>(step) * 1000);
        if (flags & 1) Restart(s);
        if (flags & 2) monotonic_ += std::abs(static_cast<int>(step)) * 1000;
        break;
      }
      case 6:
        // The node's alarm: the challenges due again, the exchanges that ran out.
        if (const auto due = node_.NextExpiry(); due && *due <= monotonic_) {
          keyed_.OnExpiry(monotonic_);
          Collect();
        }
        RunExchanges();
        break;
      case 7: {
        const std::uint8_t index = in.Byte();
        const std::uint8_t target = in.Byte();
        if (wire_.empty()) break;
        const WireDatagram w = wire_[index % wire_.size()];
        if (target & 0x80) {
          client_.Reply(w.data, w.from);
        } else {
          server_.Deliver(w.data, w.from);
        }
        Collect();
        break;
      }
    }
  }

 private:
  static std::uint64_t LastSeq(const std::string& d) {
    std::uint64_t v = 0;
    const std::size_t at = d.size() - kTrailerBytes + 4;
    for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
  }

  // The honest senders share the node's key on one wire; the last one holds another.
  sim::KeyedWire& WireOf(int s) { return s == kSenders ? wrongSender_ : senders_; }
  sim::KeyedWire::Node& SenderOf(int s) { return WireOf(s).nodes[kSenderIps[s]]; }
  void Restart(int s) { WireOf(s).Restart(kSenderIps[s]); }

  void Deliver(const std::string& d, std::uint8_t source) {
    const char* ip = source & 4 ? kStranger : kSenderIps[source & 3];
    for (Sealed& k : kept_)
      if (k.datagram == d && kSenderIps[k.sender] == std::string(ip)) k.delivered = true;
    if (source & 0x80) {
      client_.Reply(d, ip);
    } else {
      server_.Deliver(d, ip);
    }
    Collect();
  }

  // What the node sent (its challenges, its answers) goes on the wire, for replays.
  void Collect() {
    for (const sim::Sent& s : server_.sent) {
      wire_.push_back({kNodeIp, s.data});
      outbox_.push_back(s);
    }
    server_.sent.clear();
    client_.sent.clear();  // the client sends only to its destination, which is none here
  }

  // The node's challenges reach the senders, their answers the node, until nothing is left.
  void RunExchanges() {
    for (int rounds = 0; rounds < 8 && !outbox_.empty(); ++rounds) {
      std::vector<sim::Sent> out;
      out.swap(outbox_);
      for (const sim::Sent& s : out) {
        for (int i = 0; i <= kSenders; ++i) {
          if (s.ip != kSenderIps[i]) continue;
          const Checked answer = SenderOf(i).guard->Check(s.data, kNodeIp, monotonic_);
          if (answer.reply.empty()) continue;
          maxIssued_[i] = std::max(maxIssued_[i], LastSeq(answer.reply));
          wire_.push_back({kSenderIps[i], answer.reply});
          server_.Deliver(answer.reply, kSenderIps[i]);
          Collect();
        }
      }
    }
    outbox_.clear();
  }

  void Passed(const std::string& payload, const std::string& fromIp) {
    Sealed* item = nullptr;
    for (Sealed& k : kept_)
      if (k.payload == payload) item = &k;
    Check(item != nullptr && item->sender < kSenders,
          "only a datagram sealed with the key, unchanged, passes");
    Check(fromIp == kSenderIps[item->sender], "it passes from the address it was sealed for");
    Check(item->delivered, "it passes only once it has come unchanged from its own address");
    Check(!item->passed, "a sealed datagram passes at most once");
    item->passed = true;
  }

  void conServerUDPRead(const Payload& data, const Arrival& from) override {
    Passed(*data, from.peerIp);
  }
  void OnClientDatagram(const std::string& data, const std::string& fromIp) override {
    Passed(data, fromIp);
  }
  void OnClientError(const std::string&) override {}

  std::int64_t monotonic_ = 1'000'000'000;
  Key key_, wrongKey_;
  DatagramGuard node_;
  sim::ScriptedServer server_;
  sim::ScriptedClient client_;
  KeyedPorts keyed_;
  sim::KeyedWire senders_, wrongSender_;
  std::uint64_t maxIssued_[kSenders + 1] = {};
  std::vector<Sealed> kept_;
  std::vector<WireDatagram> wire_;
  std::vector<sim::Sent> outbox_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Harness h(data, size);
  while (!in.AtEnd()) h.Step(in);
  return 0;
}
