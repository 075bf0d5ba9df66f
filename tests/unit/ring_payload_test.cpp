#include <gtest/gtest.h>

#include <string>

#include "ring/datagram.h"
#include "ring/ring_list.h"

namespace pulsefold {
namespace {

// A dotted IPv4 address of 7 to 15 characters ("1.1.1.1" up to "111.111.111.111").
std::string AddressOfLength(std::size_t length) {
  std::string out;
  std::size_t digits = length - 3;
  for (int part = 0; part < 4; ++part) {
    const std::size_t here = std::min<std::size_t>(3, digits - (3 - part));
    if (part) out.push_back('.');
    out.append(here, '1');
    digits -= here;
  }
  return out;
}

// A valid ring list of exactly `length` bytes (at least 7).
std::string ListOfLength(std::size_t length) {
  const std::size_t entries = (length + 1 + 15) / 16;
  std::size_t chars = length - (entries - 1);  // without the commas
  std::string list;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t left = entries - i - 1;
    const std::size_t here = std::min<std::size_t>(15, chars - 7 * left);
    if (i) list.push_back(',');
    list.append(AddressOfLength(here));
    chars -= here;
  }
  return list;
}

TEST(RingListCheck, AcceptsOnlyDottedAddressesSeparatedBySingleCommas) {
  struct Case {
    std::string list;
    bool ok;
  };
  const Case cases[] = {
      // What the configuration and the peers write.
      {"10.0.0.1", true},
      {"10.0.0.2,10.0.0.3,10.0.0.1", true},
      {"0.0.0.0,255.255.255.255,10.0.0.1,10.0.0.1", true},
      {"010.000.0.1,10.0.0.2", true},
      {ListOfLength(kMaxRingList), true},
      // Not lists.
      {"", false},
      {",", false},
      {",,", false},
      {"hello", false},
      {"a,,b", false},
      {"10.0.0.1,,10.0.0.2", false},
      {"10.0.0.1,", false},
      {",10.0.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10.0.0.1, 10.0.0.2", false},
      {"10.0.0.1\t,10.0.0.2", false},
      {"10.0.0.1\r\n", false},
      {"10.0.0.1\n10.0.0.2", false},
      {std::string("10.0.0.1\0", 9), false},
      {std::string("10.0.0.1,\x01\x02\x7f", 12), false},
      {"10.0.0.1,10.0.0.256", false},
      {"10.0.0", false},
      {"10.0.0.1.5", false},
      {"1000.0.0.1", false},
      {"+1.0.0.1", false},
      {"0x1.0.0.1", false},
      {"10.0.0.1;10.0.0.2", false},
      {"10.0.0.1,server", false},
      {std::string(8192, '1'), false},
      {std::string(8192, ','), false},
      {ListOfLength(kMaxRingList + 1), false},
      {ListOfLength(kMaxRingList - 7) + ",\xff" + std::string(5, '1'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRingList(c.list), c.ok)
        << '"' << c.list.substr(0, 40) << "\" (" << c.list.size() << " bytes)";
  }
  ASSERT_EQ(ListOfLength(kMaxRingList).size(), kMaxRingList);
  ASSERT_EQ(ListOfLength(kMaxRingList + 1).size(), kMaxRingList + 1);
}

TEST(RingListCheck, PayloadShapesPeersSendPassAndOthersDoNot) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const std::string list = "10.0.0.2,10.0.0.3,10.0.0.1";
  const Case cases[] = {
      {list, true},             // token
      {"B" + list, true},       // beat
      {"XX - 10.0.0.5", true},  // bypass notice
      {"A", true},              // retry notice
      {"R", true},              // reset
      {"Z", true},              // stop: a token whose payload is not read as a list
      {"Z,10.0.0.1 anything\x01", true},
      {"BZ", true},  // the beat of a stop
      {"BZ,10.0.0.1 anything", true},
      {"X----10.0.0.5", true},  // the four characters after "X" are not read
      {"B" + ListOfLength(kMaxRingList - 1), true},
      // Dropped: no peer sends these.
      {"", false},
      {"hello", false},
      {"Bhello", false},
      {"B", false},
      {"B,", false},
      {"B" + list + ",", false},
      {"B " + list, false},
      {"b" + list, false},  // lower case: a token, and not a list
      {"OK", false},
      {"Ajunk", false},  // the master sends "A" alone
      {"AA", false},
      {"Rjunk", false},  // a reset is "R" alone
      {"R\x01", false},
      {"X", false},
      {"XX - ", false},
      {"XX - hello", false},
      {"XX - 10.0.0.5 ", false},
      {"XX -  10.0.0.5", false},
      {"XX - 10.0.0.5,10.0.0.6", false},
      {std::string("\0\0\0", 3), false},
      {list + ",", false},
      {"," + list, false},
      {std::string(8192, '7'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRingPayload(c.payload), c.ok)
        << '"' << c.payload.substr(0, 40) << "\" (" << c.payload.size() << " bytes)";
  }
}

TEST(RingListCheck, BypassAddressIsOneDottedAddress) {
  EXPECT_TRUE(IsBypassAddress("10.0.0.5"));
  EXPECT_TRUE(IsBypassAddress("255.255.255.255"));
  for (const char* bad : {"", " 10.0.0.5", "10.0.0.5 ", "10.0.0.5,10.0.0.6", "host", "10.0.0"})
    EXPECT_FALSE(IsBypassAddress(bad)) << bad;
}

}  // namespace
}  // namespace pulsefold
