#include "auth/trailer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "auth/replay_window.h"
#include "auth/sequence.h"
#include "auth_fixture.h"

namespace pulsefold::auth {
namespace {

using testing::kNodeA;
using testing::kNodeB;
using testing::MakeKey;

const std::string kList = "10.0.0.2,10.0.0.3,10.0.0.1";
// Eight different bytes, so that a wrong byte order or a misplaced field shows in the layout test.
constexpr std::uint64_t kSeq = 0x0102030405060708;

// The sequence number is fixed by default, so sealing the same payload twice with one key gives
// equal bytes, which the in-place checks rely on. A failed Seal is recorded but does not stop the
// calling test.
std::string Sealed(const Sealer& s, std::string_view payload, std::uint32_t ip = kNodeA,
                   std::uint64_t seq = kSeq) {
  std::string out;
  EXPECT_TRUE(s.Seal(payload, ip, seq, out));
  return out;
}

TEST(Trailer, LayoutIsMarkerVersionSequenceAndTagOverThemTheAddressAndThePayload) {
  const Key key = MakeKey(1);
  const Sealer sealer(key);
  const std::string d = Sealed(sealer, kList);
  ASSERT_EQ(d.size(), kList.size() + 28);
  EXPECT_EQ(d.substr(0, kList.size()), kList);
  const std::string trailer = d.substr(kList.size());
  EXPECT_EQ(trailer.substr(0, 12), std::string("\xA5PF\x01\x01\x02\x03\x04\x05\x06\x07\x08", 12));

  // The tag, made independently with libsodium's one-shot crypto_auth.
  const std::string message = trailer.substr(0, 12) + std::string("\x0A\x00\x00\x01", 4) + kList;
  unsigned char full[crypto_auth_BYTES];
  crypto_auth(full, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key.data());
  EXPECT_EQ(trailer.substr(12), std::string(reinterpret_cast<char*>(full), 16));

  const Opened o = sealer.Open(d, kNodeA);
  ASSERT_EQ(o.status, OpenStatus::Authentic);
  EXPECT_EQ(o.payload, kList);
  EXPECT_EQ(o.sequence, kSeq);
  EXPECT_EQ(o.version, kTrailerVersion);
  EXPECT_EQ(o.tag, trailer.substr(12));

  // The exchange's datagrams differ in the version byte, which the tag covers.
  std::string exchange;
  ASSERT_TRUE(sealer.Seal(kList, kNodeA, kSeq, exchange, kExchangeVersion));
  EXPECT_EQ(exchange[kList.size() + 3], 2);
  EXPECT_NE(exchange.substr(kList.size() + 12), trailer.substr(12));
  EXPECT_EQ(sealer.Open(exchange, kNodeA).version, kExchangeVersion);
}

TEST(Trailer, OpenTellsWhyADatagramIsNotAuthentic) {
  const Key key = MakeKey(1);
  const Key other = MakeKey(2);
  const Sealer sealer(key);
  const Sealer stranger(other);
  const std::string good = Sealed(sealer, kList);
  const std::size_t t = kList.size();  // where the trailer begins
  auto with = [&](std::size_t at, char c) {
    std::string d = good;
    d[at] = c;
    return d;
  };
  struct Case {
    const char* name;
    std::string datagram;
    std::uint32_t from;
    OpenStatus status;
  };
  const Case cases[] = {
      {"valid", good, kNodeA, OpenStatus::Authentic},
      {"empty payload", Sealed(sealer, ""), kNodeA, OpenStatus::Authentic},
      {"unkeyed", kList, kNodeA, OpenStatus::NoTrailer},
      {"empty", "", kNodeA, OpenStatus::NoTrailer},
      {"cut short by one byte", good.substr(0, good.size() - 1), kNodeA, OpenStatus::NoTrailer},
      {"only the trailer's last 27 bytes", good.substr(good.size() - 27), kNodeA,
       OpenStatus::NoTrailer},
      {"one byte appended", good + "x", kNodeA, OpenStatus::NoTrailer},
      {"wrong marker", with(t, 'P'), kNodeA, OpenStatus::NoTrailer},
      {"wrong marker end", with(t + 2, 'G'), kNodeA, OpenStatus::NoTrailer},
      {"unknown version", with(t + 3, 3), kNodeA, OpenStatus::Malformed},
      {"version 0", with(t + 3, 0), kNodeA, OpenStatus::Malformed},
      // The tag covers the version: a ring datagram cannot pass for an exchange one.
      {"made an exchange datagram", with(t + 3, kExchangeVersion), kNodeA, OpenStatus::BadTag},
      {"longer than a datagram", Sealed(sealer, std::string(kMaxKeyedPayload, '1')).insert(0, "9"),
       kNodeA, OpenStatus::Malformed},
      {"other sender address", good, kNodeB, OpenStatus::BadTag},
      {"other key", Sealed(stranger, kList), kNodeA, OpenStatus::BadTag},
      {"payload changed", with(0, '2'), kNodeA, OpenStatus::BadTag},
      {"sequence changed", with(t + 11, 9), kNodeA, OpenStatus::BadTag},
      {"tag changed", with(good.size() - 1, static_cast<char>(good.back() ^ 1)), kNodeA,
       OpenStatus::BadTag},
      {"payload moved into the trailer's place", "1" + good.substr(0, t - 1) + good.substr(t),
       kNodeA, OpenStatus::BadTag},
  };
  for (const Case& c : cases) {
    const Opened o = sealer.Open(c.datagram, c.from);
    EXPECT_EQ(o.status, c.status) << c.name;
    if (c.status != OpenStatus::Authentic) {
      EXPECT_TRUE(o.payload.empty()) << c.name;
    }
  }
}

TEST(Trailer, EveryFlippedBitIsCaughtByThePartItFalls) {
  const Key key = MakeKey(7);
  const Sealer sealer(key);
  const std::string good = Sealed(sealer, "B" + kList);
  const std::size_t t = good.size() - kTrailerBytes;
  for (std::size_t at = 0; at < good.size(); ++at) {
    // The first three trailer bytes are the marker and the fourth is the version; a flip in the
    // payload, the sequence number or the tag is left for the tag check. With 27 payload bytes and
    // 28 of trailer this opens 55 * 8 = 440 damaged datagrams.
    const OpenStatus expected = at >= t && at < t + 3 ? OpenStatus::NoTrailer
                                : at == t + 3         ? OpenStatus::Malformed
                                                      : OpenStatus::BadTag;
    for (int bit = 0; bit < 8; ++bit) {
      std::string d = good;
      d[at] = static_cast<char>(d[at] ^ (1 << bit));
      EXPECT_EQ(sealer.Open(d, kNodeA).status, expected) << "byte " << at << " bit " << bit;
    }
  }
}

TEST(Trailer, KeyedPayloadLeavesRoomForTheTrailer) {
  const Key key = MakeKey(1);
  const Sealer sealer(key);
  std::string out = "unchanged";
  // One byte over the limit is refused before the output is touched, so a caller's buffer keeps
  // its old content.
  EXPECT_FALSE(sealer.Seal(std::string(kMaxKeyedPayload + 1, '1'), kNodeA, 1, out));
  EXPECT_EQ(out, "unchanged");
  const std::string longest = Sealed(sealer, std::string(kMaxKeyedPayload, '1'));
  EXPECT_EQ(longest.size(), kMaxDatagram);
  EXPECT_EQ(sealer.Open(longest, kNodeA).status, OpenStatus::Authentic);

  // Sealing a buffer into itself, as a sender that reuses its storage does.
  std::string inPlace = kList;
  // The payload here is a view of the output string itself. Clearing or reallocating the output
  // before the payload has been read would destroy the input.
  ASSERT_TRUE(sealer.Seal(inPlace, kNodeA, kSeq, inPlace));
  EXPECT_EQ(inPlace, Sealed(sealer, kList));
  std::string part = "xx" + kList;
  // Here the view starts two bytes into the output, so the payload must also move to the front and
  // the leading "xx" must vanish.
  ASSERT_TRUE(sealer.Seal(std::string_view(part).substr(2), kNodeA, kSeq, part));
  EXPECT_EQ(part, Sealed(sealer, kList));
}

TEST(ReplayWindow, AcceptsEachNumberOnceAndOvertakingWithinTheWindow) {
  struct Step {
    std::uint64_t seq;
    bool accepted;
  };
  const Step steps[] = {
      {1000, true},   // first from this sender
      {1000, false},  // replayed
      {999, true},    // overtaken by 1000, within the window
      {999, false},   // and now seen
      {1003, true},   // a gap: 1001 and 1002 may still come
      {1001, true},        {1002, true},           {1001, false},
      {1003 - 63, true},   // the oldest the window still holds
      {1003 - 64, false},  // below the window: taken for a replay
      {1100, true},        // a jump past the whole window
      {1003, false},       // now below it
      {1100 - 63, true},   // never seen and still inside
      {1099, true},        {1100, false},          {UINT64_MAX, true},
      {UINT64_MAX, false}, {UINT64_MAX - 1, true},
  };
  ReplayWindow w;
  for (const Step& s : steps) EXPECT_EQ(w.Accept(s.seq), s.accepted) << s.seq;

  // Started anew at a number: nothing up to it is new, not even what the window never saw.
  ReplayWindow fresh;
  EXPECT_TRUE(fresh.Accept(5000));
  EXPECT_TRUE(fresh.Accept(4990));  // a first number leaves room for those it overtook
  ReplayWindow reset;
  reset.Reset(5000);
  EXPECT_FALSE(reset.Accept(5000));
  EXPECT_FALSE(reset.Accept(4990));
  EXPECT_TRUE(reset.Accept(5001));
  EXPECT_EQ(reset.highest(), 5001u);
}

TEST(ReplayWindow, TableKeepsOneWindowPerSenderAndForgetsTheLongestSilent) {
  ReplayTable table(2);
  EXPECT_TRUE(table.Accept(kNodeA, 10));
  EXPECT_TRUE(table.Accept(kNodeB, 10));  // same number, other sender
  EXPECT_FALSE(table.Accept(kNodeA, 10));
  EXPECT_TRUE(table.Accept(kNodeA, 11));
  EXPECT_TRUE(table.Accept(3, 10));  // full: B, silent longest, is forgotten
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.Accept(kNodeA, 11));
  EXPECT_FALSE(table.Accept(3, 10));
  EXPECT_TRUE(table.Accept(kNodeB, 10));
  EXPECT_EQ(table.Highest(kNodeB), 10u);
  EXPECT_EQ(table.Highest(kNodeA), std::nullopt);  // forgotten
  table.Reset(kNodeA, 20);
  EXPECT_TRUE(table.Knows(kNodeA));
  EXPECT_FALSE(table.Accept(kNodeA, 19));
  EXPECT_TRUE(table.Accept(kNodeA, 21));
}

TEST(Sequence, NeverGoesBackWithinARunNorAcrossARestart) {
  std::uint64_t clock = 5'000'000;
  SequenceSource s([&] { return clock; });
  EXPECT_EQ(s.Next(), 5'000'000u);
  EXPECT_EQ(s.Next(), 5'000'001u);  // the clock stands still
  clock = 4'000'000;                // and steps back
  EXPECT_EQ(s.Next(), 5'000'002u);
  clock = 6'000'000;
  EXPECT_EQ(s.Next(), 6'000'000u);
  for (int i = 0; i < 1000; ++i) s.Next();  // a burst within one microsecond
  const std::uint64_t last = s.last();
  EXPECT_EQ(last, 6'001'000u);

  // A restart a few milliseconds later starts above everything issued before it, so that the
  // receivers' windows take it.
  clock += 5'000;
  SequenceSource restarted([&] { return clock; });
  EXPECT_GT(restarted.Next(), last);

  // A peer's mark: the numbers go on above it, whatever the clock says.
  restarted.Raise(9'000'000);
  EXPECT_EQ(restarted.Upcoming(), 9'000'001u);
  EXPECT_EQ(restarted.Next(), 9'000'001u);
  restarted.Raise(100);  // never back
  EXPECT_EQ(restarted.Next(), 9'000'002u);

  const std::uint64_t now = WallClockMicros();
  EXPECT_GT(now, 1'600'000'000'000'000u);  // after 2020: really microseconds since 1970
  SequenceSource wall;
  const std::uint64_t first = wall.Next();
  EXPECT_GE(first, now);
  EXPECT_GT(wall.Next(), first);
}

}  // namespace
}  // namespace pulsefold::auth
