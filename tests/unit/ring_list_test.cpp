/*
 * Checks the text helpers a ring node is built on, without a node: turning a comma-separated
 * member list, looking up aliases, telling datagrams apart, and reading addresses. RotateList and
 * FirstEntry are first pinned down by tables and then serve as the reference for SharedText, which
 * must read the same at every turn. The odd lists matter as much as the proper ones, since empty
 * entries, a lone member and a trailing comma each have a defined result.
 */
#include "ring/ring_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ring/datagram.h"
#include "ring/ipv4.h"
#include "ring/shared_text.h"

namespace pulsefold {
namespace {

// A turn puts what follows the first comma in front, then a comma, then the first entry: "a,,b"
// gives ",b" + "," + "a". A list without a comma only gains one at its end, and its first entry
// reads as empty.
TEST(RingList, RotateAndFirstEntryFollowTheWorkedTable) {
  struct Case {
    const char* list;
    const char* rotated;
    const char* first;
  };
  const Case cases[] = {
      {"a,b,c", "b,c,a", "a"}, {"a,b", "b,a", "a"},   {"a", "a,", ""}, {"a,", ",a", "a"},
      {",a", "a,", ""},        {"a,,b", ",b,a", "a"}, {"", ",", ""},   {",", ",", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RotateList(c.list), c.rotated) << c.list;
    EXPECT_EQ(FirstEntry(c.list), c.first) << c.list;
  }
}

// The list has four entries, counting the empty one and the repeated address, so four turns bring
// it round.
TEST(RingList, ListWithCommaReturnsAfterOneTurnAndOneMemberListAlternates) {
  std::string list = "10.0.0.1,,10.0.0.3,10.0.0.1";
  std::string turned = list;
  for (std::size_t i = 0; i < EntryCount(list); ++i) turned = RotateList(turned);
  EXPECT_EQ(turned, list);

  // The comma gained in the first turn stays, so from then on the member comes first only every
  // other turn.
  std::string one = "a";
  one = RotateList(one);
  EXPECT_EQ(one, "a,");
  EXPECT_EQ(FirstEntry(one), "a");
  one = RotateList(one);
  EXPECT_EQ(one, ",a");
  EXPECT_EQ(FirstEntry(one), "");
  EXPECT_EQ(RotateList(one), "a,");
}

// The turns are "a,b,", "b,,a", ",a,b" and "a,b," again: three entries, so six turns go round
// twice.
TEST(RingList, TrailingCommaGivesAnEmptyEntryThatComesFirstOncePerTurn) {
  std::string list = "a,b,";
  std::vector<std::string> firsts;
  for (int i = 0; i < 6; ++i) {
    firsts.push_back(FirstEntry(list));
    list = RotateList(list);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"a", "b", "", "a", "b", ""}));
  EXPECT_EQ(list, "a,b,");
}

// The held list turns by an offset over the datagram's bytes; every turn must read as the
// text that RotateList would have built, whatever the list looks like.
TEST(SharedText, EveryTurnReadsAsTheRotatedTextAndComparesAsIt) {
  for (const std::string list : {"10.0.0.1,10.0.0.2,10.0.0.3", "a,b", "a", "a,", ",a", "a,,b", "",
                                 ",", "a,b,", "10.0.0.1,,10.0.0.3,10.0.0.1"}) {
    // The list from the second byte of a beat, as a node takes it.
    SharedText held(MakePayload("B" + list), 1);
    std::string want = list;
    // The longest list has four entries, so seven turns carry each one past its starting point.
    for (int turn = 0; turn < 7; ++turn) {
      const std::string at = list + " turn " + std::to_string(turn);
      ASSERT_EQ(held.str(), want) << at;
      EXPECT_EQ(held.size(), want.size()) << at;
      EXPECT_TRUE(held == want) << at;
      EXPECT_FALSE(held == want + ",") << at;
      // Same length but a wrong first byte, unlike the check above, which differs in length. The
      // min keeps substr from throwing on the empty list, where position 1 is out of range.
      EXPECT_FALSE(held == "x" + want.substr(std::min<std::size_t>(1, want.size()))) << at;
      EXPECT_TRUE(held == SharedText(want)) << at;
      EXPECT_EQ(held.FirstEntry(), FirstEntry(want)) << at;
      std::vector<std::string> entries, wantEntries;
      held.ForEachEntry([&](std::string_view e) { entries.emplace_back(e); });
      ForEachEntry(want, [&](std::string_view e) { wantEntries.emplace_back(e); });
      EXPECT_EQ(entries, wantEntries) << at;
      // Whether the held list is the rotation of another: of the text one turn back only.
      SharedText next = held;
      // Turns a copy, so that the held text stays at this turn until both it and the reference
      // move on together below.
      next.Rotate();
      EXPECT_TRUE(next.EqualsRotated(want)) << at;
      if (RotateList(RotateList(want)) != RotateList(want)) {  // "" and "," turn into ","
        EXPECT_FALSE(next.EqualsRotated(RotateList(want))) << at;
      }
      held = next;
      want = RotateList(want);
    }
  }
}

