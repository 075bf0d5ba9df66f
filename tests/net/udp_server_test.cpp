// What the socket server does beyond the endpoint contract (tests/contract holds that).
#include "net/udp_server.h"

#include <gtest/gtest.h>

#include <string>

#include "net/local_ip.h"
#include "ring/ipv4.h"

namespace pulsefold {
namespace {

// The real case of a ring port in use: another program on this machine holds it.
TEST(UdpServerOpen, ARingPortHeldByAnotherServerIsInUseUntilItCloses) {
  UdpServer holder;
  holder.Open("127.0.0.1", 0);
  const std::uint16_t port = holder.RingPort();
  for (const std::string ownIp : {"127.0.0.1", ""}) {
    UdpServer second;
    try {
      second.Open(ownIp, port);
      ADD_FAILURE() << "opened on '" << ownIp << "'";
    } catch (const NetError& e) {
      EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.IsOpen());
  }
  holder.Close();
  UdpServer again;
  EXPECT_NO_THROW(again.Open("127.0.0.1", port));
}

TEST(UdpServerOpen, EveryInterfaceAddressIsLocal) {
  UdpServer server;
  for (std::uint32_t ip : InterfaceAddresses())
    EXPECT_TRUE(server.IsLocalAddress(ip)) << FormatIPv4(ip);
}

}  // namespace
}  // namespace pulsefold
