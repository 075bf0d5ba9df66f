/*
 * Runs ChooseLocalIP over a table of resolver addresses, interface addresses and a comma-separated
 * ring list, comparing the returned text.
 */
#include "net/local_ip.h"

#include <gtest/gtest.h>

#include "ring/ipv4.h"

namespace pulsefold {
namespace {

// Pass only valid IPv4 texts, since the ParseIPv4 result is dereferenced without a check.
std::vector<std::uint32_t> Ips(std::initializer_list<const char*> texts) {
  std::vector<std::uint32_t> out;
  for (const char* t : texts) out.push_back(*ParseIPv4(t));
  return out;
}

struct Case {
  const char* name;
  std::vector<std::uint32_t> resolver, interfaces;
  const char* ring;
  const char* expected;
};

// The rows fix the order: a ring member from either source, then the last resolver address, then
// the first interface address, else an empty string. Loopback is skipped throughout, even when the
// ring lists it, as the final row shows with 127.0.0.1.
TEST(ChooseLocalIP, PrefersRingMembersAndNeverTakesLoopback) {
  const Case cases[] = {
      {"debian host name on 127.0.1.1: the member interface address", Ips({"127.0.1.1"}),
       Ips({"127.0.0.1", "192.168.1.5", "10.77.0.5"}), "10.77.0.1,10.77.0.5", "10.77.0.5"},
      {"several resolver addresses, no member: the last one", Ips({"10.0.0.1", "10.0.0.2"}),
       Ips({"10.0.0.1", "10.0.0.2"}), "10.9.9.9", "10.0.0.2"},
      {"a member among them wins over the last",
       Ips({"10.0.0.1", "10.0.0.2"}),
       {},
       "10.0.0.1,10.9.9.9",
       "10.0.0.1"},
      {"loopback skipped even when last", Ips({"10.0.0.1", "127.0.1.1"}), {}, "", "10.0.0.1"},
      {"an interface member wins over a resolver non-member", Ips({"10.0.0.2"}), Ips({"10.0.0.3"}),
       "10.0.0.3", "10.0.0.3"},
      {"resolver gives none: the first interface address",
       {},
       Ips({"127.0.0.1", "192.168.1.5", "10.1.1.1"}),
       "",
       "192.168.1.5"},
      {"a member is returned as the list writes it",
       Ips({"10.0.0.3"}),
       {},
       "010.000.000.003,10.0.0.4",
       "010.000.000.003"},
      {"only loopback: nothing", Ips({"127.0.1.1"}), Ips({"127.0.0.1"}), "127.0.0.1", ""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const Case& c : cases)
    EXPECT_EQ(ChooseLocalIP(c.resolver, c.interfaces, c.ring), c.expected) << c.name;
}

}  // namespace
}  // namespace pulsefold