// The table is flat, address then alias, and a lookup does not keep to pairs: AliasOf returns the
// element after the first match and AddressOf the one before. So AliasOf("N1") gives "P2", and a
// match with no neighbour on that side gives the argument back.
TEST(AliasTable, LookupsFollowTheWorkedTable) {
  const AliasTable t = {"P1", "N1", "P2", "N2"};
  struct Case {
    bool alias;  // AliasOf, else AddressOf
    const char* arg;
    const char* result;
  };
  const Case cases[] = {
      {true, "P1", "N1"},  {true, "p1", "N1"},  {true, "N1", "P2"},  {true, "N2", "N2"},
      {true, "Q", "Q"},    {false, "N1", "P1"}, {false, "N2", "P2"}, {false, "P2", "N1"},
      {false, "P1", "P1"}, {false, "Q", "Q"},   {false, "n2", "P2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.alias ? AliasOf(t, c.arg) : AddressOf(t, c.arg), c.result)
        << (c.alias ? "AliasOf " : "AddressOf ") << c.arg;
  }
  // Going to the alias and back must return each address, and a name that is not in the table must
  // pass through unchanged.
  for (const char* member : {"P1", "P2", "Q"}) {
    EXPECT_EQ(AddressOf(t, AliasOf(t, member)), member) << member;
  }
  EXPECT_EQ(AliasOf({}, "x"), "x");
  EXPECT_EQ(AddressOf({}, "x"), "x");
}

TEST(AliasTable, FirstPairDecidesAndLatin1LettersFold) {
  // The bytes C4 and E4 are one letter in upper and lower case in Latin-1, so folding has to reach
  // beyond ASCII.
  const AliasTable t = {"10.0.0.1", "Server", "10.0.0.1", "Other", "B\xC4R", "bear"};
  EXPECT_EQ(AliasOf(t, "10.0.0.1"), "Server");
  EXPECT_EQ(AliasOf(t, "b\xE4r"), "bear");
  EXPECT_EQ(AddressOf(t, "SERVER"), "10.0.0.1");
}

TEST(Datagram, KindsAndRepeatFilter) {
  SharedText last;
  struct Step {
    const char* payload;
    DatagramKind kind;
  };
  // The steps share `last`, so their order matters: the second "a,b" is a Repeat, but after the
  // "A" the same text is a Token again. Only capital kind letters count.
  const Step steps[] = {
      {"", DatagramKind::Empty},        {"a,b", DatagramKind::Token}, {"a,b", DatagramKind::Repeat},
      {"A", DatagramKind::Retry},       {"a,b", DatagramKind::Token}, {"Ba,b", DatagramKind::Beat},
      {"XX - a", DatagramKind::Bypass}, {"X", DatagramKind::Bypass},  {"R", DatagramKind::Reset},
      {"Z", DatagramKind::TokenStop},   {"b", DatagramKind::Token},   {"x", DatagramKind::Token},
      {"r", DatagramKind::Token},       {"a", DatagramKind::Token},   {"z", DatagramKind::Token},
  };
  for (const Step& s : steps)
    EXPECT_EQ(ClassifyDatagram(MakePayload(s.payload), last), s.kind) << s.payload;
  EXPECT_EQ(last, "z");
  EXPECT_EQ(BypassAddress("XX - "), "");
  EXPECT_EQ(BypassAddress("X"), "");
  // The first five bytes are skipped whatever they hold; a shorter text gives an empty address.
  EXPECT_EQ(BypassAddress("XYZW 10.0.0.9"), "10.0.0.9");
  EXPECT_EQ(MakeBypass("10.0.0.2"), "XX - 10.0.0.2");
  EXPECT_EQ(MakeBeat("a,b"), "Ba,b");
}

TEST(IPv4, ParsesOnlyDottedQuads) {
  // The first part lands in the highest byte: 10 becomes 0x0A at the top.
  EXPECT_EQ(ParseIPv4("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(ParseIPv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "10.0.0", "10.0.0.1 ", " 10.0.0.1", "256.0.0.1", "1.2.3.4.5",
                          "a.b.c.d", "1..2.3", "0001.0.0.1"}) {
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  }
  EXPECT_EQ(FormatIPv4(0x7F000001u), "127.0.0.1");
}

// Blanks and control characters are trimmed alike; the left-hand variant leaves the trailing blank
// alone.
TEST(Trim, ControlCharactersAtBothEnds) {
  EXPECT_EQ(TrimControl(" \t10.0.0.1 \x01"), "10.0.0.1");
  EXPECT_EQ(TrimLeftControl(" \t10.0.0.1 "), "10.0.0.1 ");
  EXPECT_EQ(TrimControl("   "), "");
}

}  // namespace
}  // namespace pulsefold
