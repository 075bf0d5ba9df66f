// Cost of the trailer on the datagrams a keyed ring sends most: the beat of a 16-member ring
// and of a list that fills the datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "auth/datagram_guard.h"
#include "auth/key.h"
#include "auth/trailer.h"
#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/ring_list.h"
#include "sim/keyed_wire.h"

namespace {

using namespace pulsefold;
using namespace pulsefold::auth;

constexpr std::uint32_t kOwn = 0x0A000001;

Key BenchKey() {
  unsigned char bytes[kKeyBytes] = {1, 2, 3};
  return Key::FromBytes(bytes);
}

// "B" and a valid list of `members` addresses, or of as many as fit in `bytes`.
std::string Beat(int members, std::size_t bytes = 0) {
  std::string list = "B10.0.0.1";
  for (int i = 2; bytes ? list.size() + 16 <= bytes : i <= members; ++i)
    list.append(",").append(FormatIPv4(0x0A000000u + static_cast<std::uint32_t>(i)));
  return list;
}

const std::string& Payload(int which) {
  static const std::string small = Beat(16);
  static const std::string large = Beat(0, kMaxKeyedPayload);
  return which == 16 ? small : large;
}

void Seal(benchmark::State& st) {
  const Key key = BenchKey();
  const Sealer sealer(key);
  const std::string& payload = Payload(static_cast<int>(st.range(0)));
  std::string out;
  std::uint64_t seq = 1;
  for (auto _ : st) {
    sealer.Seal(payload, kOwn, ++seq, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes"] = static_cast<double>(out.size());
}

void Open(benchmark::State& st) {
  const Key key = BenchKey();
  const Sealer sealer(key);
  std::string datagram;
  sealer.Seal(Payload(static_cast<int>(st.range(0))), kOwn, 1, datagram);
  for (auto _ : st) {
    const Opened o = sealer.Open(datagram, kOwn);
    benchmark::DoNotOptimize(o.payload.data());
    if (o.status != OpenStatus::Authentic) st.SkipWithError("not authentic");
  }
  st.counters["bytes"] = static_cast<double>(datagram.size());
}

// The receiver takes the sender's datagrams once an exchange has shown the sender live.
// The loop's clock, as a driver would hand it in.
std::int64_t Now() {
  static std::int64_t now = 1'000'000;
  return now += 10;
}

bool Introduce(DatagramGuard& sender, DatagramGuard& receiver) {
  return sim::KeyedWire::Introduce(sender, "10.0.0.1", receiver, "10.0.0.2", Now());
}

// What a keyed hop adds per datagram: the sender's seal with a new sequence number, the
// receiver's full check with its replay window.
void SealAndCheck(benchmark::State& st) {
  const Key key = BenchKey();
  DatagramGuard sender(key, kOwn);
  DatagramGuard receiver(key, 0x0A000002);
  if (!Introduce(sender, receiver)) st.SkipWithError("no exchange");
  const std::string& payload = Payload(static_cast<int>(st.range(0)));
  std::string out;
  for (auto _ : st) {
    sender.Seal(payload, out, kToAll, Now());
    const Checked c = receiver.Check(out, "10.0.0.1", Now());
    benchmark::DoNotOptimize(c.payload.data());
    if (c.status != CheckStatus::Authentic) st.SkipWithError("not authentic");
  }
}

// A first contact, on both sides: the receiver keeps the datagram and seals a challenge, the
// sender checks it and seals its answer, the receiver checks that and hands the datagram on.
void FirstContact(benchmark::State& st) {
  const Key key = BenchKey();
  const std::string& payload = Payload(static_cast<int>(st.range(0)));
  std::string out;
  for (auto _ : st) {
    st.PauseTiming();
    DatagramGuard sender(key, kOwn);  // a new pair each time: answers are rate-limited
    DatagramGuard receiver(key, 0x0A000002);
    sender.Seal(payload, out, kToAll, Now());
    st.ResumeTiming();
    const Checked kept = receiver.Check(out, "10.0.0.1", Now());
    const Checked answer = sender.Check(kept.reply, "10.0.0.2", Now());
    const Checked taken = receiver.Check(answer.reply, "10.0.0.1", Now());
    benchmark::DoNotOptimize(taken.released.data());
    if (taken.released.size() != 1) {
      st.SkipWithError("not released");
      break;
    }
  }
}

// The shape check that every ring runs before the trailer or without one.
void ShapeCheck(benchmark::State& st) {
  const std::string& payload = Payload(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(IsRingPayload(payload));
}

BENCHMARK(Seal)->Arg(16)->Arg(8164);
BENCHMARK(Open)->Arg(16)->Arg(8164);
BENCHMARK(SealAndCheck)->Arg(16)->Arg(8164);
BENCHMARK(FirstContact)->Arg(16)->Arg(8164);
BENCHMARK(ShapeCheck)->Arg(16)->Arg(8164);

}  // namespace
